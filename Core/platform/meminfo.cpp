/*
 * Reads /proc/meminfo under a host root, up to 64 KiB, and parses its "Key: value kB" lines into a
 * map of unsigned numbers. MemoryLoadPercent derives the used share of memory from MemTotal and
 * MemAvailable.
 */
#include "Core/platform/meminfo.h"

#include "Core/platform/file_system.h"
#include "Core/platform/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kMaxMemInfoBytes = 64 * 1024;

}  // namespace

std::optional<std::uint64_t> MemInfo::Value(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<double> MemoryLoadPercent(const MemInfo& info) {
  const auto total = info.Value("MemTotal");
  const auto available = info.Value("MemAvailable");
  // A missing key, a zero total, or more memory available than the total yields nothing rather
  // than a percentage.
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  // A total of 16000000 with 4000000 available gives (12000000 / 16000000) * 100 = 75.0.
  return static_cast<double>(*total - *available) / static_cast<double>(*total) * 100.0;
}

MemInfoReader::MemInfoReader(HostRoot root) : root_(std::move(root)) {}

std::optional<MemInfo> MemInfoReader::Read() const {
  const auto text = ReadTextFile(root_.Path("/proc/meminfo"), kMaxMemInfoBytes);
  if (!text) return std::nullopt;
  return Parse(*text);
}

MemInfo MemInfoReader::Parse(std::string_view text) {
  MemInfo info;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // The last line may lack a newline; it is still parsed.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // The " kB" unit is dropped and the number kept as written, so "MemTotal:  16318412 kB" stores
    // 16318412.
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") value.remove_suffix(3);
    const auto number = ParseInteger(TrimSpace(value));
    // A line whose value is not an integer, or is negative, is skipped.
    if (!number || *number < 0) continue;
    // A key that repeats takes the value of its last line.
    info.values[std::string(line.substr(0, colon))] = static_cast<std::uint64_t>(*number);
  }
  return info;
}

}  // namespace kestrune::platform
