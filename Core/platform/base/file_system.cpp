#include "Core/platform/base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

// The one open for reading files another party wrote: never blocks on a
// FIFO or device, and accepts only a regular file. /proc and /sys pseudo
// files are regular files. Returns the descriptor or -1 with `error` set
// (EISDIR for a folder, EINVAL for any other kind that is not a file).
int OpenRegularFileForReading(const fs::path& path, int extra_flags, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  error = 0;
  return fd;
}

}  // namespace

namespace {

// How far the one read loop reads.
struct ReadEnd {
  // When not empty: no further than the chunk in which it first appears.
  std::string_view stop;
  // A read that returns less than it asked for is the last.
  bool at_short_read = false;
};

// The one read loop: what `fd` yields to end of file, at most
// `max_bytes`, and no further than `end` allows. The descriptor stays open.
std::optional<std::string> ReadLoop(int fd, std::size_t max_bytes, ReadEnd end, int& error_number) {
  const std::string_view stop = end.stop;
  std::string out;
  char buffer[4096];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof(buffer), max_bytes - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return std::nullopt;
    }
    if (got == 0) break;
    const std::size_t searched = out.size() >= stop.size() ? out.size() - stop.size() + 1 : 0;
    out.append(buffer, static_cast<std::size_t>(got));
    if (!stop.empty() && out.find(stop, searched) != std::string::npos) break;
    if (end.at_short_read && static_cast<std::size_t>(got) < want) break;
  }
  error_number = 0;
  return out;
}

std::optional<std::string> ReadRegularFile(const fs::path& path, std::size_t max_bytes,
                                           ReadEnd end, int& error_number) {
  const UniqueFd fd(OpenRegularFileForReading(path, 0, error_number));
  if (!fd) return std::nullopt;
  return ReadLoop(fd.get(), max_bytes, end, error_number);
}

}  // namespace

std::optional<std::string> ReadTextFile(const fs::path& path, std::size_t max_bytes,
                                        int& error_number) {
  return ReadRegularFile(path, max_bytes, ReadEnd{}, error_number);
}

std::optional<std::string> ReadTextFile(const fs::path& path, std::size_t max_bytes) {
  int ignored = 0;
  return ReadTextFile(path, max_bytes, ignored);
}

std::optional<std::string> ReadTextFileUntil(const fs::path& path, std::size_t max_bytes,
                                             std::string_view stop) {
  int ignored = 0;
  return ReadRegularFile(path, max_bytes, ReadEnd{stop}, ignored);
}

std::optional<std::string> ReadSingleRecordFile(const fs::path& path, std::size_t max_bytes) {
  int ignored = 0;
  return ReadRegularFile(path, max_bytes, ReadEnd{{}, /*at_short_read=*/true}, ignored);
}

std::optional<std::string> ReadOpenedFile(const OpenedFile& file, std::size_t max_bytes,
                                          int& error_number) {
  return ReadLoop(file.fd.get(), max_bytes, ReadEnd{}, error_number);
}

std::optional<OpenedFile> OpenRegularFile(const fs::path& path, int& error_number) {
  UniqueFd fd(OpenRegularFileForReading(path, O_NOFOLLOW, error_number));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error_number = errno;
    return std::nullopt;
  }
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<OpenedFile> OpenRegularFile(const fs::path& path) {
  int ignored = 0;
  return OpenRegularFile(path, ignored);
}

bool MoveFileReplacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  fs::rename(from, to, ec);
  if (!ec) return true;
  std::error_code copy_ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) {
    ec = copy_ec;
    return false;
  }
  std::error_code remove_ec;
  fs::remove(from, remove_ec);
  ec.clear();
  return true;
}

std::string SystemErrorText(int error_number) {
  return std::system_category().message(error_number);
}

namespace {

int WriteAllAndSync(int fd, std::string_view content) {
  if (const int error = WriteAll(fd, content); error != 0) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Writes `content` into the new file `path`, removing it again on failure.
int WriteNewFile(const std::filesystem::path& path, std::string_view content, unsigned mode,
                 bool& created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  created = fd >= 0;
  if (fd < 0) return errno;
  // The mode must not depend on the umask.
  int error = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  if (error == 0) error = WriteAllAndSync(fd, content);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

}  // namespace

int WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int CreateFileExclusive(const std::filesystem::path& path, std::string_view content,
                        unsigned mode) {
  bool created = false;
  return WriteNewFile(path, content, mode, created);
}

namespace {

// The pid in a temporary name "<target>.<pid>.<n>.tmp", or 0 when `name`
// is not one of `target`'s temporary files.
pid_t TemporaryFileOwner(std::string_view name, std::string_view target) {
  if (name.size() <= target.size() + 1 || name.substr(0, target.size()) != target ||
      name[target.size()] != '.') {
    return 0;
  }
  std::string_view rest = name.substr(target.size() + 1);
  constexpr std::string_view kSuffix = ".tmp";
  if (rest.size() <= kSuffix.size() || rest.substr(rest.size() - kSuffix.size()) != kSuffix) {
    return 0;
  }
  rest.remove_suffix(kSuffix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view pid_text = rest.substr(0, dot);
  const std::string_view counter_text = rest.substr(dot + 1);
  const auto all_digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid_text) || !all_digits(counter_text)) return 0;
  const long long pid = std::stoll(std::string(pid_text));
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporary files of `path` left by writers that are gone (a
// crash or a kill between the create and the rename). A file whose pid is
// alive may belong to a write in progress and is left alone. Best effort:
// what cannot be listed or removed stays.
void RemoveStaleTemporaryFiles(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string target = path.filename().string();
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  DIR* listing = ::fdopendir(folder_fd);  // owns folder_fd from here
  if (listing == nullptr) {
    ::close(folder_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = TemporaryFileOwner(entry->d_name, target);
    if (owner == 0) continue;
    // EPERM means the process exists under another user: still alive.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat entry_stat {};
    if (::fstatat(folder_fd, entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(entry_stat.st_mode)) continue;
    ::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Makes a rename in `folder` durable: without it a power loss right after
// the rename can bring the old entry back.
int SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

int ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                          unsigned mode) {
  bool temporary_created = false;
  return ReplaceFileAtomically(path, content, mode, temporary_created);
}

int ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                          unsigned mode, bool& temporary_created) {
  temporary_created = false;
  RemoveStaleTemporaryFiles(path);
  // pid + a process-wide counter keeps concurrent writers (threads of this
  // process, or another process) on separate temporary files.
  static std::atomic<std::uint64_t> counter{0};
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on the one
  // expression "." + std::to_string(...) + ... as a possible overlap.
  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  suffix += '.';
  suffix += std::to_string(counter.fetch_add(1));
  suffix += ".tmp";
  std::filesystem::path temp = path;
  temp += suffix;
  if (const int error = WriteNewFile(temp, content, mode, temporary_created); error != 0) {
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  return SyncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

int RemoveMatchingFiles(const std::filesystem::path& folder, const char* pattern, uid_t euid) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return 0;
  struct stat folder_stat {};
  if (::fstat(folder_fd, &folder_stat) != 0 || (folder_stat.st_uid != 0 && folder_stat.st_uid != euid)) {
    ::close(folder_fd);
    return 0;
  }
  DIR* listing = ::fdopendir(folder_fd);  // owns folder_fd from here
  if (listing == nullptr) {
    ::close(folder_fd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (::fnmatch(pattern, entry->d_name, FNM_PERIOD) != 0) continue;
    struct stat entry_stat {};
    if (::fstatat(folder_fd, entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(entry_stat.st_mode) && !S_ISLNK(entry_stat.st_mode)) continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace kestrune::platform
