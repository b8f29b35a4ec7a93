#pragma once

#include <optional>
#include <string>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The board identity from DMI.
struct DmiBoard {
  std::string vendor;  // board_vendor, trimmed; may be empty
  std::string name;    // board_name, trimmed; may be empty
};

// The firmware identity texts from DMI. Each is trimmed and made valid UTF-8
// ('?' for a stray byte); nothing when the file is missing or unreadable
// (board_serial is readable by root only), "" for an empty file.
struct DmiFirmware {
  bool present = false;  // <sys>/class/dmi/id exists
  std::optional<std::string> board_vendor;
  std::optional<std::string> board_name;
  std::optional<std::string> board_version;
  std::optional<std::string> board_serial;
  std::optional<std::string> bios_version;
  std::optional<std::string> bios_date;     // as the kernel gives it, "06/15/2021"
  std::optional<std::string> bios_release;  // "M.m", on newer kernels only
};

// Reads <sys>/class/dmi/id under a host root.
//
// Threading: immutable; safe to share.
class DmiReader {
 public:
  explicit DmiReader(HostRoot root = HostRoot());

  // Nothing when neither field holds text (no DMI, as in most VMs on ARM).
  std::optional<DmiBoard> ReadBoard() const;

  DmiFirmware ReadFirmware() const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
