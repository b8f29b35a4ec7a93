// The analysis engine's LSTM model file in the running service: a file of
// the engine's configuration is loaded and written back at the stop with
// the same weights, and a file of another configuration is refused and
// left as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/che/lstm_network.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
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

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model file written by a detector of `config` with seeded weights.
std::string ModelFile(const CHE::LSTMConfig& config) {
  kestrune::testing::TempDir folder("kestrune-lstm-e2e");
  CHE::LSTMNetwork network(kestrune::platform::SystemClock(), CHE::SequentialSeedSource(7));
  network.Initialize(config);
  const fs::path path = folder.path() / kModelFile;
  EXPECT_TRUE(network.SaveModel(path.string()));
  return ReadBytes(path);
}

// One start of the service with `bytes` as its LSTM model file: runs until
// the engine has logged its second batch and stops.
class LstmRun {
 public:
  explicit LstmRun(const std::string& bytes) : runner_(Options()) {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << bytes;
  }

  fs::path File() const { return runner_.Product() / "che_ai" / kModelFile; }

  void StartAndStop() {
    const pid_t pid = runner_.StartForeground();
    const int port = runner_.WaitForHttp(seconds(60));
    ASSERT_GT(port, 0) << runner_.ReadLog("service_main");
    const HttpAnswer first_run = FirstRun(port);
    ASSERT_EQ(first_run.status, 200) << first_run.body << "\n" << runner_.ReadLog("service_main");
    ASSERT_TRUE(runner_.WaitForLog("che_engine", "[CHE BATCH] ============ Batch #2 ============",
                                   seconds(90)))
        << runner_.ReadLog("che_engine");
    EXPECT_EQ(runner_.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
    EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(60)), 0);
    engine_log_ = runner_.ReadLog("che_engine");
    EXPECT_TRUE(runner_.SanitizerReports().empty());
  }

  void ExpectEngineLines(const std::vector<std::string>& lines) const {
    std::string missing;
    EXPECT_TRUE(LinesInOrder(engine_log_, lines, &missing)) << missing << "\n" << engine_log_;
  }

 private:
  static ServiceRunnerOptions Options() {
    ServiceRunnerOptions options;
    options.extra_config = "LOG_LEVEL_CHE=DEBUG\n";
    return options;
  }

  ServiceRunner runner_;
  std::string engine_log_;
};

TEST(LstmE2eTest, AModelOfTheEnginesConfigurationIsLoadedAndSavedBackAtTheStop) {
  const std::string bytes = ModelFile(CHE::MakeEngineLstmConfig());
  ASSERT_EQ(bytes.size(), kEngineModelBytes);
  LstmRun run(bytes);
  run.StartAndStop();
  if (HasFatalFailure()) return;
  run.ExpectEngineLines({"[CHE] LSTM network initialized with config",
                         "[CHE] LSTM model loaded from che_ai folder",
                         "[SAVE_MANAGER] LSTM model saved: 763876 bytes"});
  const std::string saved = ReadBytes(run.File());
  ASSERT_EQ(saved.size(), kEngineModelBytes);
  EXPECT_TRUE(saved.substr(kHeaderBytes) == bytes.substr(kHeaderBytes));
  CHE::LSTMNetwork check;
  check.Initialize(CHE::MakeEngineLstmConfig());
  EXPECT_TRUE(check.LoadModel(run.File().string()));
}

TEST(LstmE2eTest, AModelOfAnotherConfigurationIsRefusedAndLeftUntouched) {
  const std::string bytes = ModelFile(CHE::LSTMConfig{});
  LstmRun run(bytes);
  run.StartAndStop();
  if (HasFatalFailure()) return;
  run.ExpectEngineLines({"[LSTM] Model file refused: ",
                         "[CHE] No saved LSTM model found - starting fresh training"});
  EXPECT_TRUE(ReadBytes(run.File()) == bytes);
}

}  // namespace
}  // namespace kestrune::e2e
