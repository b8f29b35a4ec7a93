// The two record files of the service manager: the exact bytes written, every
// field read back, and the texts a reader refuses.
#include "Core/platform/service/service_records.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::platform {
namespace {

// Every field gets a value unlike its default, so a field written under the wrong key or never
// read back changes the compared result. error_control is 4294967295, the largest 32-bit unsigned
// value, so the reader's upper bound is exercised too.
ServiceConfig DistinctServiceRecord() {
  ServiceConfig config;
  config.name = "KestruneService";
  config.display_name = "Kestrune Service";
  config.description = "Watches the machine = its sensors";
  config.binary_path = "/opt/kestrune/bin/kestrune-service";
  config.service_type = 16;
  config.start_type = 3;
  config.error_control = 4294967295u;
  return config;
}

// The seven status numbers all differ, so two swapped keys cannot go unnoticed. pid is the largest
// int32 and start_time the largest uint64, the top values a reader must still accept.
ServiceStatusRecord DistinctStatusRecord() {
  ServiceStatusRecord record;
  record.status = {1, 2, 3, 4, 5, 6, 7};
  record.pid = 2147483647;
  record.start_time = 18446744073709551615u;
  record.token = "0123456789abcdef0123456789abcdef";
  record.boot_id = "6f1c0a52-2b7e-4d1a-9c3e-5a8b7d6e4f21";
  return record;
}

// One key=value line per field, in a fixed order, each ending in a newline. The description holds
// a second '=', so the reader has to split each line only at its first '='.
constexpr const char* kServiceRecordText =
    "name=KestruneService\n"
    "display_name=Kestrune Service\n"
    "description=Watches the machine = its sensors\n"
    "binary_path=/opt/kestrune/bin/kestrune-service\n"
    "type=16\n"
    "start_type=3\n"
    "error_control=4294967295\n";

// The seven numbers of `status` come first, in member order, then pid, start_time, token and
// boot_id.
constexpr const char* kStatusRecordText =
    "service_type=1\n"
    "current_state=2\n"
    "controls_accepted=3\n"
    "win32_exit_code=4\n"
    "service_specific_exit_code=5\n"
    "check_point=6\n"
    "wait_hint=7\n"
    "pid=2147483647\n"
    "start_time=18446744073709551615\n"
    "token=0123456789abcdef0123456789abcdef\n"
    "boot_id=6f1c0a52-2b7e-4d1a-9c3e-5a8b7d6e4f21\n";

// `text` with the line of `key` replaced by `line` (dropped when empty).
std::string WithRecordLine(std::string text, const std::string& key, const std::string& line) {
  // Matching "key=" rather than "key" keeps "type" from matching a line such as "type_x=".
  const std::string start = key + "=";
  // A key is matched only at the very start or right after a newline. So "type" finds the
  // "type=16" line and not "start_type=3", whose "type=" follows an underscore. Callers pass only
  // keys present in the text.
  const auto at = text.starts_with(start) ? 0 : text.find("\n" + start) + 1;
  // `end` lies just past the line's newline, so the whole line and its terminator are replaced.
  // For example, the "pid" line becomes "pid=0\n" and the rest of the text stays byte for byte.
  const auto end = text.find('\n', at) + 1;
  return text.replace(at, end - at, line.empty() ? "" : line + "\n");
}

TEST(ServiceRecordsTest, EveryFieldIsWrittenInItsPlaceAndReadBack) {
  EXPECT_EQ(SerializeServiceRecord(DistinctServiceRecord()), kServiceRecordText);
  EXPECT_EQ(ParseServiceRecord(kServiceRecordText), DistinctServiceRecord());
  EXPECT_EQ(SerializeStatusRecord(DistinctStatusRecord()), kStatusRecordText);
  EXPECT_EQ(ParseStatusRecord(kStatusRecordText), DistinctStatusRecord());

  // A default ServiceConfig writes empty strings and the struct's own defaults: type 16,
  // start_type 2, error_control 1.
  EXPECT_EQ(SerializeServiceRecord(ServiceConfig{}),
            "name=\ndisplay_name=\ndescription=\nbinary_path=\ntype=16\nstart_type=2\n"
            "error_control=1\n");
  // Present-but-empty values read back fine; only a missing key is refused, as the cases below
  // show.
  EXPECT_EQ(ParseServiceRecord(SerializeServiceRecord(ServiceConfig{})), ServiceConfig{});
  EXPECT_EQ(ParseStatusRecord(SerializeStatusRecord(ServiceStatusRecord{})), ServiceStatusRecord{});
}

TEST(ServiceRecordsTest, ReadersTakeAnyOrderAndSkipWhatTheyDoNotKnow) {
  // Unknown keys, a line with an empty key and a line without '=' are all skipped. The final line
  // has no trailing newline and is still read.
  const std::string reordered = std::string("future=1\n=no key\nno equals sign\n") +
                                "error_control=4294967295\nstart_type=3\ntype=16\n" +
                                "binary_path=/opt/kestrune/bin/kestrune-service\n" +
                                "description=Watches the machine = its sensors\n" +
                                "display_name=Kestrune Service\nname=KestruneService";
  EXPECT_EQ(ParseServiceRecord(reordered), DistinctServiceRecord());

  // boot_id is optional: without its line the record reads back with an empty boot_id. token, by
  // contrast, is required (see the refused cases).
  ServiceStatusRecord no_boot = DistinctStatusRecord();
  no_boot.boot_id.clear();
  EXPECT_EQ(ParseStatusRecord(WithRecordLine(kStatusRecordText, "boot_id", "")), no_boot);

  // A negative pid is written as 0 rather than refused; only that one line differs from the
  // distinct text.
  ServiceStatusRecord negative = DistinctStatusRecord();
  negative.pid = -5;
  EXPECT_EQ(SerializeStatusRecord(negative), WithRecordLine(kStatusRecordText, "pid", "pid=0"));
}

TEST(ServiceRecordsTest, ReadersRefuseMissingOrBadValues) {
  struct Case {
    const char* text;
    const char* key;
    const char* line;  // empty: the line is dropped
  };
  // Dropping any string key refuses the record. 4294967296 is one past the uint32 maximum, -1 is
  // refused for an unsigned field, and "1x" shows that trailing characters after the digits are
  // refused.
  const Case service_cases[] = {
      {kServiceRecordText, "name", ""},
      {kServiceRecordText, "display_name", ""},
      {kServiceRecordText, "description", ""},
      {kServiceRecordText, "binary_path", ""},
      {kServiceRecordText, "type", ""},
      {kServiceRecordText, "start_type", "start_type=4294967296"},
      {kServiceRecordText, "error_control", "error_control=-1"},
      {kServiceRecordText, "type", "type=1x"},
  };
  for (const Case& c : service_cases) {
    // The trace names the key and its replacement line, so a failing row can be told apart in the
    // loop.
    SCOPED_TRACE(std::string(c.key) + " -> '" + c.line + "'");
    EXPECT_EQ(ParseServiceRecord(WithRecordLine(c.text, c.key, c.line)), std::nullopt);
  }
  // Each number is checked against its own type's range. current_state fails at one past the
  // uint32 maximum, pid at 2147483648 (one past int32), and start_time at 18446744073709551616
  // (one past uint64). An empty value such as "wait_hint=" is refused even though the key is
  // present.
  const Case status_cases[] = {
      {kStatusRecordText, "service_type", ""},
      {kStatusRecordText, "current_state", "current_state=4294967296"},
      {kStatusRecordText, "controls_accepted", ""},
      {kStatusRecordText, "win32_exit_code", ""},
      {kStatusRecordText, "service_specific_exit_code", ""},
      {kStatusRecordText, "check_point", ""},
      {kStatusRecordText, "wait_hint", "wait_hint="},
      {kStatusRecordText, "pid", ""},
      {kStatusRecordText, "pid", "pid=2147483648"},
      {kStatusRecordText, "start_time", ""},
      {kStatusRecordText, "start_time", "start_time=18446744073709551616"},
      {kStatusRecordText, "token", ""},
  };
  for (const Case& c : status_cases) {
    SCOPED_TRACE(std::string(c.key) + " -> '" + c.line + "'");
    EXPECT_EQ(ParseStatusRecord(WithRecordLine(c.text, c.key, c.line)), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrune::platform
