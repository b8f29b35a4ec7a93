// The analysis engine in the running service: it is initialised and started
// with the service, counts the collector's five-second batches, shows its
// growing confidence on "/api/health-predictions" and saves on the way out.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"

namespace kestrune::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Json::Value GetJson(int port, const std::string& target) {
  Json::Value root;
  const auto answer = HttpRequest(port, "GET", target);
  if (!answer || answer->status != 200) return root;
  std::istringstream in(answer->body);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &root, &errors);
  return root;
}

// The text of a log line after its "[file:line] " stamp.
std::string Message(const std::string& line) {
  const auto stamp = line.find("] [che_engine] [");
  if (stamp == std::string::npos) return line;
  const auto end = line.find("] ", stamp + 16);
  return end == std::string::npos ? line : line.substr(end + 2);
}

// One logged batch: its "Metrics count:" and its breakdown by type.
struct LoggedBatch {
  int count = -1;
  std::map<std::string, int> breakdown;
};

std::vector<LoggedBatch> LoggedBatches(const std::string& log) {
  std::vector<LoggedBatch> batches;
  for (const auto& line : Lines(log)) {
    const std::string text = Message(line);
    if (text.find("[CHE BATCH] ============ Batch #") != std::string::npos) {
      batches.emplace_back();
    } else if (!batches.empty() && text.rfind("[CHE BATCH] Metrics count: ", 0) == 0) {
      batches.back().count = std::stoi(text.substr(27));
    } else if (!batches.empty() && text.rfind("  - ", 0) == 0) {
      const auto colon = text.rfind(": ");
      batches.back().breakdown[text.substr(4, colon - 4)] = std::stoi(text.substr(colon + 2));
    }
  }
  return batches;
}

// The confidence is k/2500 for k counted batches.
bool IsBatchFraction(double confidence) {
  const double k = confidence * 2500;
  return k >= 1 && std::abs(k - std::round(k)) < 1e-6;
}

