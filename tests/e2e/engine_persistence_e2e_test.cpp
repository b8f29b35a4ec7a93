// The analysis engine's learning data in the running service: a fresh data
// root starts it fresh, every engine route answers from the live engine,
// the stop saves what it learned, and a restart brings the counters,
// thresholds and learned baselines back.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The document a route answers with, when it answers 200 with JSON.
std::optional<Json::Value> Document(int port, const std::string& target) {
  const auto answer = HttpRequest(port, "GET", target);
  if (!answer || answer->status != 200) return std::nullopt;
  return ParseJson(answer->body);
}

// "totalSamplesProcessed" of "/api/che/statistics", or -1.
std::int64_t TotalSamples(int port) {
  const auto statistics = Document(port, "/api/che/statistics");
  if (!statistics || !(*statistics)["totalSamplesProcessed"].isIntegral()) return -1;
  return (*statistics)["totalSamplesProcessed"].asInt64();
}

// Waits until `text` is logged under `category` and returns the seconds of
// its stamp; a text that begins a line of its own (a message opening with a
// line feed) has the stamp of the line above.
std::optional<double> WaitForStamp(const ServiceRunner& runner, const std::string& category,
                                   const std::string& text, std::chrono::milliseconds timeout) {
  if (!runner.WaitForLog(category, text, timeout)) return std::nullopt;
  const auto lines = Lines(runner.ReadLog(category));
  for (int i = FindLine(lines, text); i >= 0; --i) {
    if (lines[i].size() > 25 && lines[i][0] == '[') {
      if (const auto stamp = StampSeconds(lines[i].substr(1, 23))) return stamp;
    }
  }
  return std::nullopt;
}

// Stops the service through the service manager and waits for its exit.
void StopService(ServiceRunner& runner, pid_t pid) {
  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(60)), 0);
}

// Starts the service and waits for its running engine; sends the first-run
// form when `first_run`. The HTTP port, or 0 with the failing step added
// to the test's failures.
int StartWithEngine(ServiceRunner& runner, pid_t& pid, bool first_run) {
  pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(60));
  if (port <= 0) {
    ADD_FAILURE() << "no HTTP answer\n" << runner.ReadLog("service_main");
    return 0;
  }
  if (first_run && FirstRun(port).status != 200) {
    ADD_FAILURE() << "the first-run form was refused";
    return 0;
  }
  if (!runner.WaitForLog("service_main", "[CHE] Learning phase: ", seconds(60))) {
    ADD_FAILURE() << "the engine did not start\n" << runner.ReadLog("service_main");
    return 0;
  }
  return port;
}

// Every engine route of the running service answers 200 with a document.
const char* const kEngineRoutes[] = {
    "/api/che/status",
    "/api/che/summary",
    "/api/che/statistics",
    "/api/che/learning-progress",
    "/api/che/v2/ensemble",
    "/api/che/v2/pipeline",
    "/api/che/v2/thresholds",
    "/api/che/v2/feedback",
    "/api/che/decision-records",
    "/api/che/cloud-stats",
    "/api/bottleneck",
    "/api/degradation",
    "/api/recommendations",
};

