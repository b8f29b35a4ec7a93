#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Core/database/checkpoint_connection.h"
#include "Core/platform/base/clock.h"

enum class LogLevel : int;

namespace Kestrune::Database {

// Keeps the write-ahead log small while the write queue is idle. Each idle
// pass of the queue's worker measures "<database>-wal" and then does
// nothing, runs a regular checkpoint (RESTART, falling back to PASSIVE), or,
// when the log has grown past 512 KiB and no emergency ran in the last 2 s,
// an emergency sequence: PASSIVE, FULL, RESTART and TRUNCATE in turn with
// 500 ms pauses and a raised busy time-out, which is left at 5000 ms after.
// Independently of the size, a regular checkpoint runs whenever more than
// 500 ms have passed since the last one.
//
// Threading: used by the write queue's worker thread only. RunIdleStep is
// entered with the queue's mutex held and releases it for the whole
// checkpoint section, so producers keep queueing meanwhile.
class WalCheckpointPolicy {
 public:
  using SteadyTime = kestrune::platform::Clock::SteadyTime;

  WalCheckpointPolicy(CheckpointConnection& connection, const kestrune::platform::Clock& clock);

  WalCheckpointPolicy(const WalCheckpointPolicy&) = delete;
  WalCheckpointPolicy& operator=(const WalCheckpointPolicy&) = delete;

  // A worker begins: the last checkpoint is `now`, the last emergency a
  // minute before, so the first emergency is never held back.
  void Reset(SteadyTime now);

  // One idle pass at the pass's time `now`. `lock` holds the queue's mutex;
  // it is released during the checkpoint section and held again on return.
  void RunIdleStep(std::unique_lock<std::mutex>& lock, SteadyTime now);

 private:
  struct Measurement {
    bool should_checkpoint = false;
    bool force = false;
    std::uint64_t wal_bytes = 0;
  };

  Measurement Measure(SteadyTime now);
  void RunEmergencySequence(SteadyTime now, std::uint64_t before_bytes);
  void RunRegularSequence(std::uint64_t before_bytes);
  // The size of the current "-wal" file; nothing without a path or a file.
  std::optional<std::uint64_t> CurrentWalSize() const;
  // Whether the database category writes `level`.
  static bool Logs(LogLevel level);
  void Log(LogLevel level, const std::string& text) const;

  CheckpointConnection& connection_;
  const kestrune::platform::Clock& clock_;

  SteadyTime last_checkpoint_{};
  SteadyTime last_emergency_{};
  bool checkpoint_in_progress_ = false;
  std::int32_t emergency_not_shrinking_count_ = 0;
  std::int32_t regular_stable_count_ = 0;
};

}  // namespace Kestrune::Database
