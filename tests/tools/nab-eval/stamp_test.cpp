/*
 * Checks how stamps of the form YYYY-MM-DD HH:MM:SS, with an optional fraction of one to nine
 * digits, are read as UTC seconds and nanoseconds from 1970 and written back. Parsing is strict:
 * any other layout, out-of-range field, impossible date or stray character gives no value.
 * FormatStamp takes whole seconds only, so only whole-second texts are round-tripped, from year
 * 0001 to 9999. The last test changes TZ to show that neither reading nor writing depends on the
 * machine's zone.
 */
#include "tools/nab-eval/stamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrune::nab_eval {
namespace {

TEST(StampTest, ReadsCalendarStampsAsUtc) {
  struct Case {
    std::string text;
    std::int64_t seconds;
    std::int32_t nanoseconds;
  };
  // Before 1970 the seconds round down and the nanoseconds stay positive: 23:59:59.5 on the last
  // day of 1969 is -1 second plus 500,000,000 nanoseconds.
  const Case cases[] = {
      {"1970-01-01 00:00:00", 0, 0},
      {"2014-04-10 07:15:00", 1397114100, 0},
      {"2014-04-10 07:15:00.000000", 1397114100, 0},
      {"2016-02-29 23:59:59", 1456790399, 0},
      {"1969-12-31 23:59:59.5", -1, 500'000'000},
      {"2000-01-01 00:00:00.123456789", 946684800, 123'456'789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Stamp> stamp = ParseStamp(c.text);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->seconds, c.seconds);
    EXPECT_EQ(stamp->nanoseconds, c.nanoseconds);
  }
}

TEST(StampTest, RefusesWhatIsNotAStamp) {
  for (const char* text : {"", "2014-04-10", "2014-04-10T07:15:00", "2014-04-10 07:15", "2014-4-10 07:15:00",
                           "2014-02-29 00:00:00", "2014-13-01 00:00:00", "2014-00-01 00:00:00",
                           "2014-04-31 00:00:00", "2014-04-10 24:00:00", "2014-04-10 07:60:00",
                           "2014-04-10 07:15:60", "2014-04-10 07:15:00.", "2014-04-10 07:15:00.1234567890",
                           "2014-04-10 07:15:00,0", "2014-04-10 07:15:00 ", " 2014-04-10 07:15:00",
                           "2014-04-10 07:15:0x", "+014-04-10 07:15:00"}) {
    EXPECT_FALSE(ParseStamp(text).has_value()) << text;
  }
}

TEST(StampTest, FormatsWholeSecondsBackToTheSameText) {
  for (const char* text : {"1970-01-01 00:00:00", "1969-12-31 23:59:59", "2016-02-29 23:59:59",
                           "2025-03-03 00:05:00", "9999-12-31 23:59:59", "0001-01-01 00:00:00"}) {
    const std::optional<Stamp> stamp = ParseStamp(text);
    ASSERT_TRUE(stamp.has_value()) << text;
    EXPECT_EQ(FormatStamp(stamp->seconds), text);
  }
}

// Stamps are UTC whatever zone the machine is in.
TEST(StampTest, IgnoresTheLocalTimeZone) {
  const char* old_zone = std::getenv("TZ");
  // Copied now, because setenv may overwrite the string that getenv returned.
  const std::string restore = old_zone == nullptr ? "" : old_zone;
  setenv("TZ", "Europe/Athens", 1);
  tzset();
  const std::optional<Stamp> stamp = ParseStamp("2014-04-10 07:15:00");
  const std::string text = FormatStamp(1397114100);
  // TZ is restored before any assertion, so a failing ASSERT cannot leave the zone set for later
  // tests.
  if (old_zone == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", restore.c_str(), 1);
  }
  tzset();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->seconds, 1397114100);
  EXPECT_EQ(text, "2014-04-10 07:15:00");
}

}  // namespace
}  // namespace kestrune::nab_eval
