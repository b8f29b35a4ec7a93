#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/host_root.h"

namespace kestrune::platform {

// The fields of <proc>/meminfo. Values are as written: kB for sizes, plain
// counts for the HugePages_ fields.
struct MemInfo {
  std::map<std::string, std::uint64_t, std::less<>> values;

  std::optional<std::uint64_t> Value(std::string_view key) const;
};

// (MemTotal − MemAvailable) / MemTotal · 100. Nothing when either field is
// missing, MemTotal is 0 or MemAvailable exceeds it.
std::optional<double> MemoryLoadPercent(const MemInfo& info);

// Reads <proc>/meminfo under a host root.
//
// Threading: immutable; safe to share.
class MemInfoReader {
 public:
  explicit MemInfoReader(HostRoot root = HostRoot());

  // Nothing when the file cannot be read.
  std::optional<MemInfo> Read() const;

  // "Key:   value [kB]" lines; malformed lines are skipped.
  static MemInfo Parse(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
