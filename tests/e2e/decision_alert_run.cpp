/*
 * Runs the steps of the CPU bottleneck alarm run against a live service started through the
 * runner. The service is checked three ways: its HTTP routes on `port_`, its database file through
 * SQL queries, and the gRPC decision-record listing on the loopback port. StartWithEngine sets
 * `pid_` and `port_`, and Stop clears `pid_`; `offset_seconds_` mirrors the offset file so
 * ServiceNow reads the shifted clock, and `phase_start_` is moved on by each EndPhase. The public
 * steps only work in the order the test calls them: seed, learned start, saturation, raise with
 * verdicts, then expiry and stop.
 */
#include "tests/e2e/decision_alert_run.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "Core/che/alert_explanation_input.h"
#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/file_system.h"
#include "hardware_service.grpc.pb.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// The learned engine of the seed: phase 4 with its 20000 samples done.
constexpr std::int64_t kSeededSamples = 37500;
// Each "/api/bottleneck" answer makes the service propose the current load, so these waits pace
// how often a proposal runs: 2 s while raising, 500 ms while waiting for a bottleneck.
constexpr auto kBottleneckPoll = seconds(2);
constexpr auto kExpiryPoll = seconds(1);
constexpr auto kRoutePoll = milliseconds(250);
// How far the service's wall time may lie from this process's reading of
// it (a second on either edge, and the rounding of both).
constexpr std::int64_t kClockSlackSeconds = 5;
// Values every raised CPU alarm must carry; the reference of 85 also appears as "reference=85" in
// the technical details.
constexpr const char* kSource = "CHE_BottleneckAnalyzer";
constexpr const char* kReason = "cpu_high";
constexpr double kCpuReference = 85;

// Row selects the columns in this order and maps the i-th cell to the i-th name, so the SELECT
// list and the map keys both come from this one array.
const char* const kRowColumns[] = {
    "alert_id",       "timestamp",          "component_type",   "component_id",
    "alert_type",     "severity",           "title",            "description",
    "technical_details", "current_value",   "threshold_value",  "tier",
    "proposal_key",   "decision_confidence", "cooling_until",   "reason_codes",
    "source",         "confidence_score",   "recommended_action", "status",
    "resolved_at",    "resolution_notes",
};

// Makes a SQL string literal by doubling single quotes, so an id such as O'x becomes 'O''x' and
// cannot end the literal early.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The document of a GET, or null when the route does not answer 200 with
// JSON.
Json::Value GetDocument(int port, const std::string& target) {
  const auto answer = HttpRequest(port, "GET", target);
  // Indexing a null document only yields null members, so callers can chain lookups and let a
  // failed request fail their comparisons.
  if (!answer || answer->status != 200) return Json::Value();
  return ParseJson(answer->body).value_or(Json::Value());
}

// The entry of `list` whose `member` is `id`, or null.
Json::Value EntryWith(const Json::Value& list, const char* member, const std::string& id) {
  for (const auto& entry : list) {
    // The first match is returned as a copy; a null or empty list yields null.
    if (entry[member].asString() == id) return entry;
  }
  return Json::Value();
}

// `value` as "%g" writes it (six significant digits).
std::string DefaultFormat(double value) {
  // The default stream precision gives six significant digits, so 99.87654 becomes "99.8765", as
  // the service writes value= in the technical details.
  std::ostringstream out;
  out << value;
  return out.str();
}

// Fixed one decimal for the title, so 99.87 becomes "99.9".
std::string OneDecimal(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << value;
  return out.str();
}

// A cell as a number: NaN (a real) or 0 (an integer) for NULL or text that
// is no number, so that a wrong row fails its comparison instead of the test.
double Real(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must parse: "" and "12abc" both give NaN, which compares unequal to every
  // number.
  return end != text.c_str() && *end == '\0' ? value : std::nan("");
}

