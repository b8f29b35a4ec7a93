/*
 * Turns Linux block statistics into rate figures. DiskPerformanceFromStat converts one stat into
 * bytes, 100-ns ticks and counts. ApplyPerformanceDelta subtracts a volume's previous sample from
 * it to get per-second rates, latencies and busy time. The remaining free functions forward to the
 * process-wide storage state, which holds the previous samples.
 */
#include "Core/hardware-monitoring/disk_performance_counters.h"

#include <algorithm>
#include <chrono>

#include "Core/hardware-monitoring/storage_state.h"

namespace kestrune::hardware {
namespace {

constexpr std::int64_t kSectorBytes = 512;
constexpr std::int64_t kTicksPerMs = 10000;  // 100-ns ticks
constexpr double kMebibyte = 1048576.0;

}  // namespace

DiskPerformance DiskPerformanceFromStat(const platform::BlockStat& stat, std::int64_t read_at_ms) {
  DiskPerformance counters;
  // Example: 2,048 sectors give 1,048,576 bytes, and 15 ms of read ticks give 150,000 ticks.
  counters.bytes_read = static_cast<std::int64_t>(stat.read_sectors) * kSectorBytes;
  counters.bytes_written = static_cast<std::int64_t>(stat.write_sectors) * kSectorBytes;
  counters.read_time = static_cast<std::int64_t>(stat.read_ticks_ms) * kTicksPerMs;
  counters.write_time = static_cast<std::int64_t>(stat.write_ticks_ms) * kTicksPerMs;
  counters.read_count = static_cast<std::uint32_t>(stat.read_ios);
  counters.write_count = static_cast<std::uint32_t>(stat.write_ios);
  counters.queue_depth = static_cast<std::uint32_t>(stat.in_flight);
  // For samples 1,000 ms apart with io_ticks rising by 250 ms, idle grows by 750 ms, which is
  // 7,500,000 ticks.
  counters.idle_time = (read_at_ms - static_cast<std::int64_t>(stat.io_ticks_ms)) * kTicksPerMs;
  return counters;
}

void ApplyPerformanceDelta(const VolumePerformanceSample& previous, const DiskPerformance& now,
                           platform::Clock::SteadyTime now_at, DiskInfo& record) {
  if (!previous.valid) return;
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_at - previous.sampled_at).count();
  if (elapsed_ms <= 0) return;
  const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
  const DiskPerformance& before = previous.counters;

  const std::int64_t read_bytes = now.bytes_read - before.bytes_read;
  const std::int64_t written_bytes = now.bytes_written - before.bytes_written;
  // A counter that went backwards gives 0, not a negative speed; 104,857,600 bytes over 2 s give
  // 50 MiB/s.
  record.read_speed_mbps = read_bytes > 0 ? static_cast<double>(read_bytes) / kMebibyte / seconds : 0.0;
  record.write_speed_mbps = written_bytes > 0 ? static_cast<double>(written_bytes) / kMebibyte / seconds : 0.0;

  // Operation counts wrap at 32 bits.
  const std::uint32_t reads = now.read_count - before.read_count;
  const std::uint32_t writes = now.write_count - before.write_count;
  // The unsigned subtraction above spans a wrap: going from 4,294,967,290 to 5 counts 11
  // operations. The per-second value is truncated.
  record.read_iops = reads != 0 ? static_cast<std::uint32_t>(reads / seconds) : 0;
  record.write_iops = writes != 0 ? static_cast<std::uint32_t>(writes / seconds) : 0;
  record.queue_length = now.queue_depth;

  const std::int64_t idle = now.idle_time - before.idle_time;
  // A negative idle delta, as after a counter reset, leaves the previous active-time figure.
  // Example: 7,500,000 idle ticks in a 1,000 ms window of 10,000,000 ticks give 25%.
  if (idle >= 0) {
    const double window = static_cast<double>(elapsed_ms) * kTicksPerMs;
    record.active_time_percent = std::clamp(100.0 - static_cast<double>(idle) / window * 100.0, 0.0, 100.0);
  }

  const std::int64_t read_time = now.read_time - before.read_time;
  const std::int64_t write_time = now.write_time - before.write_time;
  // Example: 300,000 read ticks over 10 reads give 3 ms per read.
  record.read_latency_ms = reads != 0 ? static_cast<double>(read_time) / reads / kTicksPerMs : 0.0;
  record.write_latency_ms = writes != 0 ? static_cast<double>(write_time) / writes / kTicksPerMs : 0.0;
  const std::uint64_t operations = static_cast<std::uint64_t>(reads) + writes;
  // Negative time deltas count as 0 here, and the sum is divided by the reads and writes together.
  record.average_response_time_ms =
      operations != 0 ? static_cast<double>(std::max<std::int64_t>(read_time, 0) + std::max<std::int64_t>(write_time, 0)) /
                            kTicksPerMs / static_cast<double>(operations)
                      : 0.0;
}

// Always uses the process-wide state, never one named in an Impl's options.
bool SampleVolumePerformance(std::string_view drive, DiskInfo& record) {
  return StorageState::Instance().SampleVolumePerformance(drive, record);
}

bool EnsureDiskPerformanceCounters() { return true; }

void ResetDiskPerformanceBaselines() { StorageState::Instance().ResetBaselines(); }

void CleanupBenchmarkTempFiles() { StorageState::Instance().CleanupBenchmarkTempFiles(); }

}  // namespace kestrune::hardware
