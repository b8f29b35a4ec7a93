/*
 * Writes a timestamped crash record to the crash log file with one append, echoes it to standard
 * error, and falls back to a shorter standard-error line if anything inside throws.
 */
#include "Bridge/browser/grpc-server/log_crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/file_system.h"

namespace kestrune::service {
namespace {

constexpr mode_t kCrashLogMode = 0640;

}  // namespace

void LogCrash(const std::string& message, const std::exception* exception) noexcept {
  try {
    const auto now = platform::SystemClock().WallNow();
    const std::tm local = platform::ToLocalTime(std::chrono::system_clock::to_time_t(now));
    char stamp[32];
    // "YYYY-MM-DD HH:MM:SS" is 19 characters plus the terminator, which fits the 32-byte buffer.
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    std::string detail = message;
    if (exception != nullptr) {
      detail += " - Exception: ";
      detail += exception->what();
    }

    // O_APPEND places each write at the current end even when there are concurrent writers.
    // O_CLOEXEC keeps the descriptor out of child processes. The mode applies only when the file
    // is created.
    const int fd = ::open(kCrashLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kCrashLogMode);
    if (fd >= 0) {
      std::string line = "[";
      line.append(stamp).append("] ").append(detail).append("\n");
      platform::WriteAll(fd, line);
      ::close(fd);
    }
    std::cerr << "[CRASH] " << detail << std::endl;
  } catch (...) {
    // Nested because writing to std::cerr can itself throw when its exception mask is set, and the
    // function is noexcept.
    try {
      std::cerr << "[FATAL] Failed to log crash info: " << message << std::endl;
    } catch (...) {
    }
  }
}

}  // namespace kestrune::service