std::int64_t Integer(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // NULL (rendered "<null>") and "" read as 0, so an unresolved row's resolved_at compares equal
  // to 0.
  return end != text.c_str() && *end == '\0' ? value : 0;
}

kestrune::ListDecisionRecordsResponse DecisionRecords() {
  grpc::ChannelArguments args;
  // Turns off proxy use so a proxy set in the environment cannot take over the loopback call.
  args.SetInt("grpc.enable_http_proxy", 0);
  const auto stub = kestrune::HardwareMonitorService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext context;
  // A 10 s deadline, so a hung server fails the call instead of the test run.
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  kestrune::ListDecisionRecordsResponse response;
  const grpc::Status status =
      stub->GetDecisionRecords(&context, kestrune::ListDecisionRecordsRequest(), &response);
  // A failed call is recorded but not fatal; the empty response then makes AlarmWithId return
  // nullptr.
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  return response;
}

// The pointer points into `response`, so the caller must keep the response alive while it uses the
// result.
const kestrune::DecisionRecord* AlarmWithId(const kestrune::ListDecisionRecordsResponse& response,
                                            const std::string& id) {
  for (const auto& alarm : response.alarms()) {
    if (alarm.id() == id) return &alarm;
  }
  return nullptr;
}

std::int64_t TotalSamples(int port) {
  const Json::Value statistics = GetDocument(port, "/api/che/statistics");
  // A missing or non-integer member gives -1, which stays below the seeded count and keeps
  // StartLearned waiting.
  return statistics["totalSamplesProcessed"].isIntegral()
             ? statistics["totalSamplesProcessed"].asInt64()
             : -1;
}

}  // namespace

DecisionAlertRun::DecisionAlertRun(ServiceRunner& runner, std::optional<fs::path> offset_file)
    : runner_(runner), offset_file_(std::move(offset_file)) {}

ServiceRunnerOptions DecisionAlertRun::Options(const fs::path& host_root,
                                               const std::optional<fs::path>& offset_file) {
  ServiceRunnerOptions options;
  // Points the service at the synthetic host tree, so the load the test sets is what the service
  // reads.
  options.extra_environment["KESTRUNE_HOST_ROOT"] = host_root.string();
  if (offset_file) {
    // Set only when the run shifts the clock; StartWithEngine then expects the service to log this
    // file exactly once.
    options.extra_environment["KESTRUNE_TEST_WALL_CLOCK_OFFSET_FILE"] = offset_file->string();
  }
  return options;
}

fs::path DecisionAlertRun::Database() const {
  return runner_.Product() / "database" / "kestrune.db";
}

void DecisionAlertRun::StartWithEngine(bool first_run) {
  pid_ = runner_.StartForeground();
  port_ = runner_.WaitForHttp(seconds(60));
  // A port of 0 or below means no HTTP answer came within 60 s; the service log is attached.
  ASSERT_GT(port_, 0) << "no HTTP answer\n" << runner_.ReadLog("service_main");
  if (first_run) {
    // Only the seeding start sends the form; the learned start goes straight to the engine wait.
    ASSERT_EQ(FirstRun(port_).status, 200) << "the first-run form was refused";
  }
  // Waits for the engine's phase line in the main log, which shows the engine was constructed and
  // started.
  ASSERT_TRUE(runner_.WaitForLog("service_main", "[CHE] Learning phase: ", seconds(60)))
      << "the engine did not start\n" << runner_.ReadLog("service_main");
  if (offset_file_) {
    EXPECT_EQ(CountLines(runner_.ReadLog("service_main"),
                         "Wall clock offset file in use: " + offset_file_->string()),
              1);
  }
}

void DecisionAlertRun::Stop() {
  // Stops through the service control command, then waits for the process to exit with code 0.
  EXPECT_EQ(runner_.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid_, seconds(60)), 0);
  pid_ = 0;
}

