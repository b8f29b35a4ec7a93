/*
 * Stresses the exporter's opportunistic statistics while they change. A reader thread polls them
 * and also requests flushes, while the test thread advances the fake clock and records samples
 * that carry those flushes out. The reader counts every reading in which sent_today or last_ms
 * went down, which would show an out-of-order or torn view. The settings are a 60 s minimum
 * interval and a cap of 100 per day, so each of the twelve 60-second steps allows one flush.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Core/che/cloud_exporter.h"
#include "tests/Core/che/cloud_exporter_bench.h"

namespace Kestrune::CHE {
namespace {

// The engine's statistics read the opportunistic figures from request
// threads while the worker flushes and updates them.
TEST(CloudExporterRaceTest, OpportunisticStatsReadDuringFlushes) {
  constexpr int kFlushes = 12;
  testing::ExporterBench bench(testing::kMarchFifthTenUtc,
                               "OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S=60\n"
                               "OPPORTUNISTIC_EXPORT_MAX_PER_DAY=100\n");
  bench.Sample();  // start-up flush

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> backwards{0};
  std::thread reader([&] {
    OpportunisticStats previous;
    while (!done.load()) {
      const OpportunisticStats now = bench.exporter->GetOpportunisticStats();
      // Both figures only grow during the run, so any drop counts as a fault the final check
      // catches.
      if (now.sent_today < previous.sent_today || now.last_ms < previous.last_ms) ++backwards;
      previous = now;
      // Asking from another thread is allowed too; the worker asks anyway.
      bench.exporter->RequestOpportunisticFlush();
      ++reads;
    }
  });

  std::int64_t last_flush_ms = 0;
  for (int i = 0; i < kFlushes; ++i) {
    bench.clock.Advance(std::chrono::seconds(60));
    bench.exporter->RequestOpportunisticFlush();
    bench.Sample();
    last_flush_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        bench.clock.WallNow().time_since_epoch())
                        .count();
  }
  while (reads.load() < 100) std::this_thread::yield();
  // Set only after at least 100 reads, so the reader has overlapped the flushes before it stops.
  done = true;
  reader.join();

  EXPECT_EQ(backwards.load(), 0);
  const OpportunisticStats stats = bench.exporter->GetOpportunisticStats();
  // Twelve flushes and the time of the last one; the extra rollup in the count below is the
  // start-up flush.
  EXPECT_EQ(stats.sent_today, kFlushes);
  EXPECT_EQ(stats.last_ms, last_flush_ms);
  EXPECT_EQ(bench.Rollups().size(), static_cast<std::size_t>(kFlushes + 1));
}

}  // namespace
}  // namespace Kestrune::CHE