TEST(EnginePersistenceE2eTest, AFreshRootStartsFreshAnswersEveryRouteAndSavesAtStop) {
  ServiceRunner runner;
  const std::time_t started = std::time(nullptr);
  pid_t pid = 0;
  const int port = StartWithEngine(runner, pid, true);
  ASSERT_GT(port, 0);

  std::string missing;
  EXPECT_TRUE(LinesInOrder(runner.ReadLog("che_engine"),
                           {"[CHE] Loading saved learning data (crash recovery mode)...",
                            "[CHE] Running daily database cleanup...",
                            "[CHE] No previous learning data found - starting fresh",
                            "[CHE] No saved LSTM model found - starting fresh training",
                            "[CHE] No saved neural network found - using fresh weights",
                            "[SAVE_MANAGER] Initialized with CHE engine and database handler",
                            "[CHE] Engine initialized successfully with v2 enhancements",
                            "[CHE] Engine started in phase Initial Learning"},
                           &missing))
      << missing;
  struct stat folder {};
  ASSERT_EQ(::stat((runner.Product() / "che_ai").c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // The collector's first batch reaches the engine within 20 s of its start.
  const auto engine_start = WaitForStamp(runner, "che_engine",
                                         "[CHE] Engine started in phase Initial Learning",
                                         seconds(0));
  const auto first_batch = WaitForStamp(
      runner, "che_engine", "[CHE BATCH] ============ Batch #1 ============", seconds(40));
  EXPECT_TRUE(engine_start && first_batch) << runner.ReadLog("che_engine");
  if (engine_start && first_batch) {
    EXPECT_LE(*first_batch - *engine_start, 20.0);
  }

  for (const char* route : kEngineRoutes) {
    SCOPED_TRACE(route);
    const auto answer = HttpRequest(port, "GET", route);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(ParseJson(answer->body)) << answer->body;
  }
  // No decision manager yet: the records are the empty form of a running
  // pipeline.
  const auto records = HttpRequest(port, "GET", "/api/che/decision-records");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->body, R"({"pipelineEnabled":true,"earlyWarnings":[],"alarms":[]})");

  // One batch every 5 s: the count of two reads 10 s apart grows by 2,
  // give or take the batch on either edge. It never goes back meanwhile.
  std::int64_t first = -1;
  const auto count_deadline = Clock::now() + seconds(20);
  while ((first = TotalSamples(port)) < 1 && Clock::now() < count_deadline) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  // A failure here still lets the stop's rows below be checked.
  EXPECT_GE(first, 1);
  std::int64_t last = std::max<std::int64_t>(first, 0);
  if (first >= 1) {
    const auto ten_seconds_on = Clock::now() + seconds(10);
    while (Clock::now() < ten_seconds_on) {
      std::this_thread::sleep_for(milliseconds(250));
      const std::int64_t now = TotalSamples(port);
      EXPECT_GE(now, last);
      last = std::max(last, now);
    }
    EXPECT_GE(last - first, 1);
    EXPECT_LE(last - first, 3);
  }

  // The stop's threshold save writes every row; run long enough that its
  // times stand apart from the start's.
  while (std::time(nullptr) < started + 16) std::this_thread::sleep_for(milliseconds(200));
  StopService(runner, pid);

  const std::string engine_log = runner.ReadLog("che_engine");
  // The emergency save reports its outcome: it fails while the network's
  // model file cannot be written, and succeeds once it can; either is the
  // one result line that follows "initiated".
  const auto lines = Lines(engine_log);
  const int initiated = FindLine(lines, "[SAVE_MANAGER] Emergency save initiated...");
  ASSERT_GE(initiated, 0) << engine_log;
  const int failed = FindLine(lines, "[SAVE_MANAGER] Emergency save FAILED!", initiated);
  const int succeeded =
      FindLine(lines, "[SAVE_MANAGER] Emergency save completed successfully", initiated);
  ASSERT_TRUE((failed < 0) != (succeeded < 0)) << engine_log;
  const std::string result = failed >= 0 ? "[SAVE_MANAGER] Emergency save FAILED!"
                                          : "[SAVE_MANAGER] Emergency save completed successfully";
  EXPECT_TRUE(LinesInOrder(engine_log,
                           {"[CHE] Saving all subsystems before shutdown...",
                            "[SAVE_MANAGER] Emergency save initiated...", result,
                            "[SAVE_MANAGER] Stopped", "[CHE] All subsystems saved. Engine stopped."},
                           &missing))
      << missing;
  // The LSTM detector neither trained nor loaded a model in so short a
  // run: the stop writes no model file.
  EXPECT_FALSE(fs::exists(runner.Product() / "che_ai" / "lstm_model.dat"));
  const std::string main_log = runner.ReadLog("service_main");
  EXPECT_TRUE(LinesInOrder(main_log, {"CHE stopped and models saved successfully.",
                                      "Database shutdown complete."}));

  const fs::path database = runner.Product() / "database" / "kestrune.db";
  const std::string newest = QueryText(
      database, "SELECT total_samples_processed FROM che_learning_metrics ORDER BY metric_id DESC "
                "LIMIT 1");
  ASSERT_FALSE(newest.empty());
  EXPECT_GE(std::stoll(newest), last);
  const auto thresholds = QueryDatabase(
      database, "SELECT component_type, metric_name, system_state, last_adjusted FROM "
                "che_adaptive_thresholds");
  EXPECT_FALSE(thresholds.empty());
  for (const auto& row : thresholds) {
    EXPECT_GE(std::stoll(row[3]), started + 15) << row[0] << "/" << row[1] << "/" << row[2];
  }

  // Nothing is refused by the write queue while the database is still open.
  const std::string closed = StampOf(main_log, "Database shutdown complete.");
  ASSERT_FALSE(closed.empty());
  const std::string refused = StampOf(runner.ReadLog("database"),
                                      "[DB_QUEUE] ERROR: Cannot enqueue - queue not running!");
  EXPECT_TRUE(refused.empty() || refused >= closed) << refused << " before " << closed;
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

// The restore lines of a start from the seeded rows.
void ExpectRestoreLines(const ServiceRunner& runner) {
  const std::string log = runner.ReadLog("che_engine");
  for (const char* line : {"Restored from database: Phase 1 with 600 total samples (phase "
                           "progress: 100/2000)",
                           "[CHE] Last LSTM training was at sample: 420",
                           "[CHE] Loaded 1 learned baselines from database"}) {
    EXPECT_EQ(CountLines(log, line), 1) << line;
  }
  EXPECT_EQ(CountLines(runner.ReadLog("service_main"), "[CHE] Learning phase: Pattern Discovery"),
            1);
}

// What the seeded start shows on the engine routes.
void ExpectRestoredFigures(int port) {
  std::int64_t first = -1;
  const auto deadline = Clock::now() + seconds(20);
  while ((first = TotalSamples(port)) < 600 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_GE(first, 600);
  std::int64_t later = first;
  const auto grow_deadline = Clock::now() + seconds(20);
  while ((later = TotalSamples(port)) <= first && Clock::now() < grow_deadline) {
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_GT(later, first);

  // A route that does not answer 200 with a document reads as null here.
  Json::Value status = Document(port, "/api/che/status").value_or(Json::Value());
  EXPECT_EQ(status["phaseNumber"].asInt(), 1);
  EXPECT_EQ(status["phase"].asString(), "Pattern Discovery");
  Json::Value thresholds = Document(port, "/api/che/v2/thresholds").value_or(Json::Value());
  EXPECT_GE(thresholds["totals"]["stable"].asInt(), 1) << thresholds.toStyledString();
  Json::Value cloud = Document(port, "/api/che/cloud-stats").value_or(Json::Value());
  EXPECT_EQ(cloud["advice_success"].asInt(), 7);
}

// Moves the logs of a stopped service aside, so that the next start's
// lines stand alone.
void MoveLogsAside(const ServiceRunner& runner, const std::string& suffix) {
  for (const char* category : {"che_engine", "service_main"}) {
    std::error_code ignored;
    fs::rename(runner.LogFile(category), runner.LogFile(category).string() + suffix, ignored);
  }
}

TEST(EnginePersistenceE2eTest, ARestartKeepsCountersThresholdsAndBaselines) {
  ServiceRunner runner;
  const fs::path database = runner.Product() / "database" / "kestrune.db";
  pid_t pid = 0;
  // The first start makes the database and its engine tables.
  ASSERT_GT(StartWithEngine(runner, pid, true), 0);
  StopService(runner, pid);
  MoveLogsAside(runner, ".fresh");

  const char* const seed[] = {
      "DELETE FROM che_learning_progress",
      "INSERT INTO che_learning_progress (phase_number, phase_name, samples_collected, "
      "samples_required, progress_percentage, last_lstm_training_sample) VALUES (1, 'Pattern "
      "Discovery', 600, 2000, 30, 420)",
      "INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, "
      "warning_threshold, critical_threshold, samples_collected) VALUES ('CPU', 'temperature', "
      "'IDLE', 61.5, 72, 150) ON CONFLICT(component_type, metric_name, system_state) DO UPDATE "
      "SET warning_threshold = 61.5, critical_threshold = 72, samples_collected = 150",
      "INSERT OR REPLACE INTO che_learned_baselines (machine_id, context_hash, component_type, "
      "samples_collected, cpu_range_json) VALUES ('local', 'GAMING', 'CPU_Overall_temperature', "
      "150, '{\"mean\":48.5,\"std\":2.25,\"min\":41,\"max\":57}')",
      "INSERT INTO che_cloud_stats (id, advice_success) VALUES (1, 7) ON CONFLICT(id) DO UPDATE "
      "SET advice_success = 7",
  };
  for (const char* sql : seed) {
    std::string error;
    QueryDatabase(database, sql, &error);
    ASSERT_EQ(error, "") << sql;
  }
  const std::string threshold_row =
      "SELECT warning_threshold, critical_threshold, samples_collected FROM "
      "che_adaptive_thresholds WHERE component_type = 'CPU' AND metric_name = 'temperature' AND "
      "system_state = 'IDLE'";

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "seeded start" : "second start");
    const int port = StartWithEngine(runner, pid, false);
    ASSERT_GT(port, 0);
    ExpectRestoreLines(runner);
    ExpectRestoredFigures(port);
    StopService(runner, pid);
    EXPECT_EQ(QueryDatabase(database, threshold_row),
              (std::vector<std::vector<std::string>>{{"61.5", "72.0", "150"}}));
    MoveLogsAside(runner, "." + std::to_string(start));
  }
  EXPECT_TRUE(runner.SanitizerReports().empty());
}

}  // namespace
}  // namespace kestrune::e2e
