#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// Splitting helpers for the line-and-field text of procfs and unit files.
//
// Threading: free functions without shared state.

// The lines of `text`, without their line feeds; no empty last line for a
// text that ends in a line feed.
std::vector<std::string_view> SplitLines(std::string_view text);

// The runs of non-blank characters of `text` (blanks: spaces, tabs, CRs,
// LFs, vertical tabs and form feeds).
std::vector<std::string_view> SplitFields(std::string_view text);

// A whole unsigned decimal number. Nothing for empty text, a sign, trailing
// characters or overflow.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);

}  // namespace kestrune::platform
