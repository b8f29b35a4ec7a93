#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A value with its name, as stored.
struct RegistryNamedValue {
  std::string name;
  RegistryValue value;
};

// What a read of one key found. `status` is 0 when the key was read; 2 when
// the hive file or the key does not exist; otherwise the failure: 5 for a
// denied access (EACCES, EPERM), else the errno (21 for a folder where the
// hive file should be, 27 for a hive file over the size limit). `values`
// is filled only with status 0.
struct RegistryKeyRead {
  int status = 0;
  std::vector<RegistryNamedValue> values;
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
// key or value keeps the spelling it was first written with. As in the
// registry, a key exists as soon as a key below it does ([A\B] makes A
// exist, without values). A write reads the file, changes the value, writes
// a temporary file beside it, flushes it to disk and renames it over the
// file, so a reader never sees a cut file. Readers parse the file afresh on
// every call, so changes made by another process are seen at once. A hive
// file is at most 1 MiB: a larger one is unreadable, and a write that would
// make it larger is refused.
//
// Threading: every member may be called from any thread. Another process
// (the updater) writes the same hive, so every read-modify-write holds an
// exclusive flock on "<hive file>.lock" beside the hive file, besides
// write_mutex_ for the writers of this process. Reads take no lock (the
// rename makes them see either the old or the new file).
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

  // Every value of `key`, names in their stored spelling, in file order,
  // from one read and parse of the hive file; statuses as RegistryKeyRead
  // says. A store without a folder gives 2.
  RegistryKeyRead ReadKeyValues(RegistryHive hive, std::string_view key) const;

  // Creates the key when needed and stores the value, replacing a value of
  // the same name whatever its type. Returns 0, 5 for a denied access
  // (EACCES, EPERM), 112 for a full disk (ENOSPC), else the errno: EINVAL
  // when the name or key is empty or not storable or a text holds a NUL
  // byte, ENOENT for a store without a folder, EFBIG when the hive file
  // would pass its size limit, 21 for a folder where the hive file should
  // be. On any failure the stored file is unchanged.
  int SetString(RegistryHive hive, std::string_view key, std::string_view name,
                std::string_view value);
  int SetDword(RegistryHive hive, std::string_view key, std::string_view name,
               std::uint32_t value);

  // Stores several values of one key in one read-modify-write: all of them
  // or, on failure, none. Statuses as SetString; an empty list writes
  // nothing (no file, no key) and returns 0.
  int SetValues(RegistryHive hive, std::string_view key,
                std::span<const RegistryNamedValue> values);

  // SetString and SetDword, true for status 0.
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
  // The one read-modify-write: stores `values` in `key` or, with
  // `remove_name` set, removes that value instead. Returns a status as
  // SetString does.
  int Modify(RegistryHive hive, std::string_view key, std::span<const RegistryNamedValue> values,
             std::optional<std::string_view> remove_name);

  const std::filesystem::path product_folder_;
  std::mutex write_mutex_;
};

// The store in the product folder of this machine, created on first use and
// never destroyed.
RegistryStore& SystemRegistryStore();

}  // namespace kestrune::platform
