#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The kinds of hwmon inputs the service reads.
enum class HwmonKind { kTemp, kIn, kFan, kPwm, kPower, kFreq, kCurr };

// One input of a chip. `value` is in the kernel's unit: millidegrees
// Celsius (temp), millivolts (in), RPM (fan), 0..255 (pwm), microwatts
// (power), hertz (freq), milliamperes (curr).
struct HwmonInput {
  HwmonKind kind = HwmonKind::kTemp;
  int index = 0;              // N of tempN, inN, ...
  std::string label;          // <kind>N_label, empty when the chip has none
  std::string file;           // the value file: temp1_input, pwm1, power1_average, ...
  std::optional<double> value;  // filled by ReadValues; nothing when unreadable
};

// One hwmon chip.
struct HwmonChip {
  std::string id;      // "hwmon4"
  std::string path;    // resolved host path of the chip folder
  std::string name;    // the chip's "name" ("coretemp", "nct6775", "amdgpu", ...)
  std::string device;  // resolved host path of its "device" link; empty when none
  std::vector<HwmonInput> inputs;  // ordered by kind, then index

  const HwmonInput* Find(HwmonKind kind, int index) const;
};

// Which file of a chip folder is which input.
struct HwmonAttributeName {
  HwmonKind kind = HwmonKind::kTemp;
  int index = 0;
  std::string suffix;  // "input", "label", "average", or empty for pwmN
};

// Scans <sys>/class/hwmon under a host root. Scan() finds the chips, their
// inputs and labels (which do not change); ReadValues() reads the values,
// which is what a sampler repeats.
//
// Threading: immutable; safe to share. Chips returned are plain values.
class HwmonReader {
 public:
  explicit HwmonReader(HostRoot root = HostRoot());

  // Chips in natural order of their ids, values not yet read. A power input
  // uses powerN_average when the chip has it, else powerN_input.
  std::vector<HwmonChip> Scan() const;

  void ReadValues(HwmonChip& chip) const;

  // "temp3_input" -> {kTemp, 3, "input"}, "pwm2" -> {kPwm, 2, ""}. Nothing
  // for other files (temp3_crit, pwm2_enable, uevent, ...).
  static std::optional<HwmonAttributeName> ParseAttributeName(std::string_view file);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
