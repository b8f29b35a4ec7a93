/*
 * Reads meminfo under a host root into a key-to-number map and derives a rounded memory load and a
 * memory status in kB from it. MemInfoReader::Read feeds Parse, whose map the free functions query
 * through MemInfo::Value; ReadMemoryStatus adds the vm.overcommit_memory mode, which decides the
 * commit limit.
 */
#include "Core/platform/counters/meminfo.h"

#include <cmath>
#include <cstdint>

#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kMaxMemInfoBytes = 64 * 1024;

}  // namespace

std::optional<std::uint64_t> MemInfo::Value(std::string_view key) const {
  // The map's transparent comparator finds a string_view key without building a std::string.
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<double> MemoryLoadPercent(const MemInfo& info) {
  const auto total = info.Value("MemTotal");
  const auto available = info.Value("MemAvailable");
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  // E.g. MemTotal 8000000 and MemAvailable 6000000 give 2000000 / 8000000 · 100 = 25.
  return static_cast<double>(*total - *available) / static_cast<double>(*total) * 100.0;
}

std::optional<double> ReadMemoryLoad(const HostRoot& root) {
  const auto info = MemInfoReader(root).Read();
  if (!info) return std::nullopt;
  const auto percent = MemoryLoadPercent(*info);
  if (!percent) return std::nullopt;
  // Adding 0.5 before flooring rounds halves up: 24.5 becomes 25.
  return std::floor(*percent + 0.5);
}

std::optional<MemoryStatus> MemoryStatusFrom(const MemInfo& info,
                                             std::optional<int> overcommit_mode) {
  const auto total = info.Value("MemTotal");
  const auto available = info.Value("MemAvailable");
  if (!total || !available) return std::nullopt;
  MemoryStatus status;
  status.total_physical_kb = *total;
  status.available_physical_kb = *available;
  constexpr int kStrictOvercommit = 2;
  const auto commit_limit = info.Value("CommitLimit");
  if (overcommit_mode == kStrictOvercommit && commit_limit) {
    status.total_page_file_kb = *commit_limit;
  } else {
    const std::uint64_t swap = info.Value("SwapTotal").value_or(0);
    // Saturates at UINT64_MAX instead of wrapping when the sum would overflow.
    status.total_page_file_kb = swap > UINT64_MAX - *total ? UINT64_MAX : *total + swap;
  }
  const std::uint64_t committed = info.Value("Committed_AS").value_or(0);
  // Committed_AS at or above the limit gives 0 instead of a wrapped unsigned value; a missing
  // Committed_AS counts as 0.
  status.available_page_file_kb =
      committed >= status.total_page_file_kb ? 0 : status.total_page_file_kb - committed;
  return status;
}

MemInfoReader::MemInfoReader(HostRoot root) : root_(std::move(root)) {}

std::optional<MemInfo> MemInfoReader::Read() const {
  const auto text = ReadTextFile(root_.Path("/proc/meminfo"), kMaxMemInfoBytes);
  if (!text) return std::nullopt;
  return Parse(*text);
}

std::optional<MemoryStatus> MemInfoReader::ReadMemoryStatus() const {
  const auto info = Read();
  if (!info) return std::nullopt;
  std::optional<int> mode;
  if (const auto value = ReadIntegerAttribute(root_.Path("/proc/sys/vm/overcommit_memory"))) {
    mode = static_cast<int>(*value);
  }
  return MemoryStatusFrom(*info, mode);
}

MemInfo MemInfoReader::Parse(std::string_view text) {
  MemInfo info;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // Drops the line and its feed; a last line without a feed consumes the rest.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // "8000000 kB" leaves "8000000"; unitless HugePages_ counts pass unchanged.
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") value.remove_suffix(3);
    const auto number = ParseInteger(TrimSpace(value));
    // Negative or non-numeric values skip the line; a repeated key keeps its last value.
    if (!number || *number < 0) continue;
    info.values[std::string(line.substr(0, colon))] = static_cast<std::uint64_t>(*number);
  }
  return info;
}

}  // namespace kestrune::platform
