/*
 * Guesses what a raw board reading stands for from its name alone. NormalizeVoltageRail maps a
 * voltage reading to the design voltage of its rail. It first looks for a known rail name in the
 * upper-cased reading name, then falls back on the range the value lies in. ClassifyFanName sorts
 * a fan into a role by words in its lower-cased name. Both functions depend only on their
 * arguments.
 */
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/hardware-monitoring/motherboard_monitor_text.h"
#include "Core/platform/base/ascii_case.h"

#include <array>
#include <cctype>
#include <utility>

namespace kestrune::hardware {
namespace {

using motherboard_text::Contains;
using platform::ToLowerAscii;
using platform::ToUpperAscii;

// A rail name, upper case as written, and the design voltage that NormalizeVoltageRail reports for
// it.
struct Rail {
  std::string_view name;
  double nominal;
};

// First match wins, so the order matters ("12V" must meet "+12V" before
// "-12V").
constexpr std::array<Rail, 31> kRails{{
    {"+12V", 12.0},      {"+5V", 5.0},        {"+3.3V", 3.3},      {"+3V", 3.0},
    {"3VSB", 3.3},       {"5VSB", 5.0},       {"-12V", -12.0},     {"AVCC", 3.3},
    {"CPU_CORE", 1.2},   {"VCORE", 1.2},      {"DRAM", 1.35},      {"DIMM", 1.35},
    {"MEMORY", 1.35},    {"VBAT", 3.0},       {"VTT", 0.675},      {"VCCIO", 1.05},
    {"VCCSA", 1.05},     {"VCCST", 1.05},     {"VCCGT", 1.2},      {"SOC", 1.1},
    {"VDDIO", 1.1},      {"VDDCR", 1.2},      {"VDDG", 1.0},       {"VDDP", 0.95},
    {"VIN0", 1.0},       {"VIN1", 1.0},       {"VIN2", 1.0},       {"CPU SA", 1.05},
    {"CPU IO", 1.05},    {"PCH CORE", 1.05},  {"GENERIC_LOW", 1.0},
}};

}  // namespace

double NormalizeVoltageRail(const std::string& name, double value) {
  const std::string upper = ToUpperAscii(name);
  // Name matches win over the value: "CPU VCORE" misses "CPU_CORE" because of the underscore, then
  // hits "VCORE" and gives 1.2.
  for (const Rail& rail : kRails) {
    // find() of a longer text in a shorter one is simply npos.
    if (Contains(upper, rail.name) || Contains(rail.name, upper)) return rail.nominal;
  }
  if (value > 11.0 && value < 13.0) return 12.0;
  if (value > 4.5 && value < 5.5) return 5.0;
  if (value > 3.0 && value < 3.6) return 3.3;
  if (value > 0.8 && value < 1.8) {
    if (Contains(upper, "CPU") || Contains(upper, "CORE")) return 1.2;
    if (Contains(upper, "DRAM") || Contains(upper, "MEM")) return 1.35;
    return 1.0;
  }
  if (value > 2.5 && value < 3.5) return 3.0;
  // Values below 1.8 are taken by the 0.8 to 1.8 branch above, so this branch only sees values
  // from 1.8 up to just under 2.0.
  if (value > 1.6 && value < 2.0 && (Contains(upper, "NVME") || Contains(upper, "M.2"))) return 1.8;
  return value;
}

std::string ClassifyFanName(const FanSensorInfo& fan) {
  const std::string lower = ToLowerAscii(fan.name);
  const auto any = [&](std::initializer_list<std::string_view> words) {
    for (const auto word : words) {
      if (Contains(lower, word)) return true;
    }
    return false;
  };
  if (any({"cpu", "processor"})) return "CPU";
  if (any({"case", "chassis", "system"})) return "Case";
  if (any({"radiator", "aio", "liquid"})) return "Radiator";
  if (any({"chipset", "pch"})) return "Chipset";
  // Numbered fans count as CPU only when no role word matched, so "Chassis Fan #1" stays "Case".
  if (any({"#1", "#2"})) return "CPU";
  return "Case";
}

}  // namespace kestrune::hardware
