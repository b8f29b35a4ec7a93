// The analysis engine's LSTM detector and behaviour signatures in the
// running service: a model file of the engine's configuration is loaded,
// scores the live samples and is written back at the stop with the same
// weights, the signatures are saved and loaded again at the next start, and
// a file of another configuration is refused and left as it was. (A short
// run without a file writes none: the engine's fresh-root run checks it.)
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/lstm_network.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
namespace CHE = Kestrune::CHE;
using std::chrono::seconds;

constexpr const char* kModelFile = "lstm_model.dat";
constexpr std::uintmax_t kEngineModelBytes = 763'876;
// The configuration block and the error statistics precede the weights.
constexpr std::size_t kHeaderBytes = 76;

// A model file written by a detector of `config` with seeded weights.
std::string ModelFile(const CHE::LSTMConfig& config) {
  kestrune::testing::TempDir folder("kestrune-lstm-e2e");
  CHE::LSTMNetwork network(kestrune::platform::SystemClock(), CHE::SequentialSeedSource(7));
  network.Initialize(config);
  const fs::path path = folder.path() / kModelFile;
  EXPECT_TRUE(network.SaveModel(path.string()));
  return kestrune::testing::ReadFile(path);
}

// The model file of the engine's configuration that the service is given:
// the one the offline evaluation tool trains on one generated day of a
// single series and saves, as the service itself would.
std::string EngineModelFile() {
  using kestrune::testing::ProgramResult;
  using kestrune::testing::RunProgram;
  kestrune::testing::TempDir folder("kestrune-lstm-e2e");
  const fs::path tool = kestrune::testing::BinaryDir() / "bin" / "kestrune-nab-eval";
  const std::map<std::string, std::optional<std::string>> environment = {
      {"ProgramData", (folder.path() / "programdata").string()}};
  const fs::path full = folder.path() / "full";
  const ProgramResult generated =
      RunProgram(tool, {"generate", full.string(), "--seed", "1", "--days", "1"}, environment);
  EXPECT_EQ(generated.exit_code, 0) << generated.output;

  // One series keeps the run short.
  const std::string series = "synthetic/spike_2_memory_percent.csv";
  const std::optional<Json::Value> windows =
      ParseJson(kestrune::testing::ReadFile(full / "combined_windows.json"));
  if (!windows || !windows->isMember(series)) {
    ADD_FAILURE() << "the generated set has no " << series;
    return {};
  }
  const fs::path set = folder.path() / "set";
  fs::create_directories(set / "data" / "synthetic");
  fs::copy_file(full / "data" / series, set / "data" / series);
  Json::Value subset(Json::objectValue);
  subset[series] = (*windows)[series];
  std::ofstream(set / "combined_windows.json") << Json::writeString(Json::StreamWriterBuilder(), subset);

  const fs::path models = folder.path() / "models";
  const ProgramResult run = RunProgram(
      tool, {"run", set.string(), "--seed", "1", "--models", models.string()}, environment);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return kestrune::testing::ReadFile(models / "synthetic" /
                                     "spike_2_memory_percent.lstm_model.dat");
}

// A whole number of the document of "/api/che/statistics", or -1.
std::int64_t StatisticsCount(const Json::Value& statistics, const char* key) {
  return statistics[key].isIntegral() ? statistics[key].asInt64() : -1;
}

// Starts and stops of the service on one data root with `bytes` (when
// given) as its LSTM model file.
class LstmRun {
 public:
  LstmRun() = default;
  explicit LstmRun(const std::string& bytes) : LstmRun() {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << bytes;
  }

  fs::path File() const { return runner_.Product() / "che_ai" / kModelFile; }
  fs::path Database() const { return runner_.Product() / "database" / "kestrune.db"; }
  const ServiceRunner& runner() const { return runner_; }

  // Starts the service and, on its first start, sends the first-run form.
  // The HTTP port; a step that does not come fails the test.
  int Start() {
    pid_ = runner_.StartForeground();
    const int port = runner_.WaitForHttp(seconds(60));
    EXPECT_GT(port, 0) << runner_.ReadLog("service_main");
    if (port <= 0 || identity_recorded_) return port;
    const HttpAnswer first_run = FirstRun(port);
    EXPECT_EQ(first_run.status, 200)
        << first_run.body << "\n" << runner_.ReadLog("http_server") << runner_.ReadLog("database");
    identity_recorded_ = first_run.status == 200;
    return identity_recorded_ ? port : 0;
  }

