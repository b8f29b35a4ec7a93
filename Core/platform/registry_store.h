#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// The two hives the product keeps values in.
enum class RegistryHive {
  LocalMachine,  // machine-wide settings and state
  CurrentUser,   // settings of the user the process runs as
};

// One stored value: a text or a 32-bit number.
struct RegistryValue {
  enum class Type { String, Dword };
  Type type = Type::String;
  std::string text;          // set for String
  std::uint32_t dword = 0;   // set for Dword
};

// The product's own small key store, standing in for the registry keys the
// service reads and writes. Each hive is one file in <product
// folder>/registry: "HKEY_LOCAL_MACHINE.reg" and "HKEY_CURRENT_USER.reg".
//
// File format (UTF-8, LF line ends):
//   - a key line "[<key path>]" opens a key; paths use "\" between levels,
//     for example [SOFTWARE\Kestrune];
//   - a value line "\"<name>\"=\"<text>\"" holds a text value and
//     "\"<name>\"=dword:<8 hex digits>" a 32-bit number, both belonging to
//     the key opened last;
//   - inside quotes a backslash escapes "\\", "\"", "n" (line feed) and "r"
//     (carriage return);
//   - blank lines and lines beginning with ";" are ignored, and so is any
//     line that does not parse.
// Key paths and value names compare without regard to ASCII letter case; a
// key or value keeps the spelling it was first written with. A write reads
// the file, changes the value, writes "<file>.tmp", flushes it to disk and
// renames it over the file, so a reader never sees a cut file. Readers parse
// the file afresh on every call, so changes made by another process are seen
// at once.
//
// Threading: every member may be called from any thread; write_mutex_
// serialises the read-modify-write of writers in this process. Reads take no
// lock (the rename makes them see either the old or the new file).
class RegistryStore {
 public:
  // A store in `product_folder`/registry. An empty folder gives a store that
  // holds nothing and refuses every write.
  explicit RegistryStore(std::filesystem::path product_folder);

  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The value `name` of `key`; nothing when the hive file, the key or the
  // value does not exist or the file cannot be read.
  std::optional<RegistryValue> ReadValue(RegistryHive hive, std::string_view key,
                                         std::string_view name) const;

  // Creates the key when needed and stores the value, replacing a value of
  // the same name whatever its type. False when the folder cannot be made,
  // the name or key is empty, a text holds a NUL byte, or the file cannot be
  // written; the stored file is then unchanged.
  bool WriteString(RegistryHive hive, std::string_view key, std::string_view name,
                   std::string_view value);
  bool WriteDword(RegistryHive hive, std::string_view key, std::string_view name,
                  std::uint32_t value);

  // Removes the value; true when it is gone afterwards (also when it never
  // existed).
  bool DeleteValue(RegistryHive hive, std::string_view key, std::string_view name);

  // <product folder>/registry/<hive file>.
  std::filesystem::path HivePath(RegistryHive hive) const;

 private:
  bool Write(RegistryHive hive, std::string_view key, std::string_view name,
             const std::optional<RegistryValue>& value);

  const std::filesystem::path product_folder_;
  std::mutex write_mutex_;
};

// The store in the product folder of this machine, created on first use and
// never destroyed.
RegistryStore& SystemRegistryStore();

}  // namespace kestrune::platform
