#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::SystemMonitoring {

// One detected install, update or uninstall of a program.
//
// Threading: a plain value record.
struct SoftwareChange {
  std::string change_id;  // 32 lowercase hexadecimal digits
  std::int64_t timestamp = 0;  // seconds since 1970-01-01 UTC
  std::string change_type;     // "install", "update" or "uninstall"
  std::string software_name;
  std::string version_before;  // empty for "install"
  std::string version_after;   // empty for "uninstall"
  std::string publisher;
  std::uint64_t size_bytes = 0;
  std::string registry_key;
  std::string install_location;  // empty for "uninstall"
  std::string uninstall_string;  // empty for "uninstall" and first-run rows
};

}  // namespace Kestrune::SystemMonitoring
