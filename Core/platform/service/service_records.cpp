/*
 * Reads and writes the service and status records as text, one key=value per line. Each record
 * kind has one ordered field list, built over a record that is const when writing and mutable when
 * reading. The serializers visit each field's pointer to format its value in list order. The
 * parsers split the text into a key map, then parse each listed key into the record, failing on a
 * missing required key or a value that does not parse.
 */
#include "Core/platform/service/service_records.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>

#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

using KeyValues = std::map<std::string, std::string, std::less<>>;

// Only the first '=' splits, so "binary_path=a=b" gives the value "a=b"; lines without '=' or with
// an empty key are skipped, and a repeated key keeps its last value.
KeyValues SplitRecord(std::string_view text) {
  KeyValues values;
  for (std::string_view line : SplitLines(text)) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return values;
}

// Where one value of a record lives: a pointer into the record, to const
// while the record is written. The int is a process id: negatives are
// written as 0, and a reader takes 0 to INT32_MAX.
template <bool kConst>
struct RecordFieldRef {
  // The record's constness picks the pointer kind, so one list type serves both directions.
  template <typename T>
  using Ptr = std::conditional_t<kConst, const T*, T*>;

  std::string_view key;
  std::variant<Ptr<std::string>, Ptr<std::uint32_t>, Ptr<std::uint64_t>, Ptr<int>> value;
  // Records written before an optional key existed lack it.
  bool required = true;
};

// Passing a const record deduces a const Record, giving pointers to const for writing.
template <typename Record>
using RecordFieldRefFor = RecordFieldRef<std::is_const_v<Record>>;

// The keys of each record in file order and where their values live; one
// list serves writing (a const record) and reading.
template <typename Config>
auto ServiceRecordFields(Config& config) {
  // Serialization follows this array order; parsing looks keys up by name, so file order does not
  // matter when reading.
  return std::to_array<RecordFieldRefFor<Config>>({
      {"name", &config.name},
      {"display_name", &config.display_name},
      {"description", &config.description},
      {"binary_path", &config.binary_path},
      {"type", &config.service_type},
      {"start_type", &config.start_type},
      {"error_control", &config.error_control},
  });
}

template <typename Status>
auto StatusRecordFields(Status& record) {
  auto& status = record.status;
  return std::to_array<RecordFieldRefFor<Status>>({
      {"service_type", &status.service_type},
      {"current_state", &status.current_state},
      {"controls_accepted", &status.controls_accepted},
      {"win32_exit_code", &status.win32_exit_code},
      {"service_specific_exit_code", &status.service_specific_exit_code},
      {"check_point", &status.check_point},
      {"wait_hint", &status.wait_hint},
      {"pid", &record.pid},
      {"start_time", &record.start_time},
      {"token", &record.token},
      // Records written before boots were told apart have none.
      {"boot_id", &record.boot_id, false},
  });
}

// Overloads selected by the variant's pointer type inside std::visit.
std::string RecordValueText(const std::string* value) { return *value; }
std::string RecordValueText(const std::uint32_t* value) { return std::to_string(*value); }
std::string RecordValueText(const std::uint64_t* value) { return std::to_string(*value); }
// A negative pid is written as 0, a value the reader accepts.
std::string RecordValueText(const int* pid) { return std::to_string(*pid < 0 ? 0 : *pid); }

bool ReadRecordValue(const std::string& text, std::string* value) {
  *value = text;
  return true;
}

bool ReadRecordValue(const std::string& text, std::uint32_t* value) {
  const auto number = ParseUnsigned(text);
  // Values beyond 32 bits are refused rather than truncated: 4294967296 fails.
  if (!number || *number > UINT32_MAX) return false;
  *value = static_cast<std::uint32_t>(*number);
  return true;
}

bool ReadRecordValue(const std::string& text, std::uint64_t* value) {
  const auto number = ParseUnsigned(text);
  if (!number) return false;
  *value = *number;
  return true;
}

bool ReadRecordValue(const std::string& text, int* pid) {
  const auto number = ParseUnsigned(text);
  // Limited to INT32_MAX so the cast to int stays positive.
  if (!number || *number > static_cast<std::uint64_t>(INT32_MAX)) return false;
  *pid = static_cast<int>(*number);
  return true;
}

template <typename Fields>
std::string WriteRecordFields(const Fields& fields) {
  std::string out;
  for (const auto& field : fields) {
    const std::string text =
        std::visit([](const auto* value) { return RecordValueText(value); }, field.value);
    // Values go out unescaped, so callers check them with IsRecordValue before storing.
    out.append(field.key).append("=").append(text).append("\n");
  }
  return out;
}

// False when a required key is missing or any value does not parse.
template <typename Fields>
bool ReadRecordFields(std::string_view text, const Fields& fields) {
  // Keys not in the list are ignored, and a missing optional key leaves the field at the value the
  // record was constructed with.
  const KeyValues values = SplitRecord(text);
  for (const auto& field : fields) {
    const auto found = values.find(field.key);
    if (found == values.end()) {
      if (field.required) return false;
      continue;
    }
    const auto read = [&](auto* value) { return ReadRecordValue(found->second, value); };
    if (!std::visit(read, field.value)) return false;
  }
  return true;
}

}  // namespace

// A CR, LF or NUL in a value would break the line-based format or start a new key, so such values
// are not record values.
bool IsRecordValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string SerializeServiceRecord(const ServiceConfig& config) {
  return WriteRecordFields(ServiceRecordFields(config));
}

std::optional<ServiceConfig> ParseServiceRecord(std::string_view text) {
  ServiceConfig config;
  // Every service key is required, so no field keeps its default on success.
  if (!ReadRecordFields(text, ServiceRecordFields(config))) return std::nullopt;
  return config;
}

std::string SerializeStatusRecord(const ServiceStatusRecord& record) {
  return WriteRecordFields(StatusRecordFields(record));
}

std::optional<ServiceStatusRecord> ParseStatusRecord(std::string_view text) {
  ServiceStatusRecord record;
  // A record lacking only boot_id parses with boot_id left empty.
  if (!ReadRecordFields(text, StatusRecordFields(record))) return std::nullopt;
  return record;
}

}  // namespace kestrune::platform
