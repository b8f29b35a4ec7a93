#pragma once

#include <optional>
#include <string>

#include "Core/platform/host_root.h"

namespace kestrune::platform {

// The board identity from DMI.
struct DmiBoard {
  std::string vendor;  // board_vendor, trimmed; may be empty
  std::string name;    // board_name, trimmed; may be empty
};

// Reads <sys>/class/dmi/id under a host root.
//
// Threading: immutable; safe to share.
class DmiReader {
 public:
  explicit DmiReader(HostRoot root = HostRoot());

  // Nothing when neither field holds text (no DMI, as in most VMs on ARM).
  std::optional<DmiBoard> ReadBoard() const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
