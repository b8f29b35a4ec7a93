/*
 * Finds hwmon chips under the host root and reads their sensor values. Scan lists
 * /sys/class/hwmon, resolves each entry to its chip folder, and uses ParseAttributeName to sort
 * the folder's files into inputs. It picks one value file per input and reads the labels once.
 * ReadValues then re-reads only those chosen files, so a sampler calls Scan once and ReadValues
 * repeatedly.
 */
#include "Core/platform/sensors/hwmon.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

// If the text after a prefix does not start with digits, the next prefix is tried, so
// "intrusion0_alarm" is rejected rather than read as an "in" input.
constexpr std::pair<std::string_view, HwmonKind> kPrefixes[] = {
    {"temp", HwmonKind::kTemp},   {"in", HwmonKind::kIn},     {"fan", HwmonKind::kFan},
    {"pwm", HwmonKind::kPwm},     {"power", HwmonKind::kPower}, {"freq", HwmonKind::kFreq},
    {"curr", HwmonKind::kCurr},
};

}  // namespace

// Linear search; the pointer refers into `inputs` and is valid until that vector changes.
const HwmonInput* HwmonChip::Find(HwmonKind kind, int index) const {
  for (const auto& input : inputs) {
    if (input.kind == kind && input.index == index) return &input;
  }
  return nullptr;
}

HwmonReader::HwmonReader(HostRoot root) : root_(std::move(root)) {}

std::optional<HwmonAttributeName> HwmonReader::ParseAttributeName(std::string_view file) {
  for (const auto& [prefix, kind] : kPrefixes) {
    if (file.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = file.substr(prefix.size());
    const auto digits_end = rest.find_first_not_of("0123456789");
    const std::string_view digits = rest.substr(0, digits_end);
    const auto index = ParseInteger(digits);
    // The cap keeps the index within int for the cast below.
    if (digits.empty() || !index || *index > 1'000'000) continue;
    const std::string_view suffix = digits_end == std::string_view::npos ? "" : rest.substr(digits_end);
    HwmonAttributeName name{kind, static_cast<int>(*index), ""};
    if (kind == HwmonKind::kPwm) {
      if (!suffix.empty()) return std::nullopt;  // pwm2_enable, pwm2_mode, ...
      return name;
    }
    // "_average" is accepted for power only, so "temp1_average" gives nothing.
    const bool wanted = suffix == "_input" || suffix == "_label" ||
                        (kind == HwmonKind::kPower && suffix == "_average");
    if (!wanted) return std::nullopt;
    name.suffix = std::string(suffix.substr(1));
    return name;
  }
  return std::nullopt;
}

std::vector<HwmonChip> HwmonReader::Scan() const {
  std::vector<HwmonChip> chips;
  for (const std::string& id : ListFolder(root_.Path("/sys/class/hwmon"))) {
    const auto path = ResolveHostPath(root_, "/sys/class/hwmon/" + id);
    if (!path) continue;
    HwmonChip chip;
    chip.id = id;
    chip.path = *path;
    chip.name = ReadAttribute(root_.Path(*path + "/name")).value_or("");
    chip.device = ResolveHostPath(root_, *path + "/device").value_or("");

    struct Files {
      std::string input, average, label;
    };
    // Keyed by (kind, index), so an input's files meet in one slot, and inputs come out in
    // HwmonKind order, then by index.
    std::map<std::pair<HwmonKind, int>, Files> found;
    for (const std::string& file : ListFolder(root_.Path(*path))) {
      const auto parsed = ParseAttributeName(file);
      if (!parsed) continue;
      Files& files = found[{parsed->kind, parsed->index}];
      if (parsed->suffix == "label") {
        files.label = file;
      } else if (parsed->suffix == "average") {
        files.average = file;
      } else {
        files.input = file;
      }
    }
    for (const auto& [key, files] : found) {
      HwmonInput input;
      input.kind = key.first;
      input.index = key.second;
      // powerN_average wins over powerN_input; a label with no value file gives no input.
      input.file = files.average.empty() ? files.input : files.average;
      if (input.file.empty()) continue;
      if (!files.label.empty()) input.label = ReadAttribute(root_.Path(*path + "/" + files.label)).value_or("");
      chip.inputs.push_back(std::move(input));
    }
    chips.push_back(std::move(chip));
  }
  return chips;
}

// A failed read clears `value` rather than keeping the last sample.
void HwmonReader::ReadValues(HwmonChip& chip) const {
  for (auto& input : chip.inputs) {
    const auto raw = ReadIntegerAttribute(root_.Path(chip.path + "/" + input.file));
    input.value = raw ? std::optional<double>(static_cast<double>(*raw)) : std::nullopt;
  }
}

}  // namespace kestrune::platform
