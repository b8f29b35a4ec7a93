/*
 * Stores registry values in one text hive file per hive under <product>/registry. The format has
 * [key] headers followed by "name"=value lines, each value being a quoted string or
 * dword:xxxxxxxx. Reads parse the whole file and pick out the key. Each write takes the store's
 * mutex, then an flock on a side lock file, re-reads the hive, changes the parsed keys in memory,
 * serialises them and replaces the file atomically. Key paths and value names compare
 * ASCII-case-insensitively. Results are errno values, with EACCES/EPERM mapped to 5 and ENOSPC to
 * 112.
 */
#include "Core/platform/files/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {
namespace fs = std::filesystem;
namespace {

// A hive file larger than this is treated as unreadable.
constexpr std::size_t kMaxHiveBytes = 1 << 20;

// Status codes the callers log, as the registry functions report them.
constexpr int kRegistryAccessDenied = 5;
// Other errno values pass through unchanged, so callers see either one of these two codes or a raw
// errno.
constexpr int kRegistryDiskFull = 112;

using Entry = RegistryNamedValue;

// One [path] section of the hive, with its values in file order.
struct Key {
  std::string path;
  std::vector<Entry> values;
};

bool SameName(std::string_view a, std::string_view b) {
  // The size check first avoids making two lowercased copies for names that cannot match.
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

// For example, a full disk during ReplaceFileAtomically comes back as 112 rather than ENOSPC.
int RegistryStatusFromErrno(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return kRegistryAccessDenied;
    case ENOSPC:
      return kRegistryDiskFull;
    default:
      return error_number;
  }
}

// Escapes exactly the four characters that ReadQuoted decodes, so Escape followed by ReadQuoted
// round-trips any text; tabs and other control characters are written raw.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads a quoted text starting at `pos` (which must hold '"'); on success
// moves `pos` past the closing quote.
std::optional<std::string> ReadQuoted(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A trailing backslash or an unknown escape makes the whole line unreadable rather than
    // guessing at it.
    if (++i >= line.size()) return std::nullopt;
    switch (line[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  // Reached when the closing quote is missing.
  return std::nullopt;
}

std::optional<Entry> ParseValueLine(std::string_view line) {
  std::size_t pos = 0;
  auto name = ReadQuoted(line, pos);
  // The name must not be empty and must be followed directly by '=', with no spaces around it.
  if (!name || name->empty() || pos >= line.size() || line[pos] != '=') return std::nullopt;
  ++pos;
  Entry entry{std::move(*name), {}};
  constexpr std::string_view kDword = "dword:";
  // Needs exactly eight hex digits of either case with nothing after them; for example,
  // dword:0000001A gives 26.
  if (line.substr(pos, kDword.size()) == kDword) {
    const std::string_view hex = line.substr(pos + kDword.size());
    if (hex.size() != 8) return std::nullopt;
    std::uint32_t number = 0;
    for (char l : ToLowerAscii(hex)) {
      std::uint32_t digit = 0;
      if (l >= '0' && l <= '9') {
        digit = static_cast<std::uint32_t>(l - '0');
      } else if (l >= 'a' && l <= 'f') {
        digit = static_cast<std::uint32_t>(l - 'a' + 10);
      } else {
        return std::nullopt;
      }
      number = (number << 4) | digit;
    }
    entry.value.type = RegistryValue::Type::Dword;
    entry.value.dword = number;
    return entry;
  }
  auto text = ReadQuoted(line, pos);
  // A string value must end the line; any text after the closing quote rejects the line.
  if (!text || pos != line.size()) return std::nullopt;
  entry.value.type = RegistryValue::Type::String;
  entry.value.text = std::move(*text);
  return entry;
}

// Lines that do not parse are skipped silently, so a damaged line loses only itself, and the next
// write drops it from the file.
std::vector<Key> Parse(std::string_view content) {
  std::vector<Key> keys;
  Key* current = nullptr;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Accepts CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // A malformed header such as "[]" or "[abc" clears current, so the values under it are
      // ignored until the next valid header.
      if (line.size() < 3 || line.back() != ']') {
        current = nullptr;
        continue;
      }
      const std::string_view path = line.substr(1, line.size() - 2);
      current = nullptr;
      // A repeated header, in any case, merges into the existing key instead of opening a second
      // section, and the key keeps the spelling of its first header.
      for (Key& key : keys) {
        if (SameName(key.path, path)) current = &key;
      }
      if (current == nullptr) {
        keys.push_back(Key{std::string(path), {}});
        current = &keys.back();
      }
      continue;
    }
    if (current == nullptr) continue;
    auto entry = ParseValueLine(line);
    if (!entry) continue;
    // A repeated value name keeps its first position and takes the last value.
    bool replaced = false;
    for (Entry& existing : current->values) {
      if (SameName(existing.name, entry->name)) {
        existing.value = entry->value;
        replaced = true;
      }
    }
    if (!replaced) current->values.push_back(std::move(*entry));
  }
  return keys;
}

// Writes each key as a header, then its values, then a blank line.
std::string Serialize(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& key : keys) {
    out += "[" + key.path + "]\n";
    for (const Entry& entry : key.values) {
      out.append("\"").append(Escape(entry.name)).append("\"=");
      if (entry.value.type == RegistryValue::Type::Dword) {
        char hex[16];
        // %08x gives zero-padded lower-case hex that ParseValueLine reads back; 26 becomes
        // dword:0000001a.
        std::snprintf(hex, sizeof(hex), "dword:%08x", entry.value.dword);
        out += hex;
      } else {
        out.append("\"").append(Escape(entry.value.text)).append("\"");
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// A key path may not hold brackets or line breaks: it would not read back.
bool ValidKeyPath(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // Only these characters are refused; backslashes, spaces and quotes are allowed in a key path.
    if (c == '\n' || c == '\r' || c == '\0' || c == ']' || c == '[') return false;
  }
  return true;
}

bool ValidValueName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

// A dword needs only a valid name; a string value may not hold NUL.
bool StorableValue(const RegistryNamedValue& entry) {
  return ValidValueName(entry.name) && (entry.value.type != RegistryValue::Type::String ||
                                        entry.value.text.find('\0') == std::string::npos);
}

const char* HiveFileName(RegistryHive hive) {
  // Any hive other than LocalMachine uses the current-user file.
  return hive == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg";
}

// Parses the hive file into `keys`. Returns 0 or the errno (ENOENT when
// there is no file, EFBIG when it is over the limit: cutting it would lose
// the values past the cut on the next write).
int ReadHiveKeys(const fs::path& path, std::vector<Key>& keys) {
  int error_number = 0;
  // Asking for one byte past the limit is how an oversized file is told apart from one exactly at
  // the limit.
  const auto content = ReadTextFile(path, kMaxHiveBytes + 1, error_number);
  // A failed read that gives no errno is reported as EIO.
  if (!content) return error_number != 0 ? error_number : EIO;
  if (content->size() > kMaxHiveBytes) return EFBIG;
  keys = Parse(*content);
  return 0;
}

// True when some stored key lies below `key`, which then exists as the
// registry's intermediate keys do.
bool HasKeyBelow(const std::vector<Key>& keys, std::string_view key) {
  for (const Key& stored : keys) {
    const std::string_view path = stored.path;
    // Looks for "<key>\" as a case-insensitive prefix. With only "Software\App" stored, "software"
    // counts as existing but "Soft" does not, since path[4] is 'w', not a backslash.
    if (path.size() > key.size() + 1 && path[key.size()] == '\\' &&
        SameName(path.substr(0, key.size()), key)) {
      return true;
    }
  }
  return false;
}

// The exclusive flock on "<hive file>.lock" that serialises the
// read-modify-write of every process writing the hive. Held until `lock`
// is closed. Returns 0 or the errno.
int LockHiveFile(const fs::path& hive_path, UniqueFd& lock) {
  fs::path lock_path = hive_path;
  lock_path += ".lock";
  // O_NOFOLLOW makes the open fail when the lock path is a symlink.
  lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return errno;
  // Blocks until the other holder closes its lock. An interrupted wait is retried; any other error
  // closes the descriptor before returning.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      lock.reset();
      return error;
    }
  }
  return 0;
}

}  // namespace

