// The growable network under its three kinds of thread at once: the worker
// predicting and training while it grows and prunes, the save thread
// writing the file, and status readers. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/network_file.h"
#include "Core/platform/base/file_system.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE::V3 {
namespace {

TEST(NetworkRaceTest, TrainingSavingAndReadingAtOnce) {
  kestrune::testing::FakeClock clock;
  kestrune::testing::TempDir folder;
  const std::string path = (folder / "neural_network.dat").string();
  EvolvingNeuralNetwork network(clock);
  for (int i = 0; i < 1001; ++i) network.Predict({});
  ASSERT_TRUE(network.growthActive.load());

  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::atomic<int> bad_files{0};
  std::atomic<double> observed{0.0};
  std::thread saver([&] {
    while (!done.load()) {
      if (network.SaveToFile(path)) {
        ++saves;
        const auto bytes = kestrune::platform::ReadTextFile(path, kMaxNetworkFileBytes + 1);
        NetworkFileImage image;
        std::string reason;
        if (!bytes || ParseNetworkFile(*bytes, image, reason) != NetworkFileParse::kOk) {
          ++bad_files;
        }
      }
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      observed = observed.load() + network.samplesSinceGrowth.load() +
                 network.cumulativeError.load();
      network.PrintEvolutionStats();
    }
  });

  const std::vector<double> input(20, 0.5);
  const std::vector<double> far(5, 10.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int steps = 0;
  while (steps < 400 || (saves.load() < 5 && std::chrono::steady_clock::now() < deadline)) {
    network.Predict(input);
    network.Train(input, far, 0.01);
    clock.Advance(std::chrono::milliseconds(600));
    ++steps;
  }
  done = true;
  saver.join();
  reader.join();

  EXPECT_GT(network.growthEvents.load(), 0u);
  EXPECT_GT(network.neurons.size(), 45u);
  EXPECT_GT(saves.load(), 0);
  EXPECT_EQ(bad_files.load(), 0);
  // The last file parses and its counts match its records (the parser
  // checks each count against the records it reads).
  ASSERT_TRUE(network.SaveToFile(path));
  const auto bytes = kestrune::platform::ReadTextFile(path, kMaxNetworkFileBytes + 1);
  ASSERT_TRUE(bytes);
  NetworkFileImage image;
  std::string reason;
  ASSERT_EQ(ParseNetworkFile(*bytes, image, reason), NetworkFileParse::kOk) << reason;
  EXPECT_EQ(image.neurons.size(), network.neurons.size());
  EXPECT_EQ(image.synapses.size(), network.synapses.size());
}

}  // namespace
}  // namespace Kestrune::CHE::V3
