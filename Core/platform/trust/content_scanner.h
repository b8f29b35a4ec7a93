#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrune::platform {

// A malware scanner for file content. This system ships none: the default
// scanner is unavailable, so content scans do not run. Tests inject one.
//
// Threading: implementations are safe to call from any thread.
class ContentScanner {
 public:
  virtual ~ContentScanner() = default;

  // Whether a scanner can be reached at all.
  virtual bool Available() const = 0;
  // True when `content` (named `name`) is malware; nothing when the scan
  // failed.
  virtual std::optional<bool> IsMalware(std::span<const std::uint8_t> content,
                                        const std::string& name) const = 0;
};

// The scanner of this machine: none, always unavailable.
const ContentScanner& NoContentScanner();

}  // namespace kestrune::platform