RegistryStore::RegistryStore(fs::path product_folder) : product_folder_(std::move(product_folder)) {}

fs::path RegistryStore::HivePath(RegistryHive hive) const {
  // An empty product folder gives an empty path; the read and write methods check for it before
  // calling here.
  if (product_folder_.empty()) return {};
  return product_folder_ / "registry" / HiveFileName(hive);
}

std::optional<RegistryValue> RegistryStore::ReadValue(RegistryHive hive, std::string_view key,
                                                      std::string_view name) const {
  // Parses the whole hive for one value; any read error shows up only as an absent value.
  const RegistryKeyRead read = ReadKeyValues(hive, key);
  for (const Entry& entry : read.values) {
    if (SameName(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

RegistryKeyRead RegistryStore::ReadKeyValues(RegistryHive hive, std::string_view key) const {
  RegistryKeyRead read;
  if (product_folder_.empty()) {
    read.status = ENOENT;
    return read;
  }
  std::vector<Key> keys;
  if (const int error = ReadHiveKeys(HivePath(hive), keys); error != 0) {
    read.status = RegistryStatusFromErrno(error);
    return read;
  }
  // The values are moved out, since the parsed keys are discarded afterwards.
  for (Key& stored : keys) {
    if (SameName(stored.path, key)) {
      read.values = std::move(stored.values);
      return read;
    }
  }
  // A key that exists only as the parent of stored keys reads as found with no values and keeps
  // the default status; any other missing key gives ENOENT.
  if (!HasKeyBelow(keys, key)) read.status = ENOENT;
  return read;
}

int RegistryStore::SetString(RegistryHive hive, std::string_view key, std::string_view name,
                             std::string_view value) {
  RegistryNamedValue entry{std::string(name), {}};
  entry.value.type = RegistryValue::Type::String;
  entry.value.text = std::string(value);
  // The span covers the single local entry, which stays alive until SetValues returns.
  return SetValues(hive, key, std::span(&entry, 1));
}

int RegistryStore::SetDword(RegistryHive hive, std::string_view key, std::string_view name,
                            std::uint32_t value) {
  RegistryNamedValue entry{std::string(name), {}};
  entry.value.type = RegistryValue::Type::Dword;
  entry.value.dword = value;
  return SetValues(hive, key, std::span(&entry, 1));
}

int RegistryStore::SetValues(RegistryHive hive, std::string_view key,
                             std::span<const RegistryNamedValue> values) {
  // An empty batch writes nothing and does not even create the key.
  if (values.empty()) return 0;
  return Modify(hive, key, values, std::nullopt);
}

bool RegistryStore::WriteString(RegistryHive hive, std::string_view key, std::string_view name,
                                std::string_view value) {
  return SetString(hive, key, name, value) == 0;
}

bool RegistryStore::WriteDword(RegistryHive hive, std::string_view key, std::string_view name,
                               std::uint32_t value) {
  return SetDword(hive, key, name, value) == 0;
}

bool RegistryStore::DeleteValue(RegistryHive hive, std::string_view key, std::string_view name) {
  // Deleting a missing value, or a value from a missing key, counts as success.
  return Modify(hive, key, {}, name) == 0;
}

int RegistryStore::Modify(RegistryHive hive, std::string_view key,
                          std::span<const RegistryNamedValue> values,
                          std::optional<std::string_view> remove_name) {
  if (product_folder_.empty()) return ENOENT;
  // Every input is checked before the lock is taken or any file is touched, so one bad entry means
  // nothing from the batch is written.
  if (!ValidKeyPath(key) || (remove_name && !ValidValueName(*remove_name))) return EINVAL;
  for (const RegistryNamedValue& entry : values) {
    if (!StorableValue(entry)) return EINVAL;
  }
  // The mutex serialises writers in this store; the flock below serialises across processes. Both
  // stay held through the atomic replace at the end.
  std::lock_guard lock(write_mutex_);
  const fs::path path = HivePath(hive);
  std::error_code ec;
  // Creates <product>/registry with the private mode when it is missing.
  if (!CreateFolders(path.parent_path(), product_folder_, ec)) {
    return RegistryStatusFromErrno(ec.value() != 0 ? ec.value() : EIO);
  }
  UniqueFd hive_lock;
  if (const int error = LockHiveFile(path, hive_lock); error != 0) {
    return RegistryStatusFromErrno(error);
  }
  // A missing hive file (ENOENT) starts from no keys. Any other failure, including EFBIG, leaves
  // the file as it is.
  std::vector<Key> keys;
  // Never replace a file that could not be read.
  if (const int error = ReadHiveKeys(path, keys); error != 0 && error != ENOENT) {
    return RegistryStatusFromErrno(error);
  }

  Key* target = nullptr;
  for (Key& stored : keys) {
    if (SameName(stored.path, key)) target = &stored;
  }
  if (remove_name) {
    // Removing from a missing key, or removing a missing name, returns 0 without rewriting the
    // file.
    if (target == nullptr) return 0;
    const auto before = target->values.size();
    std::erase_if(target->values, [&](const Entry& e) { return SameName(e.name, *remove_name); });
    if (target->values.size() == before) return 0;
  } else {
    if (target == nullptr) {
      // A new key goes at the end of the file. push_back may move the vector, so target is taken
      // from back() after it.
      keys.push_back(Key{std::string(key), {}});
      target = &keys.back();
    }
    // Within one batch, a later entry with the same name overwrites an earlier one.
    for (const RegistryNamedValue& value : values) {
      bool replaced = false;
      for (Entry& entry : target->values) {
        if (SameName(entry.name, value.name)) {
          entry.value = value.value;
          replaced = true;
        }
      }
      if (!replaced) target->values.push_back(value);
    }
  }

  const std::string content = Serialize(keys);
  // A write that would push the hive past the read limit is refused, so the file stays readable.
  if (content.size() > kMaxHiveBytes) return EFBIG;
  // The result of the replace goes through the same errno mapping as every other failure.
  return RegistryStatusFromErrno(ReplaceFileAtomically(path, content, 0600));
}

RegistryStore& SystemRegistryStore() {
  // Built once, on the first call, from the real environment's product folder, and never deleted.
  // With no data root its folder is empty, so reads find nothing and writes fail with ENOENT.
  static RegistryStore* store = new RegistryStore(ProductFolder().value_or(fs::path()));
  return *store;
}

}  // namespace kestrune::platform
