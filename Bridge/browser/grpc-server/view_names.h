#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::service {

// The views the user interface shows, by number: "dashboard" 0, "cpu" 1,
// "gpu" 2, "memory" 3, "network" 4, "disk" 5, "motherboard" 6.
inline constexpr std::string_view kViewNames[] = {"dashboard", "cpu",  "gpu",        "memory",
                                                  "network",   "disk", "motherboard"};

// The number of a view name compared exactly (case and whole text);
// nothing for any other text.
inline std::optional<std::int32_t> ViewNumber(std::string_view name) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kViewNames)); ++i) {
    if (kViewNames[i] == name) return i;
  }
  return std::nullopt;
}

// The name of a view number; "dashboard" for a number outside 1 to 6.
inline std::string_view ViewName(std::int32_t view) {
  if (view < 1 || view >= static_cast<std::int32_t>(std::size(kViewNames))) return kViewNames[0];
  return kViewNames[view];
}

}  // namespace kestrune::service