void DecisionAlertRun::SeedLearnedEngine() {
  // The first start makes the database and the engine's tables.
  ASSERT_NO_FATAL_FAILURE(StartWithEngine(true));
  Stop();
  // The next start's lines stand alone.
  for (const char* category : {"che_engine", "service_main"}) {
    std::error_code ignored;
    fs::rename(runner_.LogFile(category), runner_.LogFile(category).string() + ".seed", ignored);
  }
  // Delete then insert leaves exactly one progress row; its 37500 and 20000 are what the restore
  // line and kSeededSamples expect.
  for (const char* sql :
       {"DELETE FROM che_learning_progress",
        "INSERT INTO che_learning_progress (phase_number, phase_name, samples_collected, "
        "samples_required, progress_percentage, last_lstm_training_sample) VALUES (4, "
        "'Continuous Refinement', 37500, 20000, 100, 37500)"}) {
    std::string error;
    QueryDatabase(Database(), sql, &error);
    ASSERT_EQ(error, "") << sql;
  }
  EndPhase("seed");
}

void DecisionAlertRun::StartLearned() {
  ASSERT_NO_FATAL_FAILURE(StartWithEngine(false));
  // The restore line must appear exactly once in the renamed-away, fresh engine log.
  EXPECT_EQ(CountLines(runner_.ReadLog("che_engine"),
                       "Restored from database: Phase 4 with 37500 total samples (phase "
                       "progress: 20000/20000)"),
            1);
  std::int64_t samples = -1;
  const auto deadline = SteadyClock::now() + seconds(30);
  // Polls every 250 ms for up to 30 s, stopping once the statistics count reaches 37500.
  while ((samples = TotalSamples(port_)) < kSeededSamples && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(kRoutePoll);
  }
  ASSERT_GE(samples, kSeededSamples) << runner_.ReadLog("che_engine");
  // Phase 4 with full progress: the confidence every bottleneck proposal
  // carries.
  const Json::Value status = GetDocument(port_, "/api/che/status");
  EXPECT_EQ(status["phaseNumber"].asInt(), 4) << status.toStyledString();
  EXPECT_NEAR(status["confidenceScore"].asDouble(), 1.0, 1e-9) << status.toStyledString();
  if (offset_file_) {
    // Sets a 100 s offset, moving the service's clock past the start-up hold without waiting for
    // it.
    ASSERT_NO_FATAL_FAILURE(SetClockOffset(100));
  }
  EndPhase("learned_start");
}

void DecisionAlertRun::SetClockOffset(std::int64_t seconds) {
  ASSERT_TRUE(offset_file_);
  // An atomic replace, so the service never reads a half-written offset.
  const int error =
      platform::ReplaceFileAtomically(*offset_file_, std::to_string(seconds) + "\n", 0644);
  ASSERT_EQ(error, 0) << platform::SystemErrorText(error);
  // Updated only after the write succeeds, because the ASSERT before it returns early on failure.
  offset_seconds_ = seconds;
}

std::int64_t DecisionAlertRun::ServiceNow() const {
  // This process's wall clock plus the offset last written, which is the service's clock as far as
  // it applies the same file.
  return static_cast<std::int64_t>(std::time(nullptr)) + offset_seconds_;
}

void DecisionAlertRun::WaitForBottleneck(const std::string& component, double impact,
                                         seconds timeout) {
  // The impact member name, e.g. "CPU" gives "cpu_impact" and "Memory" gives "memory_impact".
  const std::string member = platform::ToLowerAscii(component) + "_impact";
  Json::Value found;
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    // Only the first listed bottleneck is examined.
    found = GetDocument(port_, "/api/bottleneck")["bottlenecks"][0];
    if (found["component"].asString() == component && found[member].asDouble() >= impact) return;
    std::this_thread::sleep_for(kBottleneckPoll / 4);
  }
  // A fatal failure; callers wrap this step in ASSERT_NO_FATAL_FAILURE.
  FAIL() << "no " << component << " bottleneck of " << impact << " % within " << timeout.count()
         << " s; last: " << found.toStyledString();
}

