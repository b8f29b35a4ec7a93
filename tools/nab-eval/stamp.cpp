/*
 * Converts between the data set's text stamps and whole seconds since 1970 in UTC, using
 * std::chrono civil-date arithmetic so no time zone is consulted. ParseStamp checks the fixed
 * separator positions, the digit fields and their ranges, and then the calendar date, before
 * composing seconds; an optional dot fraction becomes nanoseconds. FormatStamp writes back the
 * whole-second part only.
 */
#include "tools/nab-eval/stamp.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>

namespace kestrune::nab_eval {
namespace {

constexpr std::size_t kWholeLength = 19;  // "YYYY-MM-DD HH:MM:SS"
constexpr std::size_t kMaxFractionDigits = 9;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of `count` digits at `text[pos]`; -1 when one is not a digit.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Callers keep pos + count within text: ParseStamp checks the length first, and a fraction's
  // count is its size minus the dot.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Stamp> ParseStamp(std::string_view text) {
  if (text.size() < kWholeLength || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // Month and day are left to date.ok() below, which rejects month 13 or 2023-02-29; second 60 is
  // refused here.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;

  Stamp stamp;
  const std::string_view fraction = text.substr(kWholeLength);
  if (!fraction.empty()) {
    // Counts the characters after the dot; a fraction without a dot, or a bare dot, fails.
    const std::size_t digits = fraction.size() - 1;
    if (fraction[0] != '.' || digits == 0 || digits > kMaxFractionDigits) return std::nullopt;
    const int value = Digits(fraction, 1, digits);
    if (value < 0) return std::nullopt;
    stamp.nanoseconds = value;
    // Scales to nanoseconds by the missing digits: ".5" gives 5 × 10^8 = 500,000,000.
    for (std::size_t i = digits; i < kMaxFractionDigits; ++i) stamp.nanoseconds *= 10;
  }
  // Negative for dates before 1970, so seconds can be negative too.
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  stamp.seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return stamp;
}

std::string FormatStamp(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  // Division truncates toward zero, so a negative input leaves a negative rest; -1 becomes day 0,
  // rest -1, shifted to day -1, rest 86399, written 1969-12-31 23:59:59.
  std::int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace kestrune::nab_eval
