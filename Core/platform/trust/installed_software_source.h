#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/files/registry_store.h"

namespace kestrune::platform {

// The roots under which installed programs are listed: the machine's
// native one, and the one of its 32-bit programs. Paths compare without
// regard to ASCII case.
inline constexpr std::string_view kNativeUninstallRoot =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kWow64UninstallRoot =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One named value of a program's entry, with its type and raw data.
struct UninstallValue {
  enum class Type { String, ExpandString, Dword, Other };

  std::string name;
  Type type = Type::String;
  // The stored bytes: a String or ExpandString with its terminating NUL, a
  // Dword as 4 bytes little-endian. Any size for tests of odd values.
  std::string data;
};

// A String value holding `text`, stored with its terminating NUL.
inline UninstallValue StringValue(std::string name, std::string_view text) {
  std::string data(text);
  data.push_back('\0');
  return UninstallValue{std::move(name), UninstallValue::Type::String, std::move(data)};
}

// A Dword value holding `number`, little-endian.
inline UninstallValue DwordValue(std::string name, std::uint32_t number) {
  std::string data(4, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((number >> (8 * i)) & 0xFFu);
  }
  return UninstallValue{std::move(name), UninstallValue::Type::Dword, std::move(data)};
}

// One program under a root: its key name and its values.
struct UninstallEntry {
  std::string key_name;
  std::vector<UninstallValue> values;

  // The value called `name`, compared without regard to ASCII case; the
  // first such value when there are several. Null when there is none.
  const UninstallValue* FindValue(std::string_view name) const {
    const std::string wanted = ToLowerAscii(name);
    for (const UninstallValue& value : values) {
      if (ToLowerAscii(value.name) == wanted) return &value;
    }
    return nullptr;
  }
};

// Where the installed-software scan reads the machine's programs. It is
// shaped by what that scan reads and is no general registry.
//
// Threading: implementations state their own contract.
class InstalledSoftwareSource {
 public:
  virtual ~InstalledSoftwareSource() = default;

  // Every entry under `root` of `hive`, in enumeration order. Nothing when
  // the root cannot be opened.
  virtual std::optional<std::vector<UninstallEntry>> Enumerate(RegistryHive hive,
                                                               std::string_view root) const = 0;
};

}  // namespace kestrune::platform
