#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::platform {

// File and text helpers for crash handlers. Every function here is
// async-signal-safe: only system calls, no allocation, no locks, and the
// caller's errno is preserved.

// Writes all of `data` to `fd`, retrying after EINTR and partial writes.
bool WriteFully(int fd, const char* data, std::size_t size) noexcept;
inline bool WriteFully(int fd, std::string_view text) noexcept {
  return WriteFully(fd, text.data(), text.size());
}

// Creates every missing level of the absolute folder `path` (mode 0700 for
// new levels). Returns whether the folder exists afterwards.
bool CreateFolderChain(const char* path) noexcept;

// Opens `path` for writing, mode 0600, close-on-exec, never following a
// symlink: `exclusive` fails when the file exists (O_EXCL), otherwise an
// existing file is emptied. Returns the descriptor or -1.
int OpenCrashFile(const char* path, bool exclusive) noexcept;

// Opens `path` for appending (created 0600 when missing). Returns the
// descriptor or -1.
int OpenForAppend(const char* path) noexcept;

// Copies everything that can be read from `path` to `fd`. Returns whether
// the file could be opened.
bool CopyFileToFd(const char* path, int fd) noexcept;

// This thread's kernel id.
int CurrentThreadId() noexcept;

// A sleep that never returns, for a thread that must stay out of the way
// while another thread reports a crash and ends the process.
[[noreturn]] void SleepForever() noexcept;

// A bounded text in a fixed buffer, for building crash reports without
// allocating. Appends that do not fit are cut; the text stays
// NUL-terminated.
class CrashText {
 public:
  static constexpr std::size_t kCapacity = 16 * 1024;

  void Clear() noexcept;
  CrashText& Append(std::string_view text) noexcept;
  CrashText& Append(char c) noexcept;
  // Lower-case hexadecimal without leading zeros ("0" for zero).
  CrashText& AppendHexLower(std::uint64_t value) noexcept;
  // Upper-case hexadecimal, exactly `digits` digits with leading zeros.
  CrashText& AppendHexUpper(std::uint64_t value, int digits) noexcept;
  CrashText& AppendDecimal(std::uint64_t value) noexcept;
  // Decimal with leading zeros to `width` digits.
  CrashText& AppendPadded(std::uint64_t value, int width) noexcept;

  const char* c_str() const noexcept { return buffer_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {buffer_, size_}; }

 private:
  char buffer_[kCapacity + 1] = {};
  std::size_t size_ = 0;
};

}  // namespace kestrune::platform
