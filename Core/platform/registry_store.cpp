/*
 * Keeps text and 32-bit values in one text file per hive, in the format the header describes.
 * Every read parses the whole hive file afresh and searches it. Every write goes through Write,
 * which under write_mutex_ parses the file, edits the key list in memory, serialises it and
 * replaces the file. Parse skips bad lines and merges repeated keys and names, so a rewrite drops
 * comments, malformed lines and duplicates.
 */
#include "Core/platform/registry_store.h"


#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "Core/platform/data_folders.h"
#include "Core/platform/file_system.h"

namespace kestrune::platform {
namespace fs = std::filesystem;
namespace {

// A hive file larger than this is treated as unreadable.
constexpr std::size_t kMaxHiveBytes = 1 << 20;

// One value line: the name as first spelled, and its value.
struct Entry {
  std::string name;
  RegistryValue value;
};

// Values keep the order in which their names first appeared.
struct Key {
  std::string path;
  std::vector<Entry> values;
};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only folding: "Software" equals "SOFTWARE", but bytes outside A–Z, UTF-8 included, must
// match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Escapes exactly the four characters ReadQuoted unescapes, so any written text reads back the
// same and never splits its line.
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
    // A backslash that ends the line, or an escape other than these four such as "\t", rejects the
    // whole text.
    if (++i >= line.size()) return std::nullopt;
    switch (line[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// "\"n\"=dword:0000001f" gives Dword 31, and "\"n\"=\"t\"" gives a String. An empty name, any
// other form, or any text after the value gives nothing, and Parse then skips the line.
std::optional<Entry> ParseValueLine(std::string_view line) {
  std::size_t pos = 0;
  auto name = ReadQuoted(line, pos);
  if (!name || name->empty() || pos >= line.size() || line[pos] != '=') return std::nullopt;
  ++pos;
  Entry entry{std::move(*name), {}};
  constexpr std::string_view kDword = "dword:";
  if (line.substr(pos, kDword.size()) == kDword) {
    const std::string_view hex = line.substr(pos + kDword.size());
    // The eight digits must run to the line end, so "dword:1f" and "dword:0000001f x" are both
    // rejected.
    if (hex.size() != 8) return std::nullopt;
    std::uint32_t number = 0;
    for (char c : hex) {
      const char l = LowerAscii(c);
      std::uint32_t digit = 0;
      if (l >= '0' && l <= '9') {
        digit = static_cast<std::uint32_t>(l - '0');
      } else if (l >= 'a' && l <= 'f') {
        digit = static_cast<std::uint32_t>(l - 'a' + 10);
      } else {
        return std::nullopt;
      }
      // Eight four-bit digits fill all 32 bits, so nothing is shifted out; "FFFFFFFF" gives
      // 4294967295.
      number = (number << 4) | digit;
    }
    entry.value.type = RegistryValue::Type::Dword;
    entry.value.dword = number;
    return entry;
  }
  auto text = ReadQuoted(line, pos);
  if (!text || pos != line.size()) return std::nullopt;
  entry.value.type = RegistryValue::Type::String;
  entry.value.text = std::move(*text);
  return entry;
}

// `current` is the key opened last; value lines before any valid key line, or after a malformed
// one, are dropped. A key path or value name met again merges into its first occurrence with the
// later value winning, so the result holds no duplicates under SameName.
std::vector<Key> Parse(std::string_view content) {
  std::vector<Key> keys;
  Key* current = nullptr;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // "[]" and a line without a closing bracket open no key; clearing `current` keeps the lines
      // under them out of the previous key.
      if (line.size() < 3 || line.back() != ']') {
        current = nullptr;
        continue;
      }
      const std::string_view path = line.substr(1, line.size() - 2);
      current = nullptr;
      for (Key& key : keys) {
        if (SameName(key.path, path)) current = &key;
      }
      if (current == nullptr) {
        // push_back may reallocate `keys`, so `current` is taken again right after it, and no
        // pointer into `keys` is kept from one line to the next.
        keys.push_back(Key{std::string(path), {}});
        current = &keys.back();
      }
      continue;
    }
    if (current == nullptr) continue;
    auto entry = ParseValueLine(line);
    if (!entry) continue;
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

// Key paths are written unescaped, which is why Write takes only paths that ValidKeyPath passes.
std::string Serialize(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& key : keys) {
    out += "[" + key.path + "]\n";
    for (const Entry& entry : key.values) {
      out += "\"" + Escape(entry.name) + "\"=";
      if (entry.value.type == RegistryValue::Type::Dword) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "dword:%08x", entry.value.dword);
        out += hex;
      } else {
        out += "\"" + Escape(entry.value.text) + "\"";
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
    if (c == '\n' || c == '\r' || c == '\0' || c == ']' || c == '[') return false;
  }
  return true;
}

const char* HiveFileName(RegistryHive hive) {
  return hive == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg";
}

}  // namespace

RegistryStore::RegistryStore(fs::path product_folder) : product_folder_(std::move(product_folder)) {}

fs::path RegistryStore::HivePath(RegistryHive hive) const {
  if (product_folder_.empty()) return {};
  return product_folder_ / "registry" / HiveFileName(hive);
}

// No lock is taken: the file read is whole, either old or new. After Parse a path occurs once, so
// the first match is the only one.
std::optional<RegistryValue> RegistryStore::ReadValue(RegistryHive hive, std::string_view key,
                                                      std::string_view name) const {
  if (product_folder_.empty()) return std::nullopt;
  const auto content = ReadTextFile(HivePath(hive), kMaxHiveBytes);
  if (!content) return std::nullopt;
  for (const Key& stored : Parse(*content)) {
    if (!SameName(stored.path, key)) continue;
    for (const Entry& entry : stored.values) {
      if (SameName(entry.name, name)) return entry.value;
    }
  }
  return std::nullopt;
}

bool RegistryStore::WriteString(RegistryHive hive, std::string_view key, std::string_view name,
                                std::string_view value) {
  // Write screens only the key and name, so a NUL in the text is refused here.
  if (value.find('\0') != std::string_view::npos) return false;
  RegistryValue stored;
  stored.type = RegistryValue::Type::String;
  stored.text = std::string(value);
  return Write(hive, key, name, stored);
}

bool RegistryStore::WriteDword(RegistryHive hive, std::string_view key, std::string_view name,
                               std::uint32_t value) {
  RegistryValue stored;
  stored.type = RegistryValue::Type::Dword;
  stored.dword = value;
  return Write(hive, key, name, stored);
}

bool RegistryStore::DeleteValue(RegistryHive hive, std::string_view key, std::string_view name) {
  return Write(hive, key, name, std::nullopt);
}

// Shared by the three public writers; an empty `value` means delete. Bad arguments are refused
// before the lock or the file is touched.
bool RegistryStore::Write(RegistryHive hive, std::string_view key, std::string_view name,
                          const std::optional<RegistryValue>& value) {
  if (product_folder_.empty() || !ValidKeyPath(key) || name.empty() ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  // Held from reading the file to replacing it, so two writers in this process cannot both start
  // from the same old content and lose a change.
  std::lock_guard lock(write_mutex_);
  const fs::path path = HivePath(hive);
  std::vector<Key> keys;
  std::error_code ec;
  // A missing file starts an empty key list.
  if (fs::exists(path, ec)) {
    const auto content = ReadTextFile(path, kMaxHiveBytes);
    if (!content) return false;  // never replace a file we could not read
    keys = Parse(*content);
  }

  Key* target = nullptr;
  for (Key& stored : keys) {
    if (SameName(stored.path, key)) target = &stored;
  }
  if (!value) {
    // Deleting from a missing key or value succeeds without writing, so the file is neither
    // created nor rewritten.
    if (target == nullptr) return true;
    const auto before = target->values.size();
    std::erase_if(target->values, [&](const Entry& e) { return SameName(e.name, name); });
    if (target->values.size() == before) return true;
  } else {
    if (target == nullptr) {
      keys.push_back(Key{std::string(key), {}});
      target = &keys.back();
    }
    bool replaced = false;
    for (Entry& entry : target->values) {
      if (SameName(entry.name, name)) {
        entry.value = *value;
        replaced = true;
      }
    }
    // A new value keeps the caller's spelling; an existing one keeps its first spelling.
    if (!replaced) target->values.push_back(Entry{std::string(name), *value});
  }

  if (!CreateFolders(path.parent_path(), product_folder_, ec)) return false;
  return ReplaceFileAtomically(path, Serialize(keys), 0600) == 0;
}

RegistryStore& SystemRegistryStore() {
  // Initialised once, even under concurrent first calls, and never deleted. Without a product
  // folder the store gets an empty path, so it holds nothing and refuses writes.
  static RegistryStore* store = new RegistryStore(ProductFolder().value_or(fs::path()));
  return *store;
}

}  // namespace kestrune::platform
