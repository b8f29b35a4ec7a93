/*
 * Runs scoring, saving, status queries and training start and stop on several threads at once
 * against one LSTMNetwork, using the tiny config, real threads and an auto-advancing fake clock.
 * It checks three things. Scores stay within 0 to 100. A stop freezes the batch count even if
 * later samples try to start a run. Every file a save reported as written loads into a freshly
 * initialized network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/lstm_network.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/che/lstm_test_config.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

StateMetrics Sample(int i) {
  StateMetrics m;
  // CPU swings between 10 and 70 percent, so successive samples differ.
  m.cpu_usage = 40.0 + 30.0 * std::sin(0.07 * i);
  m.memory_usage = 60.0;
  return m;
}

LSTMThreadLauncher PlainThreads() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

TEST(LstmNetworkRaceTest, ScoringTrainingSavingAndStoppingAtOnce) {
  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  kestrune::testing::TempDir dir;
  LSTMNetwork network(clock, SequentialSeedSource(3), PlainThreads());
  network.Initialize(testing::TinyLstmConfig());
  // So that the run gets on with it on a busy machine.
  network.KeepNormalPriorityForTest();
  for (int i = 0; i < 300; ++i) network.AddSample(Sample(i));

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        const double score = network.GetAnomalyScore(Sample(i + 1000 * t));
        EXPECT_GE(score, 0.0);
        EXPECT_LE(score, 100.0);
      }
    });
  }
  std::atomic<int> saves{0};
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      // Saves rotate over four names, so a save may overwrite a file written moments earlier while
      // training is under way.
      if (network.SaveModel((dir / ("model-" + std::to_string(i % 4) + ".dat")).string())) ++saves;
      (void)network.HasTrainedModel();
      (void)network.GetBatchesProcessed();
    }
  });

  network.StartTraining();
  ASSERT_TRUE(testing::Eventually([&] { return network.GetBatchesProcessed() > 0; },
                                  std::chrono::seconds(120)));
  // A second start while the first run is active launches no extra run.
  network.StartTraining();
  network.StopTraining();
  // Read right after the stop. Any run that scoring starts later must leave this count unchanged.
  const std::int32_t batches_at_stop = network.GetBatchesProcessed();
  ASSERT_TRUE(testing::Eventually([&] { return saves.load() > 0; }, std::chrono::seconds(60)));
  done = true;
  for (auto& thread : threads) thread.join();
  // Until they were joined, the scoring threads may have started a run at
  // a 1100th sample; the stop holds, so such a run ends at its first check,
  // without training.
  EXPECT_TRUE(testing::Eventually([&] { return !network.IsTraining(); },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(network.GetBatchesProcessed(), batches_at_stop);

  // A separately seeded reader must accept every file that exists, which a file saved only in part
  // would fail.
  LSTMNetwork reader(clock, SequentialSeedSource(4), PlainThreads());
  reader.Initialize(testing::TinyLstmConfig());
  for (int i = 0; i < 4; ++i) {
    const auto file = dir / ("model-" + std::to_string(i) + ".dat");
    if (std::filesystem::exists(file)) {
      EXPECT_TRUE(reader.LoadModel(file.string())) << file;
    }
  }
}

}  // namespace
}  // namespace Kestrune::CHE
