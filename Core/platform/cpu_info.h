#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/host_root.h"

namespace kestrune::platform {

// What the service takes from <proc>/cpuinfo.
struct CpuInfoText {
  std::string model_name;             // the first "model name", empty when none
  std::map<int, double> mhz;          // "processor" number -> its "cpu MHz"
};

// Reads <proc>/cpuinfo under a host root.
//
// Threading: immutable; safe to share.
class CpuInfoReader {
 public:
  explicit CpuInfoReader(HostRoot root = HostRoot());

  // Nothing when the file cannot be read.
  std::optional<CpuInfoText> Read() const;

  // "key<tabs>: value" lines; a "cpu MHz" belongs to the last "processor"
  // line before it. Malformed numbers are skipped.
  static CpuInfoText Parse(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
