#include "Core/platform/service/service_records.h"

#include <map>
#include <string>

#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

Fields SplitRecord(std::string_view text) {
  Fields fields;
  for (std::string_view line : SplitLines(text)) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return fields;
}

const std::string* Find(const Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

bool ReadU32(const Fields& fields, std::string_view key, std::uint32_t& out) {
  const std::string* text = Find(fields, key);
  if (text == nullptr) return false;
  auto value = ParseUnsigned(*text);
  if (!value || *value > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(*value);
  return true;
}

bool ReadText(const Fields& fields, std::string_view key, std::string& out) {
  const std::string* text = Find(fields, key);
  if (text == nullptr) return false;
  out = *text;
  return true;
}

void Line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

void Line(std::string& out, std::string_view key, std::uint64_t value) {
  Line(out, key, std::to_string(value));
}

}  // namespace

bool IsRecordValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string SerializeServiceRecord(const ServiceConfig& config) {
  std::string out;
  Line(out, "name", config.name);
  Line(out, "display_name", config.display_name);
  Line(out, "description", config.description);
  Line(out, "binary_path", config.binary_path);
  Line(out, "type", config.service_type);
  Line(out, "start_type", config.start_type);
  Line(out, "error_control", config.error_control);
  return out;
}

std::optional<ServiceConfig> ParseServiceRecord(std::string_view text) {
  const Fields fields = SplitRecord(text);
  ServiceConfig config;
  if (!ReadText(fields, "name", config.name) ||
      !ReadText(fields, "display_name", config.display_name) ||
      !ReadText(fields, "description", config.description) ||
      !ReadText(fields, "binary_path", config.binary_path) ||
      !ReadU32(fields, "type", config.service_type) ||
      !ReadU32(fields, "start_type", config.start_type) ||
      !ReadU32(fields, "error_control", config.error_control)) {
    return std::nullopt;
  }
  return config;
}

std::string SerializeStatusRecord(const ServiceStatusRecord& record) {
  const ServiceStatus& s = record.status;
  std::string out;
  Line(out, "service_type", s.service_type);
  Line(out, "current_state", s.current_state);
  Line(out, "controls_accepted", s.controls_accepted);
  Line(out, "win32_exit_code", s.win32_exit_code);
  Line(out, "service_specific_exit_code", s.service_specific_exit_code);
  Line(out, "check_point", s.check_point);
  Line(out, "wait_hint", s.wait_hint);
  Line(out, "pid", static_cast<std::uint64_t>(record.pid < 0 ? 0 : record.pid));
  Line(out, "start_time", record.start_time);
  Line(out, "token", record.token);
  Line(out, "boot_id", record.boot_id);
  return out;
}

std::optional<ServiceStatusRecord> ParseStatusRecord(std::string_view text) {
  const Fields fields = SplitRecord(text);
  ServiceStatusRecord record;
  ServiceStatus& s = record.status;
  std::uint32_t pid = 0;
  if (!ReadU32(fields, "service_type", s.service_type) ||
      !ReadU32(fields, "current_state", s.current_state) ||
      !ReadU32(fields, "controls_accepted", s.controls_accepted) ||
      !ReadU32(fields, "win32_exit_code", s.win32_exit_code) ||
      !ReadU32(fields, "service_specific_exit_code", s.service_specific_exit_code) ||
      !ReadU32(fields, "check_point", s.check_point) ||
      !ReadU32(fields, "wait_hint", s.wait_hint) || !ReadU32(fields, "pid", pid) ||
      pid > static_cast<std::uint32_t>(INT32_MAX) || !ReadText(fields, "token", record.token)) {
    return std::nullopt;
  }
  record.pid = static_cast<int>(pid);
  const std::string* start = Find(fields, "start_time");
  auto start_time = start ? ParseUnsigned(*start) : std::nullopt;
  if (!start_time) return std::nullopt;
  record.start_time = *start_time;
  // Records written before boots were told apart have none.
  ReadText(fields, "boot_id", record.boot_id);
  return record;
}

}  // namespace kestrune::platform