void DecisionAlertRun::WaitForBusiestProcess(const std::string& name, seconds timeout) {
  Json::Value first;
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    first = GetDocument(port_, "/api/processes/cpu?limit=5")["processes"][0];
    if (first["name"].asString() == name) return;
    std::this_thread::sleep_for(kRoutePoll);
  }
  // Non-fatal, so WaitForSaturatedCpu still reaches its EndPhase.
  ADD_FAILURE() << name << " is not the busiest process; first: " << first.toStyledString();
}

void DecisionAlertRun::WaitForSaturatedCpu(double impact, seconds timeout) {
  ASSERT_NO_FATAL_FAILURE(WaitForBottleneck("CPU", impact, timeout));
  ASSERT_NO_FATAL_FAILURE(WaitForBusiestProcess("spinner", timeout));
  EndPhase("saturated");
}

void DecisionAlertRun::WaitForRaisedAlarm(seconds timeout, std::string& id) {
  const std::string query = "SELECT alert_id FROM alerts WHERE status = 'active' AND "
                            "proposal_key = " + Quoted(kProposalKey);
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    // The GET exists to trigger a proposal; the alarm itself is read back from the alerts table.
    const auto answer = HttpRequest(port_, "GET", "/api/bottleneck");
    EXPECT_TRUE(answer && answer->status == 200);
    id = QueryText(Database(), query);
    // The body runs at least once, so even a zero timeout gets one check.
    if (!id.empty() || SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(kBottleneckPoll);
  }
  // On failure, every alerts row's key, tier and status is printed to show what was raised
  // instead.
  ASSERT_FALSE(id.empty()) << "no active " << kProposalKey << " row within " << timeout.count()
                           << " s\n"
                           << ::testing::PrintToString(QueryDatabase(
                                  Database(), "SELECT alert_id, proposal_key, tier, status FROM "
                                              "alerts"));
}

std::string DecisionAlertRun::RaiseWithVerdicts(seconds timeout) {
  std::string id;
  WaitForRaisedAlarm(timeout, id);
  // Helper ASSERTs return only from the helper, so each step is followed by a fatal-failure check,
  // and "" makes the test's ASSERT_FALSE stop the run.
  if (::testing::Test::HasFatalFailure()) return "";
  EndPhase("raise");
  ExpectRaisedAlarm(id);
  if (::testing::Test::HasFatalFailure()) return "";
  ExpectFeedback(id);
  if (::testing::Test::HasFatalFailure()) return "";
  EndPhase("raised_checks_and_verdicts");
  return id;
}

AlertRow DecisionAlertRun::Row(const std::string& id) const {
  std::string columns;
  for (const char* column : kRowColumns) {
    // Joins the column names with ", " to build the SELECT list.
    columns += (columns.empty() ? "" : ", ") + std::string(column);
  }
  const auto rows = QueryDatabase(
      Database(), "SELECT " + columns + " FROM alerts WHERE alert_id = " + Quoted(id));
  AlertRow row;
  // Zero or several matching rows give an empty map, which callers treat as a missing row.
  if (rows.size() != 1) return row;
  for (std::size_t i = 0; i < std::size(kRowColumns); ++i) row[kRowColumns[i]] = rows[0][i];
  return row;
}