// Completes the first-run setup of a started service, after which the
// collector feeds the engine.
void CompleteSetup(int port) {
  const auto setup_deadline = std::chrono::steady_clock::now() + seconds(15);
  while (HttpRequest(port, "GET", "/").value_or(HttpAnswer{}).body.find("Kestrune - Setup") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < setup_deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto first_run =
      HttpRequest(port, "POST", "/first-run", "company_name=Blue+Harbor&user_full_name=Ops+Team",
                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(first_run);
  EXPECT_EQ(first_run->status, 200);
}

double Confidence(int port) {
  return GetJson(port, "/api/health-predictions")["learningStage"]["confidenceLevel"].asDouble();
}

TEST(EngineE2eTest, TheServiceEngineCountsBatchesShowsItsConfidenceAndSavesAtStop) {
  ServiceRunnerOptions options;
  options.extra_config =
      "LOG_LEVEL_CHE=TRACE\nLOG_LEVEL_GRPC_SERVER=DEBUG\nLOG_LEVEL_DATABASE=DEBUG\n";
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  CompleteSetup(port);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(runner.WaitForLog("che_engine", "============ Batch #3 ============", seconds(60)))
      << runner.ReadLog("che_engine");

  // The confidence grows by 0.0004 with every batch.
  const Json::Value before = GetJson(port, "/api/health-predictions");
  EXPECT_EQ(before["learningStage"]["stageName"].asString(), "Initial Learning");
  EXPECT_EQ(before["learningStage"]["stageNumber"].asInt(), 0);
  const double first = before["learningStage"]["confidenceLevel"].asDouble();
  EXPECT_TRUE(IsBatchFraction(first)) << first;
  double second = first;
  const auto grow_deadline = std::chrono::steady_clock::now() + seconds(20);
  while (second <= first && std::chrono::steady_clock::now() < grow_deadline) {
    std::this_thread::sleep_for(milliseconds(500));
    second = GetJson(port, "/api/health-predictions")["learningStage"]["confidenceLevel"]
                 .asDouble();
  }
  EXPECT_GT(second, first);
  EXPECT_TRUE(IsBatchFraction(second)) << second;

  const Json::Value sensors = GetJson(port, "/api/sensors");
  const int cores = static_cast<int>(sensors["cpu"]["coreUsages"].size());

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);

  const std::string engine_log = runner.ReadLog("che_engine");
  std::string missing;
  EXPECT_TRUE(LinesInOrder(engine_log,
                           {"[SAVE_MANAGER] Initialized with CHE engine and database handler",
                            "[SAVE_MANAGER] Started save thread",
                            "[CHE] ??? Centralized save manager initialized (auto-save disabled "
                            "for startup)",
                            "[CHE] Engine initialized successfully with v2 enhancements",
                            "[CHE] Engine started in phase Initial Learning",
                            "[CHE BATCH] ============ Batch #1 ============"},
                           &missing))
      << missing;

  const auto batches = LoggedBatches(engine_log);
  ASSERT_GE(batches.size(), 3u);
  for (const auto& batch : batches) {
    int sum = 0;
    for (const auto& [type, count] : batch.breakdown) sum += count;
    EXPECT_GT(batch.count, 0);
    EXPECT_EQ(batch.count, sum);
    ASSERT_TRUE(batch.breakdown.count("CPU"));
    EXPECT_EQ(batch.breakdown.at("CPU"), 4 + cores);
  }

  EXPECT_TRUE(runner.WaitForLog("grpc_server", "[CHE FEED] Telemetry batch #1 sent to CHE",
                                milliseconds(0)));
  const std::string main_log = runner.ReadLog("service_main");
  EXPECT_TRUE(LinesInOrder(main_log, {"[CHE] CHE Engine started successfully",
                                      "[CHE] Learning phase: Initial Learning"}));

  EXPECT_TRUE(LinesInOrder(
      engine_log,
      {"[CHE WORKER] Thread stopping...", "[CHE] Stopping LSTM training...",
       "[CHE] LSTM training stopped", "[CHE] Saving all subsystems before shutdown...",
       "[SAVE_MANAGER] Critical save requested: AI_MODELS",
       "[SAVE_MANAGER] Critical save requested: LEARNING_METRICS",
       "[SAVE_MANAGER] Critical save requested: PATTERNS",
       "[SAVE_MANAGER] Critical save requested: BEHAVIORAL_SIGS",
       "[SAVE_MANAGER] Critical save requested: BASELINES",
       "[SAVE_MANAGER] Critical save requested: THRESHOLDS",
       "[SAVE_MANAGER] Emergency save initiated...",
       // The save operations cannot write the models yet.
       "[SAVE_MANAGER] Emergency save FAILED!", "[SAVE_MANAGER] Stopping...",
       "[SAVE_MANAGER] Stopped", "[CHE] All subsystems saved. Engine stopped."},
      &missing))
      << missing;

  // The host's stop line reads the status once: k or k - 1 batches.
  const int k = CountLines(engine_log, "============ Batch #");
  bool matched = false;
  for (int counted : {k, k - 1}) {
    std::ostringstream expected;
    expected << "CHE processed 0 anomalies, confidence: " << counted / 2500.0;
    matched = matched || CountLines(main_log, expected.str()) == 1;
  }
  EXPECT_TRUE(matched) << main_log;

  if (CountLines(engine_log, "[SAVE_MANAGER] Batch save completed") > 0) {
    EXPECT_GT(CountLines(runner.ReadLog("database"), "Write requested by: SaveManager:BatchSave"),
              0);
  }
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

// Every record of the collector's batches runs the whole per-sample
// pipeline: the first batch's non-closing records still see the count 0,
// so each of them runs the network's training step.
TEST(EngineE2eTest, EveryRecordRunsThePipeline) {
  ServiceRunnerOptions options;
  options.extra_config = "LOG_LEVEL_CHE=TRACE\n";
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  CompleteSetup(port);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(runner.WaitForLog("che_engine", "[NN TRAIN] Feature vector size: 20", seconds(60)))
      << runner.ReadLog("che_engine");
  ASSERT_TRUE(runner.WaitForLog("che_engine", "============ Batch #2 ============", seconds(60)));
  // No sample is lost: the confidence still grows over ten seconds.
  const double first = Confidence(port);
  const auto later = std::chrono::steady_clock::now() + seconds(10);
  std::this_thread::sleep_until(later);
  double second = Confidence(port);
  const auto grow_deadline = later + seconds(10);
  while (second <= first && std::chrono::steady_clock::now() < grow_deadline) {
    std::this_thread::sleep_for(milliseconds(500));
    second = Confidence(port);
  }
  EXPECT_GT(second, first);

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);

  const std::string engine_log = runner.ReadLog("che_engine");
  std::string missing;
  EXPECT_TRUE(LinesInOrder(engine_log,
                           {"[CHE BATCH] ============ Batch #1 ============",
                            "[NN TRAIN] ========== Neural Network Training #1 ==========",
                            "[NN TRAIN] Sample #0, Phase: 0"},
                           &missing))
      << missing;
  const auto batches = LoggedBatches(engine_log);
  ASSERT_FALSE(batches.empty());
  const int trainings = CountLines(engine_log, "Neural Network Training #");
  EXPECT_GE(trainings, 1);
  EXPECT_LE(trainings, batches.front().count - 1);
  EXPECT_EQ(CountLines(engine_log, "[NN TRAIN] Sample #0, Phase: 0"), trainings);
  EXPECT_EQ(CountLines(engine_log, "[NN TRAIN] Sample #"), trainings);
  EXPECT_EQ(CountLines(engine_log, "[NN TRAIN] Feature vector size: 20"), trainings);
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

}  // namespace
}  // namespace kestrune::e2e
