/*
 * Locates the product's data folder, the executable's folder and the install root above it; makes
 * unique work folders from names drawn from one generator per process; removes update trees with
 * retries; and formats time stamps, case-folded prefixes, component names and hex. Removal retries
 * give the owner full rights on the tree's folders between attempts, since read-only folders can
 * block remove_all. Failures of the walks either throw or are counted, as each function's contract
 * says.
 */
#include "Core/service-engine/update/update_utils.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/process.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace fs = std::filesystem;

namespace {

// A folder the walk cannot enter or empty may lack the owner's rights (a
// package can carry read-only folders); give them back, links untouched.
void GrantOwnerRightsOnTree(const fs::path& folder) {
  std::error_code ec;
  // Only a real folder is touched; a link to a folder is left alone, and all errors here are
  // ignored.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  // The root gets its rights first so the iterator below can open it.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // The walk stops at its first iteration error; folders it has not reached keep their rights.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    }
  }
}

}  // namespace

fs::path GetKestruneDataDir() {
  if (auto product = kestrune::platform::ProductFolder()) return *product;
  return GetExecutableDir() / "ProgramData";
}

fs::path GetExecutableDir() {
  if (auto exe = kestrune::platform::ExecutablePath(); exe && exe->has_parent_path()) {
    return exe->parent_path();
  }
  std::error_code ec;
  // On failure current_path(ec) yields an empty path, which is what the caller then gets.
  return fs::current_path(ec);
}

fs::path InstallRootOf(const fs::path& executable_dir) {
  fs::path parent = executable_dir.parent_path();
  // "/opt/app/bin" gives "/opt/app"; "/" is its own parent and "bin" has an empty one, so both
  // come back unchanged.
  if (parent.empty() || parent == executable_dir) return executable_dir;
  return parent;
}

fs::path GetInstallRoot() { return InstallRootOf(GetExecutableDir()); }

std::uint64_t NextUpdateRandom() {
  // Names must not repeat between runs, so one generator per process,
  // seeded once from the system's random source.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // mt19937_64 is not safe to step from two threads at once, so every draw holds the mutex.
  std::lock_guard lock(mutex);
  return generator();
}

fs::path MakeUniqueTempDirectory(const fs::path& base) {
  return MakeUniqueTempDirectory(base, NextUpdateRandom);
}

fs::path MakeUniqueTempDirectory(const fs::path& base,
                                 const std::function<std::uint64_t()>& next_random) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[17];
    // Pads to exactly 16 digits: 255 gives "00000000000000ff"; the buffer holds those and the
    // terminator.
    std::snprintf(name, sizeof(name), "%016llx",
                  static_cast<unsigned long long>(next_random()));
    const fs::path candidate = base / name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(candidate, ec);
    // Only "no such file" means the name is free; any other status error throws rather than
    // guessing.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("exists", candidate, ec);
    }
    // symlink_status counts a dangling link as taken too.
    if (fs::exists(status)) continue;
    // Without an error code this throws filesystem_error when the base cannot be made.
    fs::create_directories(base);
    // create_directory, not create_directories: a folder that appeared since
    // the status read must count as taken, not as ours.
    if (!fs::create_directory(candidate)) continue;
    return candidate;
  }
  throw std::runtime_error("Failed to allocate unique temporary directory");
}

void RemoveUpdateSubfolders(const fs::path& folder) {
  std::error_code ec;
  // status follows links, so a link to a folder is emptied as the folder it points to; the entries
  // inside are judged by symlink_status.
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return;
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) {
      // removed counts removed folders and files alike, as logged.
      if (RemoveDirectoryTree(entry.path())) ++removed;
    } else if (fs::is_regular_file(status)) {
      std::error_code remove_ec;
      if (fs::remove(entry.path(), remove_ec)) ++removed;
    }
  }
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::INFO,
                         "RemoveUpdateSubfolders('" + folder.string() +
                             "'): removed_dirs=" + std::to_string(removed));
}

bool RemoveDirectoryTree(const fs::path& folder, const kestrune::platform::Clock& clock) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // remove_all of a missing folder reports no error, so an absent folder counts as removed.
    if (!ec) return true;
    // No rights grant or wait follows the tenth failure, so waits total at most 900 ms.
    if (attempt == 9) break;
    GrantOwnerRightsOnTree(folder);
    clock.SleepFor(std::chrono::milliseconds(100));
  }
  return false;
}

std::string AttachDetail(std::string_view text, std::string_view detail) {
  std::string out(text);
  if (detail.empty()) return out;
  out += " (";
  out += detail;
  out += ')';
  return out;
}

std::string FormatUtcTimestamp(std::int64_t ticks) { return FormatUtcTimestamp(ticks, false); }

std::string FormatUtcTimestamp(std::int64_t ticks, bool with_milliseconds) {
  // Ticks are 100 ns: 12'345'678 ticks give 1 second and (2'345'678 / 10'000) = 234 ms,
  // "1970-01-01T00:00:01.234Z".
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];  // room for any int fields, so no build warns of truncation
  const int length =
      std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out(text, static_cast<std::size_t>(length));
  if (with_milliseconds) {
    std::snprintf(text, sizeof(text), ".%03d", static_cast<int>((ticks % 10'000'000) / 10'000));
    out += text;
  }
  out += 'Z';
  return out;
}

std::string ToLower(std::string text) { return kestrune::platform::ToLowerAscii(text); }

bool StartsWithIgnoreCase(std::string_view text, const char* prefix) {
  if (prefix == nullptr) return false;
  const std::string_view wanted(prefix);
  if (text.size() < wanted.size()) return false;
  // Only the first wanted.size() bytes of text are lowered and compared.
  return kestrune::platform::ToLowerAscii(text.substr(0, wanted.size())) ==
         kestrune::platform::ToLowerAscii(wanted);
}

std::string ComponentDisplayName(kestrune::update::ComponentName name) {
  switch (name) {
    case kestrune::update::DESKTOP: return "Desktop";
    case kestrune::update::SERVICE: return "Service";
    case kestrune::update::LHM: return "LHM";
    case kestrune::update::UI: return "UI";
    case kestrune::update::DLLS: return "DLLS";
    case kestrune::update::SMARTCTL: return "SMARTCTL";
    case kestrune::update::UPDATER: return "Updater";
    default: return "UNKNOWN";
  }
}

std::string BytesToHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: 0xA7 gives "a7".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

std::string BytesToHex(std::string_view bytes) {
  return BytesToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace Kestrune