  // Waits for the engine's second batch.
  bool WaitForSecondBatch() const {
    const bool seen = runner_.WaitForLog(
        "che_engine", "[CHE BATCH] ============ Batch #2 ============", seconds(90));
    EXPECT_TRUE(seen) << runner_.ReadLog("che_engine");
    return seen;
  }

  // Stops through the service manager and waits for the exit.
  void Stop() {
    EXPECT_EQ(runner_.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
    EXPECT_EQ(ServiceRunner::WaitForExit(pid_, seconds(60)), 0);
    EXPECT_TRUE(runner_.SanitizerReports().empty());
  }

  // Start, second batch, stop.
  void StartAndStop() {
    if (Start() > 0) WaitForSecondBatch();
    Stop();
  }

  void ExpectEngineLines(const std::vector<std::string>& lines) const {
    const std::string log = runner_.ReadLog("che_engine");
    std::string missing;
    EXPECT_TRUE(LinesInOrder(log, lines, &missing)) << missing << "\n" << log;
  }

 private:
  ServiceRunner runner_;
  pid_t pid_ = 0;
  bool identity_recorded_ = false;
};

TEST(LstmE2eTest, AModelOfTheEnginesConfigurationIsLoadedUsedAndSavedBackAtTheStop) {
  const std::string bytes = EngineModelFile();
  ASSERT_EQ(bytes.size(), kEngineModelBytes);
  LstmRun run(bytes);
  const int port = run.Start();
  if (port > 0) {
    // Within 30 s of the first-run form, the loaded detector has scored live
    // samples and a process the engine was handed has a signature.
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    EXPECT_TRUE(run.runner().WaitForLog("che_engine", "[CHE] LSTM model loaded from che_ai folder",
                                        seconds(30)));
    Json::Value statistics;
    bool counted = false;
    while (!counted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const auto answer = HttpRequest(port, "GET", "/api/che/statistics");
      if (!answer || answer->status != 200) continue;
      statistics = ParseJson(answer->body).value_or(Json::Value());
      counted = StatisticsCount(statistics, "lstmProcessedSamples") >= 1 &&
                StatisticsCount(statistics, "totalBehavioralSignatures") >= 1;
    }
    EXPECT_TRUE(counted) << statistics.toStyledString();
  }
  run.Stop();
  if (port <= 0) return;
  run.ExpectEngineLines({"[CHE] LSTM network initialized with config",
                         "[CHE] LSTM model loaded from che_ai folder",
                         "[SAVE_MANAGER] LSTM model saved: 763876 bytes"});

  // Nothing trained in so short a run: the weights are the loaded ones (the
  // error statistics in the header move with every scored sample), and the
  // file loads.
  const std::string saved = kestrune::testing::ReadFile(run.File());
  ASSERT_EQ(saved.size(), kEngineModelBytes);
  EXPECT_TRUE(saved.substr(kHeaderBytes) == bytes.substr(kHeaderBytes));
  CHE::LSTMNetwork check;
  check.Initialize(CHE::MakeEngineLstmConfig());
  EXPECT_TRUE(check.LoadModel(run.File().string()));

  // The stop saved the signatures on this machine's rows, and the next
  // start's collector loads each of them.
  const auto machines = QueryDatabase(
      run.Database(), "SELECT DISTINCT machine_id FROM che_behavioral_signatures");
  EXPECT_EQ(machines, (std::vector<std::vector<std::string>>{{"local"}}));
  const std::string rows =
      QueryText(run.Database(), "SELECT COUNT(*) FROM che_behavioral_signatures");
  ASSERT_FALSE(rows.empty());
  ASSERT_GE(std::stoll(rows), 1);
  const std::string loaded = "[CHE] Loaded " + rows + " behavioral signatures from database.";
  if (run.Start() > 0) {
    EXPECT_TRUE(run.runner().WaitForLog("che_engine", loaded, seconds(60)))
        << loaded << "\n" << run.runner().ReadLog("che_engine");
  }
  run.Stop();
}

TEST(LstmE2eTest, AModelOfAnotherConfigurationIsRefusedAndLeftUntouched) {
  const std::string bytes = ModelFile(CHE::LSTMConfig{});
  LstmRun run(bytes);
  run.StartAndStop();
  if (HasFailure()) return;
  run.ExpectEngineLines({"[LSTM] Model file refused: ",
                         "[CHE] No saved LSTM model found - starting fresh training"});
  EXPECT_TRUE(kestrune::testing::ReadFile(run.File()) == bytes);
}

}  // namespace
}  // namespace kestrune::e2e
