/*
 * Checks the rows that CheDecisionManager writes to the alerts table as proposals raise, release
 * or expire its tracks. DecisionRowsTest builds one manager per test on a FakeClock and points it
 * at a DatabaseStack opened with the schema. The manager's cause and advice callbacks read fixture
 * fields that a test sets before proposing. Tests drive the manager only through
 * TrackProposedEvent and advance the clock to cross holds and TTLs. Every read calls Drain first,
 * so queued writes are in the table before they are queried. The helpers Alarm, EarlyWarning and
 * Release fix how many proposals each transition takes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/che/alert_explanation_input.h"
#include "Core/che/che_decision_manager.h"
#include "Core/platform/base/clock.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using Database::testing::Rows;
using std::chrono::seconds;
using testing::CheLogCapture;

// The exact warning the manager logs for a raise with no handler; the test counts and levels it by
// this text, so it must match character for character.
constexpr char kNoHandler[] =
    "CHE decision manager not initialized with DbOperationsHandler; skipping persistence";

// What the advice function answers.
struct CannedAdvice {
  // The callback's return value; in the advice table both false and a true answer with empty texts
  // leave the built-in action and the reference as threshold.
  bool answer = false;
  // English advice text; when both texts are set the stored action is the English one, a newline,
  // then the Greek one.
  std::string en;
  // Greek advice text; stored alone as the action when the English text is empty.
  std::string el;
  // Offered warning threshold; in the table it replaces the reference when lower (75 against 90)
  // or when the reference is 0, and is ignored when higher (75 against 60).
  double warn = 0.0;
  double crit = 0.0;
};

// A manager on a fake clock writing to a database of its own, with a
// settable cause and canned advice.
class DecisionRowsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock_, stack_, cause_, cause_throws_ and advice_
  // exist before manager_; its lambdas capture this and read those fields at each call, not at
  // construction.
  DecisionRowsTest()
      : manager_(
            clock_,
            [this] {
              // Lets a test make the cause lookup fail; the manager is expected to log a warning
              // and still write the row.
              if (cause_throws_) throw std::runtime_error("no processes");
              // An empty cause leaves cause_process out of technical_details, as the plain early
              // warning shows.
              return cause_;
            },
            [this](const ProposedEvent&, std::string& en, std::string& el, double& warn,
                   double& crit) {
              // The out parameters are filled whatever the answer, so the manager must itself
              // ignore them when the answer is false.
              en = advice_.en;
              el = advice_.el;
              warn = advice_.warn;
              crit = advice_.crit;
              return advice_.answer;
            }) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(stack_.OpenWithSchema());
    // Initialize must come after the schema is open, so that raises persist to this stack's
    // tables.
    manager_.Initialize(&stack_.handler);
  }

  std::int64_t NowSeconds() const {
    // Wall ticks are 100-ns units, so dividing by 10'000'000 gives the whole seconds stored in the
    // timestamp and cooling_until columns.
    return kestrune::platform::ToWallTicks(clock_.WallNow()) / 10'000'000;
  }

  ProposedEvent Event(const std::string& metric, double confidence, std::int32_t severity = 2) {
    ProposedEvent e;
    e.kind = "che_anomaly";
    e.component = "CPU";
    e.component_id = "GLOBAL";
    e.metric = metric;
    e.units = '%';
    e.value = 97.456;
    e.reference = 90;
    e.confidence = confidence;
    e.severity = severity;
    e.title = "CPU busy";
    e.source = "CHE_Test";
    // The timestamp follows the fake clock, so a proposal built after Advance carries the later
    // time.
    e.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
    e.ttl_s = 3600;  // outlives the holds the tests wait out
    return e;
  }
  // Confidence 0.9 raises an alarm on the first proposal; the severity table asserts tier 2 after
  // a single call.
  Decision Alarm(ProposedEvent e) { return manager_.TrackProposedEvent(e); }
  // A mid confidence such as 0.6 needs the same proposal twice to reach tier 1; the first call's
  // decision is discarded.
  Decision EarlyWarning(ProposedEvent e) {
    manager_.TrackProposedEvent(e);
    return manager_.TrackProposedEvent(e);
  }
  // Three low readings after the hold release whatever is raised.
  void Release(const std::string& metric) {
    // 600 s passes the hold; three readings at 0.1 then pull the smoothed confidence down far
    // enough to release.
    clock_.Advance(seconds(600));
    for (int i = 0; i < 3; ++i) manager_.TrackProposedEvent(Event(metric, 0.1));
  }

  // One column of the row of `id`.
  std::string Column(const std::string& id, const std::string& column) {
    // Drains queued writes first, so the query sees every row the manager has sent so far.
    EXPECT_TRUE(stack_.Drain());
    const Rows rows = ManagerConnection(stack_.db)
                          .Query("SELECT " + column + " FROM alerts WHERE alert_id = '" + id + "'");
    // A marker such as "<0 rows>" or "<2 rows>" puts a missing or duplicated row into the failure
    // message instead of crashing on an empty result.
    return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
  }

  kestrune::testing::FakeClock clock_;
  DatabaseStack stack_;
  std::string cause_;
  bool cause_throws_ = false;
  CannedAdvice advice_;
  // Declared last, so it is constructed after, and destroyed before, the fields its callbacks
  // read.
  CheDecisionManager manager_;
};

TEST_F(DecisionRowsTest, ARaiseWritesTheWholeRow) {
  cause_ = "spinner";
  ProposedEvent e = Event("usage", 0.9);
  e.reasons = {"cpu_high", "thermal"};
  e.message = "Load stays high.";
  const Decision d = Alarm(e);
  // The record id must be a lower-case UUID in 8-4-4-4-12 form.
  static const std::regex uuid(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  ASSERT_TRUE(std::regex_match(d.record_id, uuid)) << d.record_id;

  ASSERT_TRUE(stack_.Drain());
  const Rows rows = ManagerConnection(stack_.db).Query(
      "SELECT timestamp, component_type, component_id, alert_type, severity, title, "
      "current_value, threshold_value, confidence_score, status, tier, proposal_key, "
      "decision_confidence, cooling_until, reason_codes, source, resolved_at, resolution_notes, "
      "baseline_value, failure_probability, failure_mode "
      "FROM alerts WHERE alert_id = '" + d.record_id + "'");
  const std::string now = std::to_string(NowSeconds());
  // On a raise, cooling_until is the raise second plus 600.
  const std::string cooling = std::to_string(NowSeconds() + 600);
  // Traced from the event: kind che_anomaly is stored as anomaly, severity 2 on an alarm as
  // critical, and reference 90 as 90.0. Reasons are joined by commas, and the proposal key is
  // component:component_id:metric. While active, resolved_at is 0 and the note is empty.
  const Rows expected = {{now, "CPU", "GLOBAL", "anomaly", "critical", "CPU busy", "97.456", "90.0",
                          "0.9", "active", "alarm", "CPU:GLOBAL:usage", "0.9", cooling,
                          "cpu_high,thermal", "CHE_Test", "0", "", "0.0", "0.0", ""}};
  EXPECT_EQ(rows, expected);

  // Built from the same helpers the manager calls, with the cause returned by the cause callback
  // and the event's reasons as evidence.
  const AlertExplanationInput input{"CPU", "usage", "%", 97.456, 90, "spinner", "CHE_Test"};
  const std::vector<std::string> evidence = {"cpu_high", "thermal"};
  EXPECT_EQ(Column(d.record_id, "description"),
            BuildAlertExplanation(input, "Load stays high.", evidence));
  EXPECT_EQ(Column(d.record_id, "recommended_action"), BuildRecommendedAction(input, evidence));
  // technical_details joins reasons with | where reason_codes uses commas; an alarm includes
  // severity, an early warning does not.
  EXPECT_EQ(Column(d.record_id, "technical_details"),
            "metric=usage, value=97.456, reference=90, units=%, severity=2, "
            "cause_process=spinner, reasons=cpu_high|thermal");
}

TEST_F(DecisionRowsTest, SeverityIsMappedByTier) {
  const struct {
    bool alarm;
    std::int32_t severity;
    const char* stored;
  } rows[] = {{true, 0, "critical"},  {false, 0, "info"},     {true, 5, "emergency"},
              {false, 5, "emergency"}, {false, 1, "warning"}, {false, 2, "critical"},
              {true, 3, "emergency"}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.alarm ? "alarm " : "early warning ") +
                 std::to_string(row.severity));
    // Each row gets its own metric, so no track from an earlier row is reused.
    const std::string metric = std::string("m").append(std::to_string(n++));
    Decision d;
    if (row.alarm) {
      d = Alarm(Event(metric, 0.9, row.severity));
    } else {
      // A bottleneck saturated for the last 30 s but not for the last 60 s
      // is an early warning whatever its severity.
      ProposedEvent e = Event(metric, 0.6, row.severity);
      e.kind = "bottleneck";
      e.reference = 100;
      e.value = 50;
      manager_.TrackProposedEvent(e);
      clock_.Advance(seconds(31));
      e.value = 99;
      // The timestamp must move with the clock, or the second reading would fall at the first
      // one's time.
      e.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
      d = manager_.TrackProposedEvent(e);
    }
    // Mapping read from the table: an alarm stores severity 0 as critical and 3 or 5 as emergency;
    // an early warning stores 0 as info, 1 as warning, 2 as critical and 5 as emergency.
    ASSERT_EQ(d.tier, row.alarm ? 2 : 1);
    EXPECT_EQ(Column(d.record_id, "severity"), row.stored);
    EXPECT_EQ(Column(d.record_id, "tier"), row.alarm ? "alarm" : "early_warning");
  }
}

TEST_F(DecisionRowsTest, AdviceTightensTheThresholdAndReplacesTheBuiltInAction) {
  const struct {
    const char* name;
    CannedAdvice advice;
    double reference;
    const char* action;  // nullptr: the built-in action
    double threshold;
  } rows[] = {
      {"a lower warn", {true, "Do less.", "Κάντε λιγότερα.", 75, 95}, 90,
       "Do less.\nΚάντε λιγότερα.", 75},
      {"a warn where there was no threshold", {true, "Do less.", "", 75, 0}, 0, "Do less.", 75},
      {"a higher warn", {true, "Do less.", "", 75, 0}, 60, "Do less.", 60},
      {"Greek only", {true, "", "Κάντε λιγότερα.", 0, 0}, 90, "Κάντε λιγότερα.", 90},
      {"no advice", {false, "", "", 0, 0}, 90, nullptr, 90},
      {"an answer without texts", {true, "", "", 50, 70}, 90, nullptr, 90},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the proposal, because the manager reads advice through the callback at raise
    // time.
    advice_ = row.advice;
    ProposedEvent e = Event(std::string("a").append(std::to_string(n++)), 0.9);
    e.reference = row.reference;
    const Decision d = Alarm(e);
    // With no advice the action comes from the built-in helper, with an empty cause and no
    // evidence, as the event carries none.
    const std::string expected =
        row.action != nullptr
            ? row.action
            : BuildRecommendedAction({"CPU", e.metric, "%", e.value, e.reference, "", "CHE_Test"},
                                     {});
    EXPECT_EQ(Column(d.record_id, "recommended_action"), expected);
    // Compared as a number, so that 75 and 75.0 match whatever text form the column uses.
    EXPECT_EQ(std::stod(Column(d.record_id, "threshold_value")), row.threshold);
  }
}

TEST_F(DecisionRowsTest, TechnicalDetailsFollowTheTierTheCauseAndTheEvidence) {
  ProposedEvent plain = Event("plain", 0.6);
  plain.value = 0.1 + 0.2;  // six significant digits: 0.3
  plain.reference = 1e-7;
  const Decision warning = EarlyWarning(plain);
  ASSERT_EQ(warning.tier, 1);
  // With no cause and no reasons only metric, value, reference and units remain; 0.1 + 0.2 prints
  // as 0.3 and 1e-7 in exponent form.
  EXPECT_EQ(Column(warning.record_id, "technical_details"),
            "metric=plain, value=0.3, reference=1e-07, units=%");

  // From here on, the cause callback returns a process name, which appears as cause_process.
  cause_ = "spinner";
  ProposedEvent reasoned = Event("reasoned", 0.6);
  reasoned.reasons = {"a", "b"};
  const Decision reasoned_warning = EarlyWarning(reasoned);
  EXPECT_EQ(Column(reasoned_warning.record_id, "technical_details"),
            "metric=reasoned, value=97.456, reference=90, units=%, cause_process=spinner, "
            "reasons=a|b");
}

TEST_F(DecisionRowsTest, ReleasesAndExpiriesResolveTheRow) {
  // An alarm released by low readings.
  const Decision alarm = Alarm(Event("alarm", 0.9));
  Release("alarm");
  EXPECT_EQ(Column(alarm.record_id, "status"), "resolved");
  // An alarm's release note ends in [alarm_resolved]; early warnings end in [warning_resolved].
  EXPECT_EQ(Column(alarm.record_id, "resolution_notes"), "alarm_resolved [alarm_resolved]");
  EXPECT_EQ(Column(alarm.record_id, "tier"), "alarm");
  // A release rewrites cooling_until to the release second plus 600.
  EXPECT_EQ(Column(alarm.record_id, "cooling_until"), std::to_string(NowSeconds() + 600));
  EXPECT_NE(Column(alarm.record_id, "resolved_at"), "0");
  double smoothed = 0.9;
  // Each low reading blends 0.3 of the new 0.1 with 0.7 of the old value: 0.9 becomes 0.66, then
  // 0.492, then 0.3744.
  for (int i = 0; i < 3; ++i) smoothed = 0.3 * 0.1 + 0.7 * smoothed;
  EXPECT_NEAR(std::stod(Column(alarm.record_id, "decision_confidence")), smoothed, 1e-12);

  // An early warning released by low readings.
  const Decision dropped = EarlyWarning(Event("dropped", 0.6));
  Release("dropped");
  EXPECT_EQ(Column(dropped.record_id, "resolution_notes"), "confidence_dropped [warning_resolved]");
  EXPECT_EQ(Column(dropped.record_id, "tier"), "early_warning");

  // An early warning that expires: resolved at the next proposal of any key.
  ProposedEvent expiring = Event("expiring", 0.6);
  expiring.ttl_s = 60;
  const Decision expired = EarlyWarning(expiring);
  // 60 s equals the TTL, so the warning counts as expired by the time the next proposal is
  // tracked.
  clock_.Advance(seconds(60));
  manager_.TrackProposedEvent(Event("other", 0.2));
  EXPECT_EQ(Column(expired.record_id, "resolution_notes"), "expired [warning_resolved]");
  EXPECT_EQ(Column(expired.record_id, "status"), "resolved");
  EXPECT_EQ(Column(expired.record_id, "cooling_until"), std::to_string(NowSeconds() + 600));
}

TEST_F(DecisionRowsTest, ARaiseAfterAReleaseRewritesTheOneRow) {
  const Decision first = Alarm(Event("again", 0.9));
  Release("again");
  ASSERT_EQ(Column(first.record_id, "status"), "resolved");
  ProposedEvent second = Event("again", 0.95, 1);
  second.value = 99.5;
  second.title = "CPU busier";
  const Decision again = Alarm(second);
  // The same key reuses the record id; the query below reads the whole table to prove the row was
  // updated, not duplicated.
  EXPECT_EQ(again.record_id, first.record_id);
  ASSERT_TRUE(stack_.Drain());
  const Rows rows = ManagerConnection(stack_.db).Query(
      "SELECT status, title, current_value, resolved_at, resolution_notes, timestamp FROM alerts");
  const Rows expected = {
      {"active", "CPU busier", "99.5", "0", "", std::to_string(NowSeconds())}};
  EXPECT_EQ(rows, expected);
}

TEST_F(DecisionRowsTest, WithoutAHandlerRaisesWarnAndReleasesStaySilent) {
  // Detaches the handler the fixture attached, so nothing from this test reaches the database.
  manager_.Initialize(nullptr);
  CheLogCapture log;
  Alarm(Event("x", 0.9));
  EarlyWarning(Event("y", 0.6));
  // One warning per raise: one for the alarm and one for the early warning's raising call.
  EXPECT_EQ(log.Count(kNoHandler), 2u);
  EXPECT_EQ(log.LevelOf(kNoHandler), LogLevel::WARN);
  ASSERT_EQ(manager_.GetActiveAlarms().size(), 1u);
  log.Clear();
  Release("x");
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
  // Releases log nothing when there is no handler.
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_TRUE(stack_.Drain());
  // Nothing was queued, so the table stays empty.
  EXPECT_EQ(ManagerConnection(stack_.db).Int("SELECT COUNT(*) FROM alerts"), 0);
}

TEST_F(DecisionRowsTest, AThrowingCauseLookupIsLoggedAndTheRowStillWritten) {
  cause_throws_ = true;
  CheLogCapture log;
  const Decision alarm = Alarm(Event("x", 0.9));
  const Decision warning = EarlyWarning(Event("y", 0.6));
  // Each tier has its own log line for a failed cause lookup.
  EXPECT_EQ(log.LevelOf("CHE: failed to get top resource process for alarm"), LogLevel::WARN);
  EXPECT_EQ(log.LevelOf("CHE: failed to get top resource process for early warning"),
            LogLevel::WARN);
  EXPECT_EQ(Column(alarm.record_id, "status"), "active");
  EXPECT_EQ(Column(warning.record_id, "status"), "active");
  // The failed lookup leaves cause_process out; the row is otherwise written as usual.
  EXPECT_EQ(Column(alarm.record_id, "technical_details"),
            "metric=x, value=97.456, reference=90, units=%, severity=2");
}

}  // namespace
}  // namespace Kestrune::CHE