void DecisionAlertRun::ExpectRaisedAlarm(const std::string& id) {
  AlertRow row = Row(id);
  ASSERT_FALSE(row.empty()) << id;
  EXPECT_EQ(row["tier"], "alarm");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["severity"], "critical");
  EXPECT_EQ(row["alert_type"], "anomaly");
  EXPECT_EQ(row["component_type"], "CPU");
  EXPECT_EQ(row["component_id"], "GLOBAL");
  EXPECT_EQ(row["proposal_key"], kProposalKey);
  EXPECT_EQ(row["reason_codes"], kReason);
  EXPECT_EQ(row["source"], kSource);
  // Both columns are compared as text, so the decision confidence must be stored exactly as the
  // confidence score.
  EXPECT_EQ(row["decision_confidence"], row["confidence_score"]);
  EXPECT_EQ(Real(row["threshold_value"]), kCpuReference);
  // The cooling period is 600 s after the raise, e.g. timestamp 1000 gives cooling_until 1600.
  EXPECT_EQ(Integer(row["cooling_until"]), Integer(row["timestamp"]) + 600);
  EXPECT_EQ(Integer(row["resolved_at"]), 0);
  const double value = Real(row["current_value"]);
  EXPECT_EQ(row["title"], "CPU bottleneck \u2014 " + OneDecimal(value) + "% severity");

  // The busiest process of the raise, when the engine knew one, is the load.
  const std::string details = row["technical_details"];
  const std::string head = "metric=cpu_usage, value=" + DefaultFormat(value) +
                           ", reference=85, units=%, severity=2";
  // Two forms are accepted: with cause_process=spinner when the engine knew the busiest process,
  // or without it.
  const bool with_cause = details == head + ", cause_process=spinner, reasons=cpu_high";
  EXPECT_TRUE(with_cause || details == head + ", reasons=cpu_high") << details;

  Kestrune::CHE::AlertExplanationInput input;
  input.component = "CPU";
  input.metric = "cpu_usage";
  input.units = "%";
  input.value = value;
  input.reference = kCpuReference;
  input.cause_process = with_cause ? "spinner" : "";
  input.source = kSource;
  const std::vector<std::string> reasons = {kReason};
  // The expected texts come from the engine's own builders, fed the values read from the row, so
  // only the assembly is compared, not the wording.
  const std::string description = Kestrune::CHE::BuildAlertExplanation(input, "", reasons);
  const std::string action = Kestrune::CHE::BuildRecommendedAction(input, reasons);
  // Five newlines, i.e. six lines of explanation.
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 5) << description;
  EXPECT_EQ(row["description"], description);
  // No process keyword of the advice table matches the load: the CPU line.
  EXPECT_EQ(action.rfind("EN: Possible solution: Limit heavy background apps", 0), 0u) << action;
  EXPECT_EQ(row["recommended_action"], action);

  // The capture names the load with its share: the whole machine's busy
  // time is the spinner's (or the burners', one per CPU), and a sampling
  // window sees at least half of it. The load need not head the capture:
  // the capture sums the processes of one program, and on a machine that
  // builds while it tests, one busy shell loop per CPU adds up to as much.
  const auto processes = QueryDatabase(
      Database(), "SELECT process_name, cpu_percent FROM alert_processes WHERE alert_id = " +
                      Quoted(id) + " ORDER BY cpu_percent DESC");
  // The spinner is searched for rather than taken from the first row, since other programs may sum
  // higher.
  const auto load = std::find_if(processes.begin(), processes.end(),
                                 [](const auto& process) { return process[0] == "spinner"; });
  ASSERT_NE(load, processes.end()) << ::testing::PrintToString(processes);
  EXPECT_GE(Real((*load)[1]), 50.0) << ::testing::PrintToString(processes);

  const Json::Value alerts = GetDocument(port_, "/api/alerts");
  const Json::Value alert = EntryWith(alerts["alerts"], "id", id);
  ASSERT_FALSE(alert.isNull()) << alerts.toStyledString();
  EXPECT_EQ(alert["severity"].asString(), "critical") << alert.toStyledString();
  EXPECT_EQ(alert["message"].asString(), row["description"]);
  EXPECT_EQ(alert["recommendedAction"].asString(), row["recommended_action"]);
  EXPECT_EQ(alert["status"].asString(), "active");

  const Json::Value records = GetDocument(port_, "/api/che/decision-records");
  const Json::Value record = EntryWith(records["alarms"], "id", id);
  ASSERT_FALSE(record.isNull()) << records.toStyledString();
  EXPECT_EQ(record["description"].asString(), row["description"]);
  EXPECT_EQ(record["recommendedAction"].asString(), row["recommended_action"]);
  // The alarm must not appear under the early tier.
  const Json::Value early = GetDocument(port_, "/api/che/decision-records?tier=early");
  EXPECT_TRUE(early["alarms"].isArray() && early["alarms"].empty()) << early.toStyledString();

  // The same alarm must also show in the gRPC listing, with its reason codes in order.
  const auto response = DecisionRecords();
  const kestrune::DecisionRecord* alarm = AlarmWithId(response, id);
  ASSERT_NE(alarm, nullptr) << response.DebugString();
  EXPECT_EQ(alarm->tier(), "alarm");
  EXPECT_EQ(alarm->proposal_key(), kProposalKey);
  EXPECT_EQ(alarm->source(), kSource);
  EXPECT_EQ(std::vector<std::string>(alarm->reason_codes().begin(), alarm->reason_codes().end()),
            reasons);
}

