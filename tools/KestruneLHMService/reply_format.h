#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/KestruneLHMService/sensor_section.h"

namespace kestrune::lhm_standin {

// The companion's wire format.
//
// The service connects to the AF_UNIX SOCK_SEQPACKET socket
// <data root>/Kestrune/pipes/KestruneLHMService and sends one request per
// record: "BATCH:ALL\n" asks for every reading, "SHUTDOWN\n" asks the
// companion to remove its socket and exit without answering. A trailing
// "\n" (and one "\r" before it) is optional; other records, and records
// longer than 256 bytes, are ignored and the connection stays open.
//
// The answer to "BATCH:ALL" is exactly one record of at most 65535 bytes
// without any NUL byte:
//
//   "CPU:" P1 LF "GPU:" P2 LF "MEMORY:" P3 LF "STORAGE:" P4 LF
//   "MOTHERBOARD:" P5 LF "BATTERY:" P6 LF
//
// Every tag is always present, in this order, and the separator is a line
// feed alone (a carriage return would stay inside the payload). Each payload
// is either the word "INITIALIZING" (a section whose rates need a second
// sample) or a compact JSON object {"Sensors":[E, ...]} whose elements are
//
//   {"Name":S,"Identifier":S,"Hardware":S,"Type":S,"Value":N}
//
// with N a finite number (readings that are NaN, infinite or unavailable
// are left out). The service finds each tag at its first occurrence
// anywhere in the record, so no payload may contain a tag's text: inside
// strings every ':' is written as \u003a, '"' and '\' are escaped, control
// characters are written as \u00XX, and bytes that are not valid UTF-8
// become '?'. The identifier is "/<section>/<hardware index>/<type in lower
// case>/<n>", n counting the readings of that hardware and type from 0.
//
// Units by type: Temperature °C; Load, Control, Level %; Clock MHz;
// Voltage V; Power W (a battery's rate is positive while charging and
// negative while discharging); Fan RPM; Energy Wh; Current A; Data GiB for
// storage, plain numbers for GPUs, the cycle count for batteries;
// SmallData MiB; TimeSpan hours.
//
// Order inside a list matters to the service: later readings overwrite
// earlier ones of the same name, and the first reading's hardware names the
// GPU and the board. Each payload has a size cap (CPU 24 KiB, the others
// 8 KiB); a section over its cap loses its least important readings first
// (optional ones, then per-core temperatures, then clocks), the last ones
// listed before earlier ones.

inline constexpr std::size_t kMaxReplyBytes = 65535;
inline constexpr std::size_t kCpuSectionCap = 24 * 1024;
inline constexpr std::size_t kSectionCap = 8 * 1024;
inline constexpr std::string_view kInitializing = "INITIALIZING";

// The six sections in wire order.
enum SectionIndex : std::size_t { kCpu = 0, kGpu, kMemory, kStorage, kMotherboard, kBattery, kSectionCount };

// Tag ("CPU:") and identifier key ("cpu") of each section.
inline constexpr std::array<std::string_view, kSectionCount> kSectionTags = {
    "CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"};
inline constexpr std::array<std::string_view, kSectionCount> kSectionKeys = {
    "cpu", "gpu", "memory", "storage", "motherboard", "battery"};

// `text` as the contents of a JSON string (without the quotes), escaped as
// described above.
std::string EscapeJsonText(std::string_view text);

// A finite value in its shortest form after rounding to 1/1000.
std::string FormatValue(double value);

// The payload of a section: "INITIALIZING", or the JSON object with every
// finite reading, shrunk to at most `cap` bytes.
std::string SerializeSection(const Section& section, SectionIndex index, std::size_t cap);

// The whole record from six sections; the CPU cap shrinks when needed so the
// record stays within kMaxReplyBytes.
std::string AssembleReply(const std::array<Section, kSectionCount>& sections);

}  // namespace kestrune::lhm_standin
