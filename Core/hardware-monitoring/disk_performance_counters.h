#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/hardware-monitoring/disk_info.h"
#include "Core/platform/storage/block_device.h"
#include "Core/platform/base/clock.h"

namespace kestrune::hardware {

// The figures of one volume's I/O counters the sampler reads, in the units
// the rates are computed from: bytes, 100-ns ticks and operation counts.
struct DiskPerformance {
  std::int64_t bytes_read = 0;
  std::int64_t bytes_written = 0;
  std::int64_t read_time = 0;   // 100 ns
  std::int64_t write_time = 0;  // 100 ns
  std::int64_t idle_time = 0;   // 100 ns
  std::uint32_t read_count = 0;
  std::uint32_t write_count = 0;
  std::uint32_t queue_depth = 0;
};

// The previous I/O sample of one volume, from which the next sample's rates
// are computed.
struct VolumePerformanceSample {
  DiskPerformance counters;
  platform::Clock::SteadyTime sampled_at{};
  bool valid = false;  // a previous sample exists
};

// The counters of a Linux block stat, read at `read_at_ms` on the steady
// clock: sectors x 512 for bytes, ticks (ms) x 10,000 for times, the low
// 32 bits of the operation counts, requests in flight as the queue depth,
// and the time without I/O since the clock's epoch as the idle time, so
// that idle and active time add up to the elapsed time between samples.
DiskPerformance DiskPerformanceFromStat(const platform::BlockStat& stat, std::int64_t read_at_ms);

// Writes the rates between `previous` and `now` into `record` (speeds,
// operations per second, queue length, active time, latencies and the
// average response time). Nothing changes unless `previous` is valid and
// at least a whole millisecond passed.
void ApplyPerformanceDelta(const VolumePerformanceSample& previous, const DiskPerformance& now,
                           platform::Clock::SteadyTime now_at, DiskInfo& record);

// Samples a volume's counters into `record` through the process-wide
// storage state. True when a sample was taken.
//
// Threading: any thread; the previous-sample table has a lock of its own.
bool SampleVolumePerformance(std::string_view drive, DiskInfo& record);

// Linux block statistics are always on, so there is nothing to switch:
// writes nothing and returns true.
bool EnsureDiskPerformanceCounters();

// Forgets every previous sample, so that the next sample of each volume
// only sets a new baseline. Takes only the table's own small lock, never
// the lock a storage build holds, so it returns at once during a build.
//
// Threading: callable from any thread.
void ResetDiskPerformanceBaselines();

// Removes leftover "Kestrune_bench_*.tmp" files (regular files and links,
// never a link's target) from "<mount>/Kestrune" of every volume, when
// that folder is a real directory owned by root or the service's user.
void CleanupBenchmarkTempFiles();

}  // namespace kestrune::hardware