void DecisionAlertRun::ExpectFeedback(const std::string& id) {
  const std::string verdict = R"({"anomalyId":")" + id + R"(","feedback":"incorrect"})";
  // Three identical false-alarm verdicts, each of which must be accepted.
  for (int i = 0; i < 3; ++i) {
    const auto answer = HttpRequest(port_, "POST", "/api/che/anomaly-feedback", verdict,
                                    {{"Content-Type", "application/json"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"status":"accepted"})");
  }
  // The rows go through the write queue.
  const std::string feedback_rows =
      "SELECT alert_id, feedback_type, component_type, metric_name, confidence_score, "
      "user_comment, severity_rating, was_helpful FROM feedback_learning WHERE feedback_id IS "
      "NOT NULL";
  const std::string outcome_rows =
      "SELECT adjustment_count FROM feedback_learning WHERE outcome_id IS NOT NULL";
  std::vector<std::vector<std::string>> feedback;
  std::vector<std::vector<std::string>> outcomes;
  const auto deadline = SteadyClock::now() + seconds(10);
  // The rows are written asynchronously, so this polls every 250 ms for up to 10 s until three of
  // each exist.
  while (SteadyClock::now() < deadline) {
    feedback = QueryDatabase(Database(), feedback_rows);
    outcomes = QueryDatabase(Database(), outcome_rows);
    if (feedback.size() >= 3 && outcomes.size() >= 3) break;
    std::this_thread::sleep_for(kRoutePoll);
  }
  // Expected row: id, feedback type 0, Unknown component and metric, confidence 0.5, empty
  // comment, severity 3 and was_helpful 0.
  const std::vector<std::string> expected = {id, "0", "Unknown", "Unknown", "0.5", "", "3", "0"};
  EXPECT_EQ(feedback, std::vector<std::vector<std::string>>(3, expected));
  EXPECT_EQ(outcomes, std::vector<std::vector<std::string>>(3, {"0"}));

  const Json::Value recommendations = GetDocument(port_, "/api/recommendations");
  EXPECT_FALSE(EntryWith(recommendations["recommendations"], "text",
                         "Unknown: Increase threshold for Unknown (confidence: 70%)")
                   .isNull())
      << recommendations.toStyledString();
  const Json::Value totals = GetDocument(port_, "/api/che/v2/feedback");
  EXPECT_EQ(totals["totalFeedback"].asInt(), 3) << totals.toStyledString();
  EXPECT_TRUE(totals["modelUpdates"].isIntegral() && totals["modelUpdates"].asInt() == 0);

  // A body without the feedback member must be refused with 400, and no fourth row may follow.
  const auto refused = HttpRequest(port_, "POST", "/api/che/anomaly-feedback",
                                   R"({"anomalyId":")" + id + R"("})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"Missing anomalyId or feedback"})");
  EXPECT_EQ(QueryDatabase(Database(), feedback_rows).size(), 3u);
}

void DecisionAlertRun::WaitForExpiry(const std::string& id, seconds timeout) {
  // The process-row count is read before the wait so it can be shown that the expiry keeps the
  // captured processes.
  const auto processes_of = [&] {
    return QueryText(Database(),
                     "SELECT COUNT(*) FROM alert_processes WHERE alert_id = " + Quoted(id));
  };
  const std::string processes = processes_of();
  AlertRow row;
  std::int64_t released_after = 0;
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    // Read before the GET that can run the expiry, so resolved_at cannot be earlier than this,
    // minus the slack.
    released_after = ServiceNow();
    const auto answer = HttpRequest(port_, "GET", "/api/bottleneck");
    EXPECT_TRUE(answer && answer->status == 200);
    row = Row(id);
    // The loop ends on resolution or at the deadline; the assertions below tell which.
    if (row["status"] == "resolved" || SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(kExpiryPoll);
  }
  // Read after the loop, it bounds resolved_at from above.
  const std::int64_t released_before = ServiceNow();
  ASSERT_EQ(row["status"], "resolved") << "not resolved within " << timeout.count() << " s";
  EXPECT_EQ(row["resolution_notes"], "expired [alarm_resolved]");
  EXPECT_EQ(row["tier"], "alarm");
  const std::int64_t resolved_at = Integer(row["resolved_at"]);
  EXPECT_GE(resolved_at, released_after - kClockSlackSeconds);
  EXPECT_LE(resolved_at, released_before + kClockSlackSeconds);
  // The cooling period restarts at the resolution: resolved_at + 600, within 5 s.
  EXPECT_NEAR(Integer(row["cooling_until"]), resolved_at + 600, kClockSlackSeconds);
  EXPECT_EQ(processes_of(), processes);

  // A resolved alarm must leave the alerts list, both decision-record listings and the gRPC
  // listing.
  EXPECT_TRUE(EntryWith(GetDocument(port_, "/api/alerts")["alerts"], "id", id).isNull());
  const Json::Value records = GetDocument(port_, "/api/che/decision-records");
  EXPECT_TRUE(records["alarms"].isArray()) << records.toStyledString();
  EXPECT_TRUE(EntryWith(records["alarms"], "id", id).isNull()) << records.toStyledString();
  EXPECT_EQ(AlarmWithId(DecisionRecords(), id), nullptr);
}

void DecisionAlertRun::ExpireAndStop(const std::string& id, seconds timeout) {
  // The memory bottleneck must show first; its proposals are what run the expiry.
  ASSERT_NO_FATAL_FAILURE(WaitForBottleneck("Memory", 75, seconds(60)));
  if (offset_file_) {
    // Sets the total offset to 800 s, 700 s beyond the 100 s set at the learned start.
    ASSERT_NO_FATAL_FAILURE(SetClockOffset(800));
  }
  ASSERT_NO_FATAL_FAILURE(WaitForExpiry(id, timeout));
  EndPhase("expiry");
  // The row is read before and after the stop, showing that the shutdown does not rewrite it.
  const AlertRow before = Row(id);
  Stop();
  EXPECT_EQ(Row(id), before);
  // No sanitizer report may have been written over the whole run.
  EXPECT_TRUE(runner_.SanitizerReports().empty());
  EndPhase("stop");
}

void DecisionAlertRun::EndPhase(const std::string& name) {
  const auto now = SteadyClock::now();
  // Time since the previous EndPhase or since construction; e.g. 12.345 s is printed as "12.3" and
  // recorded as property "seconds_<name>".
  const double taken = std::chrono::duration<double>(now - phase_start_).count();
  phase_start_ = now;
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << taken;
  std::cout << "[ phase ] " << name << ": " << text.str() << " s" << std::endl;
  ::testing::Test::RecordProperty("seconds_" + name, text.str());
}

}  // namespace kestrune::e2e
