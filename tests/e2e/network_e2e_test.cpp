// The analysis engine's network file in the running service: a first start
// begins fresh and the stop saves the network, the next start loads it, an
// older-layout file is migrated, a cut file is refused, and a file left in
// the legacy folder is taken over into the model folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/network_file.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
namespace V3 = Kestrune::CHE::V3;
using std::chrono::seconds;

constexpr const char* kNetworkFile = "neural_network.dat";
constexpr std::uintmax_t kFreshNetworkBytes = 79421;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A network file as a service writes it after some predictions.
std::string UsedNetworkFile() {
  V3::EvolvingNeuralNetwork network;
  for (int i = 0; i < 5; ++i) network.Predict(std::vector<double>(20, 0.1 * i));
  return network.SerializeImage();
}

// An older-layout file: sizes 20, 20 and 5, then every weight and bias.
std::string OlderNetworkFile() {
  std::string bytes;
  const auto append = [&bytes](const auto& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  for (std::uint64_t size : {20u, 20u, 5u}) append(size);
  for (int i = 0; i < 20 * 20 + 20 * 5 + 20 + 5; ++i) append(0.001 * (i % 17));
  return bytes;
}

V3::NetworkFileImage Parse(const std::string& bytes) {
  V3::NetworkFileImage image;
  std::string reason;
  EXPECT_EQ(V3::ParseNetworkFile(bytes, image, reason), V3::NetworkFileParse::kOk) << reason;
  return image;
}

// The saved file is a complete fresh-size network of the current layout.
V3::NetworkFileImage ExpectFreshSizeFile(const fs::path& path) {
  const std::string bytes = kestrune::testing::ReadFile(path);
  EXPECT_EQ(bytes.size(), kFreshNetworkBytes);
  EXPECT_EQ(V3::NetworkFileVersion(bytes), 2);
  V3::NetworkFileImage image = Parse(bytes);
  EXPECT_EQ(image.layers.size(), 3u);
  EXPECT_EQ(image.neurons.size(), 45u);
  EXPECT_EQ(image.synapses.size(), 500u);
  return image;
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// One start of the service on its own data root: runs until the engine
// has logged its second batch, answers /health meanwhile, and stops.
class NetworkRun {
 public:
  NetworkRun() : runner_(Options()) {}

  fs::path ModelFolder() const { return runner_.Product() / "che_ai"; }
  fs::path LegacyFolder() const { return runner_.Product() / "database"; }
  const ServiceRunner& runner() const { return runner_; }

  // Starts, completes the first-run setup, waits for the second batch and
  // stops; a step that does not come fails the test.
  void StartAndStop() {
    const pid_t pid = runner_.StartForeground();
    const int port = runner_.WaitForHttp(seconds(60));
    ASSERT_GT(port, 0) << runner_.ReadLog("service_main");
    ASSERT_EQ(FirstRun(port).status, 200);
    ASSERT_TRUE(runner_.WaitForLog("che_engine", "[CHE BATCH] ============ Batch #2 ============",
                                   seconds(90)))
        << runner_.ReadLog("che_engine");
    EXPECT_EQ(HttpRequest(port, "GET", "/health").value_or(HttpAnswer{}).status, 200);
    EXPECT_EQ(runner_.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
    EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(60)), 0);
    engine_log_ = runner_.ReadLog("che_engine");
    main_log_ = runner_.ReadLog("service_main");
  }

  void ExpectEngineLines(const std::vector<std::string>& lines) const {
    std::string missing;
    EXPECT_TRUE(LinesInOrder(engine_log_, lines, &missing)) << missing << "\n" << engine_log_;
  }
  void ExpectMainLines(const std::vector<std::string>& lines) const {
    std::string missing;
    EXPECT_TRUE(LinesInOrder(main_log_, lines, &missing)) << missing << "\n" << main_log_;
  }
  // The stop saved the network, and nothing but the file is in the folder.
  void ExpectSavedAtStop() const {
    ExpectEngineLines({"[SAVE_MANAGER] Emergency save initiated...",
                       "[SAVE_MANAGER] Emergency save completed successfully"});
    EXPECT_EQ(FolderEntries(ModelFolder()), std::vector<std::string>{kNetworkFile});
    EXPECT_TRUE(runner_.SanitizerReports().empty());
  }

 private:
  static ServiceRunnerOptions Options() {
    ServiceRunnerOptions options;
    options.extra_config = "LOG_LEVEL_SERVICE_MAIN=DEBUG\n";
    return options;
  }

  ServiceRunner runner_;
  std::string engine_log_;
  std::string main_log_;
};

TEST(NetworkE2eTest, AFirstStartSavesAFreshNetworkAtStopAndTheNextStartLoadsIt) {
  NetworkRun first;
  // A temporary file of a save that a killed process never finished.
  const fs::path stale =
      first.ModelFolder() / (std::string(kNetworkFile) + "." + std::to_string(testing::ReapedChildPid()) + ".0.tmp");
  WriteBytes(stale, "cut");
  first.StartAndStop();
  if (HasFatalFailure()) return;
  first.ExpectMainLines({"[EVOLUTION] No existing weights file found, starting fresh"});
  first.ExpectEngineLines({"[CHE] No saved neural network found - using fresh weights"});
  first.ExpectSavedAtStop();
  EXPECT_FALSE(fs::exists(stale));
  const fs::path saved = first.ModelFolder() / kNetworkFile;
  const V3::NetworkFileImage image = ExpectFreshSizeFile(saved);
  // The service predicted with it: every neuron has aged.
  for (const auto& entry : image.neurons) EXPECT_GT(entry.value->age, 0) << entry.value->id;

  NetworkRun second;
  WriteBytes(second.ModelFolder() / kNetworkFile, kestrune::testing::ReadFile(saved));
  second.StartAndStop();
  if (HasFatalFailure()) return;
  second.ExpectEngineLines({"[EVOLVING_NN] Loaded network from " +
                                (second.ModelFolder() / kNetworkFile).string(),
                            "[CHE] Neural network weights loaded from che_ai folder"});
  second.ExpectMainLines({"[EVOLUTION] Loaded existing v3 evolved network (version 2)"});
  second.ExpectSavedAtStop();
  const V3::NetworkFileImage again = ExpectFreshSizeFile(second.ModelFolder() / kNetworkFile);
  EXPECT_EQ(again.header.baselineNeurons, 45u);
  EXPECT_EQ(again.header.baselineSynapses, 500u);
  for (const auto& entry : again.neurons) {
    const V3::Neuron* before = image.neurons.Find(entry.value->id);
    ASSERT_NE(before, nullptr) << entry.value->id;
    EXPECT_GT(entry.value->age, before->age) << entry.value->id;
  }
}

TEST(NetworkE2eTest, AnOlderLayoutFileIsMigratedAndRewritten) {
  NetworkRun run;
  WriteBytes(run.ModelFolder() / kNetworkFile, OlderNetworkFile());
  ASSERT_EQ(fs::file_size(run.ModelFolder() / kNetworkFile), 4224u);
  run.StartAndStop();
  if (HasFatalFailure()) return;
  run.ExpectMainLines({"[EVOLUTION] Detected v2 neural network file, migrating to v3...",
                       "[MIGRATION] Starting CHE v2 ??? v3 evolution...",
                       "[MIGRATION] Migration complete!",
                       "[EVOLUTION] Successfully migrated v2 network to v3!"});
  run.ExpectSavedAtStop();
  ExpectFreshSizeFile(run.ModelFolder() / kNetworkFile);
}

TEST(NetworkE2eTest, ACutFileIsRefusedTheServiceRunsFreshAndTheStopWritesAWholeFile) {
  NetworkRun run;
  const fs::path file = run.ModelFolder() / kNetworkFile;
  WriteBytes(file, UsedNetworkFile().substr(0, 1000));
  run.StartAndStop();
  if (HasFatalFailure()) return;
  run.ExpectEngineLines({"[EVOLVING_NN] Damaged network file " + file.string() + ": ",
                         "[CHE] No saved neural network found - using fresh weights"});
  run.ExpectMainLines(
      {"[EVOLUTION] Existing v3 network file present but failed to load (version 2)"});
  run.ExpectSavedAtStop();
  ExpectFreshSizeFile(file);
}

TEST(NetworkE2eTest, AFileInTheLegacyFolderIsLoadedAndCopiedIntoTheModelFolder) {
  NetworkRun run;
  const std::string bytes = UsedNetworkFile();
  const fs::path legacy = run.LegacyFolder() / kNetworkFile;
  WriteBytes(legacy, bytes);
  run.StartAndStop();
  if (HasFatalFailure()) return;
  run.ExpectEngineLines({"[CHE] Neural network weights loaded from legacy "
                         "ProgramData\\database; migrating to che_ai"});
  run.ExpectSavedAtStop();
  ExpectFreshSizeFile(run.ModelFolder() / kNetworkFile);
  EXPECT_EQ(kestrune::testing::ReadFile(legacy), bytes);
}

}  // namespace
}  // namespace kestrune::e2e
