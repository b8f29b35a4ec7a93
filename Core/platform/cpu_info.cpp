/*
 * Pulls the first model name and each processor's current clock out of <proc>/cpuinfo. Read loads
 * the file up to a size cap. Parse walks its "key: value" lines and remembers the last "processor"
 * number, so that later "cpu MHz" lines are filed under it.
 */
#include "Core/platform/cpu_info.h"

#include "Core/platform/file_system.h"
#include "Core/platform/sysfs.h"

namespace kestrune::platform {
namespace {

// Large machines write about 1.5 KiB per logical processor.
constexpr std::size_t kMaxCpuInfoBytes = 8u << 20;

}  // namespace

CpuInfoReader::CpuInfoReader(HostRoot root) : root_(std::move(root)) {}

std::optional<CpuInfoText> CpuInfoReader::Read() const {
  const auto text = ReadTextFile(root_.Path("/proc/cpuinfo"), kMaxCpuInfoBytes);
  if (!text) return std::nullopt;
  return Parse(*text);
}

CpuInfoText CpuInfoReader::Parse(std::string_view text) {
  CpuInfoText info;
  std::optional<int> processor;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      const auto number = ParseInteger(value);
      // A processor number that is unreadable or negative clears the current processor. MHz lines
      // are then dropped until the next valid "processor" line.
      processor = number && *number >= 0 ? std::optional<int>(static_cast<int>(*number)) : std::nullopt;
    } else if (key == "model name") {
      // Every processor block repeats this key; only the first value is kept.
      if (info.model_name.empty()) info.model_name = std::string(value);
    } else if (key == "cpu MHz" && processor) {
      // A second MHz line under the same processor replaces the first.
      if (const auto mhz = ParseDecimal(value)) info.mhz[*processor] = *mhz;
    }
  }
  return info;
}

}  // namespace kestrune::platform
