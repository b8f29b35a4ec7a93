/*
 * Plain POSIX and std::filesystem helpers: a bounded text-file read, a move that falls back to
 * copy-and-delete, and errno-to-text.
 */
#include "Core/platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrune::platform {
namespace fs = std::filesystem;

std::optional<std::string> ReadTextFile(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // On Linux a folder can be opened read-only, so folders are refused explicitly here.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  // Reading stops at max_bytes, so a longer file yields just its first max_bytes bytes, with no
  // sign that it was cut.
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof(buffer), max_bytes - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

bool MoveFileReplacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  fs::rename(from, to, ec);
  if (!ec) return true;
  // rename fails across file systems, among other cases. The copy then overwrites `to`, and a
  // failed remove of `from` is ignored: both files are left in place and the call still reports
  // success.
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

}  // namespace kestrune::platform
