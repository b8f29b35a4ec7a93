// The analysis engine in the running service: it is initialised and started
// with the service, counts the collector's five-second batches, shows its
// growing confidence on "/api/health-predictions" and saves on the way out.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cctype>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/fakes/host_tree_copy.h"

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
  options.extra_config = "LOG_LEVEL_GRPC_SERVER=DEBUG\nLOG_LEVEL_DATABASE=DEBUG\n";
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
       // The network is saved; the untrained LSTM is skipped.
       "[SAVE_MANAGER] Emergency save completed successfully", "[SAVE_MANAGER] Stopping...",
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

// A kestrune.conf holding only LOG_LEVEL=INFO: the start that fills in the
// engine's key with its default, TRACE, already logs the engine's DEBUG
// lines, as the written file says.
TEST(EngineE2eTest, TheEnginesDefaultLevelAppliesOnTheStartThatWritesIt) {
  ServiceRunner runner;
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  EXPECT_EQ(runner.ConfigValue("LOG_LEVEL"), "INFO");
  EXPECT_EQ(runner.ConfigValue("LOG_LEVEL_CHE"), "TRACE");
  CompleteSetup(port);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(runner.WaitForLog("che_engine", "[CHE BATCH] ============ Batch #1 ============",
                                seconds(60)))
      << runner.ReadLog("che_engine");

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

// A memory reading between 70 and 90 % is a potential anomaly: the engine
// puts it through its alert pipeline, which rejects it at the first stage,
// records the verdict as a row and says so in its log.
TEST(EngineE2eTest, AnElevatedMemoryReadingLeavesAPipelineRowAndAFilterLine) {
  // 81.5 % in whole MiB (8000 total, 1480 available) and in kB alike.
  const auto host = MirrorHostRoot(
      "MemTotal:        8192000 kB\n"
      "MemFree:         1515520 kB\n"
      "MemAvailable:    1515520 kB\n"
      "Buffers:               0 kB\n"
      "Cached:                0 kB\n"
      "SReclaimable:          0 kB\n"
      "SwapTotal:             0 kB\n"
      "SwapFree:              0 kB\n");
  ServiceRunnerOptions options;
  options.seed_info = true;
  options.extra_environment["KESTRUNE_HOST_ROOT"] = host->Root().Path("/proc").parent_path().string();
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();

  const auto database = runner.Product() / "database" / "kestrune.db";
  const std::string query =
      "SELECT pipeline_id, anomaly_id, stage1_deviation, stage2_correlation, stage3_context, "
      "stage4_temporal, stage5_ensemble, stage6_confidence, stage7_generated, "
      "total_stages_passed, rejection_stage, rejection_reason, final_confidence "
      "FROM che_alert_pipeline ORDER BY timestamp LIMIT 1";
  std::vector<std::vector<std::string>> rows;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (rows.empty() && std::chrono::steady_clock::now() < deadline) {
    rows = QueryDatabase(database, query);
    if (rows.empty()) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_EQ(rows.size(), 1u) << runner.ReadLog("che_engine");
  const auto& row = rows[0];
  const auto is_hex = [](const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_EQ(row[0].size(), 16u);
  EXPECT_TRUE(is_hex(row[0])) << row[0];
  ASSERT_EQ(row[1].size(), 20u);
  EXPECT_EQ(row[1].substr(0, 4), "CHE_");
  EXPECT_TRUE(is_hex(row[1].substr(4))) << row[1];
  for (int column = 2; column <= 9; ++column) EXPECT_EQ(row[column], "0") << column;
  EXPECT_EQ(row[10], "1");
  // The figures take in the LSTM detector's score, whose weights are drawn
  // at random at every start, so only their form and floor are fixed: the
  // confidence is raised to at least 0.1 and sent on in percent.
  EXPECT_EQ(row[11].rfind("Insufficient deviation (", 0), 0u) << row[11];
  EXPECT_NE(row[11].find("% deviation, z-score: "), std::string::npos) << row[11];
  EXPECT_GE(std::stod(row[12]), 10.0) << row[12];

  const std::string filter =
      "[CHE v2 FILTER] Anomaly 'Memory usage elevated: 81% utilization' rejected at stage 0: "
      "Insufficient deviation (";
  ASSERT_TRUE(runner.WaitForLog("che_engine", filter, seconds(5)));
  ASSERT_TRUE(runner.WaitForLog("che_engine",
                                "[CHE SAVE] (ignored) pipeline result: stages_passed=0, "
                                "stage1=0, stage2=0, rejection_stage=1",
                                seconds(5)));

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
  EXPECT_EQ(runner.Query().status.current_state, kestrune::platform::kServiceStopped);
  EXPECT_EQ(runner.Query().status.win32_exit_code, 0u);
  // The minute's gate lets one finding through in the first half minute.
  EXPECT_EQ(CountLines(runner.ReadLog("che_engine"), filter), 1);
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

// The analysis routes answer with the engine's documents, and the memory
// load the machine carries (75 % in both memory readers) shows in them.
TEST(EngineE2eTest, TheAnalysisRoutesShowTheMachinesMemoryLoad) {
  const auto host = MirrorHostRoot(
      "MemTotal:        8192000 kB\n"
      "MemFree:         2048000 kB\n"
      "MemAvailable:    2048000 kB\n"
      "Buffers:               0 kB\n"
      "Cached:                0 kB\n"
      "SReclaimable:          0 kB\n"
      "SwapTotal:             0 kB\n"
      "SwapFree:              0 kB\n");
  ServiceRunnerOptions options;
  options.extra_config = "LOG_LEVEL=INFO\n";
  options.extra_environment["KESTRUNE_HOST_ROOT"] = host->Root().Path("/proc").parent_path().string();
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);

  // Before the first-run form: the row above the gate answers, the one
  // below it the gate's refusal.
  const auto recommendations = HttpRequest(port, "GET", "/api/recommendations");
  ASSERT_TRUE(recommendations);
  EXPECT_EQ(recommendations->status, 200);
  EXPECT_EQ(recommendations->body, "{\"recommendations\":[]}");
  const auto gated = HttpRequest(port, "GET", "/api/che/cloud-stats");
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->status, 403);
  EXPECT_EQ(gated->body, "{\"error\":\"first_run_required\",\"redirect\":\"/first-run\"}");

  EXPECT_EQ(FirstRun(port).status, 200);

  Json::Value bottleneck;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bottleneck = GetJson(port, "/api/bottleneck");
    if (bottleneck["bottlenecks"].size() == 1 &&
        bottleneck["bottlenecks"][0]["memory_impact"].asDouble() == 75) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_EQ(bottleneck["bottlenecks"].size(), 1u) << bottleneck.toStyledString();
  const Json::Value& found = bottleneck["bottlenecks"][0];
  EXPECT_EQ(found["memory_impact"].asDouble(), 75);
  // The machine's own CPU load decides the component only when it is the
  // larger (parallel tests can raise it).
  if (found["cpu_impact"].asDouble() < 75) {
    EXPECT_EQ(found["component"].asString(), "Memory");
    EXPECT_EQ(found["bottleneck_type"].asString(), "2");
    ASSERT_EQ(found["contributing_factors"].size(), 1u);
    EXPECT_EQ(found["contributing_factors"][0].asString(), "High memory usage");
    // The text depends on the activity state the detector has reached and
    // on the stored thresholds loaded at start (memory warning 50 % when
    // idle, 70 % when working, else 80 % or more): idle gives the idle text,
    // a limit below 75 % the table's text, any other state the threshold's.
    const std::string recommendation = found["recommendation"].asString();
    const bool known = recommendation.rfind("Memory usage within adaptive thresholds", 0) == 0 ||
                       recommendation.rfind("Unexpected resource usage during idle state", 0) == 0 ||
                       recommendation.rfind("Close unused applications or add more RAM", 0) == 0;
    EXPECT_TRUE(known) << recommendation;
  }

  const auto degradation = HttpRequest(port, "GET", "/api/degradation");
  ASSERT_TRUE(degradation);
  EXPECT_EQ(degradation->status, 200);
  const std::string& text = degradation->body;
  std::size_t at = 0;
  for (const char* member : {"{\"degradation\":{\"overall_health\":", ",\"system_status\":\"",
                             ",\"degradation_rate\":", ",\"components\":{\"cpu_health\":",
                             ",\"memory_health\":77.5,", "\"gpu_health\":",
                             ",\"storage_health\":"}) {
    const std::size_t next = text.find(member, at);
    ASSERT_NE(next, std::string::npos) << member << " in " << text;
    at = next;
  }
  const std::size_t status = text.find(",\"system_status\":\"") + 18;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[status])) && text[status + 1] == '"')
      << text;

  const auto stats = HttpRequest(port, "GET", "/api/che/cloud-stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  // Members in order, without spaces; the seasonal figures vary with the
  // machine. The cloud is out of reach (the gate is closed): no exchange
  // succeeded, and whether a probe, a rollup or an advice request has
  // failed yet depends on how far the engine got.
  const std::string& body = stats->body;
  EXPECT_EQ(body.find(' '), std::string::npos) << body;
  {
    std::size_t cloud_member = 0;
    bool first_member = true;
    for (const char* name :
         {"{\"advice_success\":0,\"advice_failure\":", ",\"advice_cache_hits\":0,",
          "\"advice_avg_ms\":0,\"cloud_ok\":false,\"last_success_ms\":0,\"last_failure_ms\":",
          ",\"conn_last_ok_ms\":0,\"conn_last_err_ms\":",
          ",\"rollup_flushes\":0,\"rollup_states_total\":0,\"rollup_samples_total\":0,"}) {
      const std::size_t next = body.find(name, cloud_member);
      ASSERT_NE(next, std::string::npos) << name << " in " << body;
      EXPECT_TRUE(first_member ? next == 0 : next > cloud_member) << name << " in " << body;
      first_member = false;
      cloud_member = next;
    }
  }
  std::size_t member = 0;
  for (const char* name : {"\"hour_of_day\":", ",\"load_band\":", ",\"baseline_cpu_c\":",
                           ",\"current_cpu_c\":", ",\"baseline_gpu_c\":", ",\"current_gpu_c\":",
                           ",\"opp_last_ms\":0,\"opp_sent_today\":0}"}) {
    const std::size_t next = body.find(name, member);
    ASSERT_NE(next, std::string::npos) << name << " in " << body;
    member = next;
  }
  EXPECT_EQ(body.size(), member + std::string(",\"opp_last_ms\":0,\"opp_sent_today\":0}").size());
  const int hour = std::stoi(body.substr(body.find("\"hour_of_day\":") + 14));
  const auto now = std::chrono::system_clock::now();
  const auto local_hour = [](std::chrono::system_clock::time_point t) {
    const std::time_t seconds_since = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds_since, &local);
    return local.tm_hour;
  };
  EXPECT_TRUE(hour == local_hour(now) || hour == local_hour(now - std::chrono::minutes(1)))
      << hour;

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
  EXPECT_EQ(runner.Query().status.current_state, kestrune::platform::kServiceStopped);
  EXPECT_EQ(runner.Query().status.win32_exit_code, 0u);
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

// Every record of the collector's batches runs the whole per-sample
// pipeline: the first batch's non-closing records still see the count 0,
// so each of them runs the network's training step.
TEST(EngineE2eTest, EveryRecordRunsThePipeline) {
  ServiceRunner runner;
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
