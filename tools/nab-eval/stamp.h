#pragma once

// The data set's time stamps: "YYYY-MM-DD HH:MM:SS" with an optional
// fraction of up to nine digits (".000000" in label windows), always read
// as UTC whatever the machine's time zone is.
//
// Threading: free functions without shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::nab_eval {

struct Stamp {
  std::int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  std::int32_t nanoseconds = 0;  // the fraction, 0 .. 999,999,999

  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// Nothing unless `text` is exactly that form with a real calendar date and
// a time of day from 00:00:00 to 23:59:59.
std::optional<Stamp> ParseStamp(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" of whole seconds since 1970 (UTC), for years 0000-9999.
std::string FormatStamp(std::int64_t seconds);

}  // namespace kestrune::nab_eval
