#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/base/file_system.h"
#include "Core/platform/service/service_control_codes.h"

namespace kestrune::platform {

// The two files the service manager keeps per service, both "key=value"
// lines (LF-terminated, UTF-8, no blanks around "="; unknown keys are
// ignored when reading, so newer writers stay readable):
//
//   scm/services/<name>.conf, the service record:
//     name, display_name, description, binary_path, type, start_type,
//     error_control (numbers in decimal).
//   scm/run/<name>.status, mode 0600, the status record:
//     service_type, current_state, controls_accepted, win32_exit_code,
//     service_specific_exit_code, check_point, wait_hint (the seven report
//     fields), pid, start_time (field 22 of the pid's stat line, clock ticks
//     after boot), token (32 hex digits while a launch waits for its
//     dispatcher; empty once the dispatcher has used it) and boot_id (the
//     boot the pid belongs to; optional, empty when unknown).
//
// Values never hold a line feed, carriage return or NUL: the writers refuse
// such values.
//
// Threading: free functions without shared state.

struct ServiceStatusRecord {
  ServiceStatus status;
  int pid = 0;
  std::uint64_t start_time = 0;
  std::string token;
  std::string boot_id;

  bool operator==(const ServiceStatusRecord&) const = default;
};

// True when `value` can be stored in a record (no CR, LF or NUL).
bool IsRecordValue(std::string_view value);

std::string SerializeServiceRecord(const ServiceConfig& config);
// Nothing when a key is missing or a number does not parse.
std::optional<ServiceConfig> ParseServiceRecord(std::string_view text);

std::string SerializeStatusRecord(const ServiceStatusRecord& record);
std::optional<ServiceStatusRecord> ParseStatusRecord(std::string_view text);

}  // namespace kestrune::platform
