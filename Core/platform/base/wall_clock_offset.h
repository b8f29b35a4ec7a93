#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/environment.h"

namespace kestrune::platform {

// A shift of the wall clock for end-to-end tests whose behaviour waits for
// many minutes of wall time (holds, expiries). When the environment names a
// file in KESTRUNE_TEST_WALL_CLOCK_OFFSET_FILE, SystemClock()'s wall time is
// the real time plus the signed whole number of seconds in that file, which
// the test rewrites while the service runs. Steady time is never shifted, so
// waits and intervals keep their real length. Production never sets the
// variable.
//
// The file is read at construction and again when a read is asked for at
// least 200 ms of steady time after the last one. Its text is one whole
// number with an optional sign, blanks and line ends around it, of at most
// 100 years in seconds; a file that cannot be read or holds anything else
// keeps the last value, which starts at 0.
//
// Threading: safe from any thread. The offset and the time of the next read
// are atomics: of the threads that find a read due, one reads the file and
// the others go on with the last value.
class WallClockOffset {
 public:
  static constexpr const char* kVariable = "KESTRUNE_TEST_WALL_CLOCK_OFFSET_FILE";
  static constexpr std::chrono::milliseconds kRereadInterval{200};

  // Reads the variable of `env` once; `steady` times the reads of the file.
  WallClockOffset(const Environment& env, const Clock& steady);

  WallClockOffset(const WallClockOffset&) = delete;
  WallClockOffset& operator=(const WallClockOffset&) = delete;

  // The file the variable names; nothing when it is unset or empty.
  const std::optional<std::filesystem::path>& File() const { return file_; }

  // The offset now (0 without a file), read again from the file when due.
  std::chrono::seconds Current() const;

  // `real` shifted by Current().
  Clock::WallTime Apply(Clock::WallTime real) const { return real + Current(); }

 private:
  // Reads the file into offset_seconds_ when it holds a valid number.
  void Read() const;

  const Clock& steady_;
  std::optional<std::filesystem::path> file_;
  mutable std::atomic<std::int64_t> offset_seconds_{0};
  // Steady nanoseconds from which the next call reads the file again.
  mutable std::atomic<std::int64_t> next_read_ns_{0};
};

}  // namespace kestrune::platform
