#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace Kestrune {

// One line of the canonical "kestrune.conf" layout. A comment entry renders
// as its text, a blank entry as an empty line, a key entry as key "=" value,
// where the value is the key's current raw value or, when the key is absent,
// the default.
struct ConfigTemplateEntry {
  enum class Kind : int { comment = 0, blank = 1, key = 2 };

  Kind kind;
  std::string_view text;           // comment entries only
  std::string_view key;            // key entries only
  std::string_view default_value;  // key entries only
};

// Number of entries (and lines) of the canonical layout.
inline constexpr std::size_t kConfigTemplateSize = 97;

// Written before the keys that the layout does not know.
inline constexpr std::string_view kCustomOverridesHeader =
    "# === Custom overrides preserved from previous versions ===";

// The canonical layout, in file order.
//
// Threading: immutable static data, readable from any thread.
std::span<const ConfigTemplateEntry, kConfigTemplateSize> ConfigTemplate();

}  // namespace Kestrune
