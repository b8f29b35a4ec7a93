/*
 * Provides the async-signal-safe building blocks of the crash path. It has descriptor writes and
 * file copies that retry on EINTR, and folder and file creation with owner-only permissions.
 * CrashText is a fixed-capacity buffer that formats text and numbers without allocating. Every
 * call that touches errno restores it through ErrnoGuard, so a handler leaves the interrupted
 * code's errno as it found it.
 */
#include "Core/platform/crash/crash_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace kestrune::platform {
namespace {

// Keeps the interrupted code's errno intact across a handler's calls.
class ErrnoGuard {
 public:
  ErrnoGuard() noexcept : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }

 private:
  int saved_;
};

// The size of the path copy, including its terminator; longer paths are rejected.
constexpr std::size_t kPathMax = 4096;

}  // namespace

bool WriteFully(int fd, const char* data, std::size_t size) noexcept {
  ErrnoGuard guard;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that stores nothing is treated as failure, since retrying it could loop forever.
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool CreateFolderChain(const char* path) noexcept {
  ErrnoGuard guard;
  if (path == nullptr || path[0] != '/') return false;
  char buffer[kPathMax];
  const std::size_t length = ::strnlen(path, kPathMax);
  // A length equal to kPathMax means no terminator was found within the limit.
  if (length == 0 || length >= kPathMax) return false;
  std::memcpy(buffer, path, length + 1);
  // The walk runs up to the terminator, so every prefix ending at a '/' and then the full path are
  // created in turn: "/a/b" makes "/a", then "/a/b".
  for (std::size_t i = 1; i <= length; ++i) {
    if (buffer[i] != '/' && buffer[i] != '\0') continue;
    const char saved = buffer[i];
    buffer[i] = '\0';
    // An existing entry is accepted here; the final stat checks that the last component really is
    // a folder.
    if (::mkdir(buffer, 0700) != 0 && errno != EEXIST) return false;
    buffer[i] = saved;
  }
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenCrashFile(const char* path, bool exclusive) noexcept {
  ErrnoGuard guard;
  // O_NOFOLLOW refuses a symbolic link as the last component. In exclusive mode an existing file
  // makes the open fail; otherwise the file is truncated.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(path, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenForAppend(const char* path) noexcept {
  ErrnoGuard guard;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool CopyFileToFd(const char* path, int fd) noexcept {
  ErrnoGuard guard;
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    // An interrupted read is retried; end of file or any other error ends the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!WriteFully(fd, buffer, static_cast<std::size_t>(n))) break;
  }
  ::close(in);
  return true;
}

int CurrentThreadId() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

void SleepForever() noexcept {
  while (true) {
    // Sleeps an hour at a time in a loop, since a signal can end nanosleep early.
    struct timespec ts{3600, 0};
    ::nanosleep(&ts, nullptr);
  }
}

void CrashText::Clear() noexcept {
  size_ = 0;
  buffer_[0] = '\0';
}

CrashText& CrashText::Append(std::string_view text) noexcept {
  // Text beyond kCapacity is dropped, so a full buffer gives a cut-off line rather than a failure.
  const std::size_t room = kCapacity - size_;
  const std::size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buffer_ + size_, text.data(), n);
  size_ += n;
  buffer_[size_] = '\0';
  return *this;
}

CrashText& CrashText::Append(char c) noexcept { return Append(std::string_view(&c, 1)); }

CrashText& CrashText::AppendHexLower(std::uint64_t value) noexcept {
  char digits[16];
  int n = 0;
  do {
    // Digits come out least significant first and are appended in reverse: 0x1f gives 'f', '1',
    // then "1f".
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) Append(digits[--n]);
  return *this;
}

CrashText& CrashText::AppendHexUpper(std::uint64_t value, int digits) noexcept {
  // Always prints exactly `digits` nibbles from the top down. With 16 a small value gets leading
  // zeros, and bits above digits·4 are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    Append("0123456789ABCDEF"[(value >> shift) & 0xf]);
  }
  return *this;
}

CrashText& CrashText::AppendDecimal(std::uint64_t value) noexcept { return AppendPadded(value, 1); }

CrashText& CrashText::AppendPadded(std::uint64_t value, int width) noexcept {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Leading zeros fill up to `width`: value 5 with width 3 gives "005". A width at or below the
  // digit count adds nothing.
  for (int pad = width - n; pad > 0; --pad) Append('0');
  while (n > 0) Append(digits[--n]);
  return *this;
}

}  // namespace kestrune::platform
