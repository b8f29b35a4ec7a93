// The decision-record objects, the decision-records document and the
// filtered, explained form of "/api/che/decision-records".
#include "Bridge/browser/http-server/decision_records_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/Bridge/browser/http-server/parse_json.h"
#include "tests/Core/che/decision_records_fixture.h"

namespace kestrune::service {
namespace {

using Kestrune::CHE::AlarmRecord;
using Kestrune::CHE::EarlyWarningRecord;
using Kestrune::CHE::testing::kNewYearTicks;
using Kestrune::CHE::testing::MakeAlarm;
using Kestrune::CHE::testing::MakeEarlyWarning;
using Kestrune::CHE::testing::MakeEvent;
using kestrune::testing::ParseJson;

// Record times are in ticks of 100 ns: 10,000 per millisecond and 10,000,000 per second.
constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Collects each record's "id" in the order written, so the filter cases can compare which records
// were kept and in what order.
std::vector<std::string> IdsOf(const Json::Value& records) {
  std::vector<std::string> ids;
  for (const Json::Value& record : records) ids.push_back(record["id"].asString());
  return ids;
}

TEST(DecisionRecordJsonTest, WritesAnEarlyWarningMemberByMemberWithEscapedTexts) {
  // Sub-millisecond remainders are cut, not rounded.
  EarlyWarningRecord warning = MakeEarlyWarning(
      "w\"1", MakeEvent("che_anomaly", kNewYearTicks + 500 * kTicksPerMs + 9'999),
      kNewYearTicks + 19'999, kNewYearTicks + 3 * kTicksPerMs,
      {"z-score 4.2", "quote \" and\nline", "\x01"});
  warning.event.title = "Disk \"C:\"\tis hot";
  EXPECT_EQ(WriteDecisionRecordJson(warning),
            "{\"id\":\"w\\\"1\",\"componentType\":\"Disk\",\"componentId\":\"C\","
            "\"metricName\":\"temperature\",\"summary\":\"Disk \\\"C:\\\"\\tis hot\","
            "\"evidence\":\"61.5 C against 55 C\",\"confidence\":0.75,\"tier\":\"early_warning\","
            "\"firstDetectedMs\":1735689600001,\"lastUpdatedMs\":1735689600003,"
            "\"reasonCodes\":[\"z-score 4.2\",\"quote \\\" and\\nline\",\"\\u0001\"],"
            "\"proposalKey\":\"Disk:C:temperature\",\"source\":\"che_engine\","
            "\"metricUnits\":\"C\",\"metricValue\":61.5,\"referenceValue\":55,"
            "\"proposedSeverity\":2}");
}

TEST(DecisionRecordJsonTest, AnAlarmIsUpdatedAtItsEventsTimeAndSharesTheWarningsKey) {
  const auto event = MakeEvent("che_anomaly", kNewYearTicks + 500 * kTicksPerMs);
  // An early warning's lastUpdatedMs is its own update time, here one ms after kNewYearTicks.
  const Json::Value warning =
      ParseJson(WriteDecisionRecordJson(MakeEarlyWarning("w", event, kNewYearTicks, kNewYearTicks + kTicksPerMs, {})));
  const Json::Value alarm =
      ParseJson(WriteDecisionRecordJson(MakeAlarm("a", event, kNewYearTicks - kTicksPerSecond, {})));
  EXPECT_EQ(alarm["tier"].asString(), "alarm");
  EXPECT_EQ(alarm["firstDetectedMs"].asUInt64(), 1735689599000u);
  // An alarm's lastUpdatedMs is its event's time (+500 ms), and firstDetectedMs is its own time
  // (one second earlier, 1735689599000).
  EXPECT_EQ(alarm["lastUpdatedMs"].asUInt64(), 1735689600500u);
  EXPECT_EQ(warning["lastUpdatedMs"].asUInt64(), 1735689600001u);
  // Both kinds build the proposal key from the same event, so a warning and its alarm carry equal
  // keys.
  EXPECT_EQ(alarm["proposalKey"], warning["proposalKey"]);
  EXPECT_EQ(alarm["reasonCodes"], Json::Value(Json::arrayValue));
  EXPECT_DOUBLE_EQ(alarm["confidence"].asDouble(), 0.9);
}

// NaN and both infinities are written as 0 rather than as text JSON cannot hold.
TEST(DecisionRecordJsonTest, NumbersThatAreNotFiniteAreWrittenZero) {
  AlarmRecord alarm = MakeAlarm("a", MakeEvent("che_anomaly", kNewYearTicks), kNewYearTicks, {});
  alarm.confidence = std::numeric_limits<double>::quiet_NaN();
  alarm.event.value = std::numeric_limits<double>::infinity();
  alarm.event.reference = -std::numeric_limits<double>::infinity();
  alarm.event.component = "Dis\"k";
  const Json::Value parsed = ParseJson(WriteDecisionRecordJson(alarm));
  EXPECT_EQ(parsed["confidence"].asDouble(), 0.0);
  EXPECT_EQ(parsed["metricValue"].asDouble(), 0.0);
  EXPECT_EQ(parsed["referenceValue"].asDouble(), 0.0);
  // The key joins component, id and metric with ":" and keeps the quote in the raw component. It
  // survives the escape and parse unchanged.
  EXPECT_EQ(parsed["proposalKey"].asString(), "Dis\"k:C:temperature");
}

TEST(DecisionRecordsJsonTest, ListsBothKindsInOrderUnderThePipelineFlag) {
  // With no records both lists are still present, empty, beside the flag.
  EXPECT_EQ(BuildDecisionRecordsJson(false, {}, {}),
            "{\"pipelineEnabled\":false,\"earlyWarnings\":[],\"alarms\":[]}");
  EXPECT_EQ(BuildDecisionRecordsJson(true, {}, {}),
            "{\"pipelineEnabled\":true,\"earlyWarnings\":[],\"alarms\":[]}");

  const auto event = MakeEvent("che_anomaly", kNewYearTicks);
  const std::vector<EarlyWarningRecord> warnings = {
      MakeEarlyWarning("w2", event, kNewYearTicks, kNewYearTicks, {}),
      MakeEarlyWarning("w1", event, kNewYearTicks, kNewYearTicks, {})};
  const std::vector<AlarmRecord> alarms = {MakeAlarm("a1", event, kNewYearTicks, {"x"})};
  // Records keep the order they are given (w2 before w1), and each is written exactly as
  // WriteDecisionRecordJson writes it alone.
  EXPECT_EQ(BuildDecisionRecordsJson(true, warnings, alarms),
            "{\"pipelineEnabled\":true,\"earlyWarnings\":[" + WriteDecisionRecordJson(warnings[0]) +
                "," + WriteDecisionRecordJson(warnings[1]) + "],\"alarms\":[" +
                WriteDecisionRecordJson(alarms[0]) + "]}");
}

TEST(DecisionRecordFilterTest, ReadsTheThreeParametersFromTheTarget) {
  struct Case {
    const char* target;
    const char* subsystem;
    const char* tier;
    std::uint64_t since;
  };
  // since behaves like an unsigned 64-bit prefix parse: leading junk gives 0, trailing junk is
  // dropped, and a value past 2^64 - 1 gives 0. Query values are percent-decoded, so %20 gives a
  // space before +7 and al%61rm gives "alarm".
  const Case cases[] = {
      {"/api/che/decision-records", "", "", 0},
      {"/api/che/decision-records?", "", "", 0},
      {"/api/che/decision-records?subsystem=che_anomaly&tier=early&since=5", "che_anomaly", "early", 5},
      {"/api/che/decision-records?since=abc", "", "", 0},
      {"/api/che/decision-records?since=12x", "", "", 12},
      {"/api/che/decision-records?since=%20+7", "", "", 7},
      {"/api/che/decision-records?since=18446744073709551615", "", "", 18446744073709551615u},
      {"/api/che/decision-records?since=18446744073709551616", "", "", 0},
      {"/api/che/decision-records?tier=al%61rm", "", "alarm", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const DecisionRecordFilter filter = ReadDecisionRecordFilter(c.target);
    EXPECT_EQ(filter.subsystem, c.subsystem);
    EXPECT_EQ(filter.tier, c.tier);
    EXPECT_EQ(filter.since_ms, c.since);
  }
}

// since keeps a record whose event time in ms is at least since. w_cpu's event is at
// 1735689600000, so since=...000 keeps it and ...001 drops it. a_cpu's event is one second later
// at ...601000, so only ...601001 drops it. w_sw's event is at 11 ms: since=11 keeps it, since=12
// drops it.
TEST(FilteredDecisionRecordsJsonTest, FiltersByKindTierAndEventTime) {
  // A warning whose own update is newer than its event: the filter times it
  // by the event.
  const std::vector<EarlyWarningRecord> warnings = {
      MakeEarlyWarning("w_cpu", MakeEvent("che_anomaly", kNewYearTicks), kNewYearTicks,
                       kNewYearTicks + 10 * kTicksPerSecond, {}),
      MakeEarlyWarning("w_sw", MakeEvent("software_change", 11 * kTicksPerMs), 0, 0, {})};
  const std::vector<AlarmRecord> alarms = {
      MakeAlarm("a_cpu", MakeEvent("che_anomaly", kNewYearTicks + kTicksPerSecond), kNewYearTicks, {})};

  using Ids = std::vector<std::string>;
  struct Case {
    const char* query;
    Ids warnings;
    Ids alarms;
  };
  // tier matches only the exact "early" or "alarm"; any other value, such as "EARLY" or "all",
  // filters nothing. subsystem is compared case-sensitively against the event kind.
  const Case cases[] = {
      {"", {"w_cpu", "w_sw"}, {"a_cpu"}},
      {"?tier=early", {"w_cpu", "w_sw"}, {}},
      {"?tier=alarm", {}, {"a_cpu"}},
      {"?tier=EARLY", {"w_cpu", "w_sw"}, {"a_cpu"}},
      {"?tier=all", {"w_cpu", "w_sw"}, {"a_cpu"}},
      {"?since=abc", {"w_cpu", "w_sw"}, {"a_cpu"}},
      {"?since=99999999999999999999", {"w_cpu", "w_sw"}, {"a_cpu"}},
      {"?since=12x", {"w_cpu"}, {"a_cpu"}},
      {"?since=11", {"w_cpu", "w_sw"}, {"a_cpu"}},
      {"?since=1735689600000", {"w_cpu"}, {"a_cpu"}},
      {"?since=1735689600001", {}, {"a_cpu"}},
      {"?since=1735689601001", {}, {}},
      {"?subsystem=che_anomaly", {"w_cpu"}, {"a_cpu"}},
      {"?subsystem=CHE_ANOMALY", {}, {}},
      {"?subsystem=software_change&tier=alarm", {}, {}},
      {"?tier=early&since=12", {"w_cpu"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The cause callback returns an empty text here; these cases check only which ids remain.
    const std::string text = BuildFilteredDecisionRecordsJson(
        true, warnings, alarms, ReadDecisionRecordFilter(std::string("/api/che/decision-records") + c.query),
        [] { return std::string(); });
    const Json::Value document = ParseJson(text);
    EXPECT_TRUE(document["pipelineEnabled"].asBool());
    EXPECT_EQ(IdsOf(document["earlyWarnings"]), c.warnings);
    EXPECT_EQ(IdsOf(document["alarms"]), c.alarms);
  }
}

TEST(FilteredDecisionRecordsJsonTest, AppendsTheExplanationsAndAsksForTheCauseOncePerListedRecord) {
  const auto event = MakeEvent("che_anomaly", kNewYearTicks);
  const std::vector<EarlyWarningRecord> warnings = {
      MakeEarlyWarning("w", event, kNewYearTicks, kNewYearTicks, {"r"})};
  const std::vector<AlarmRecord> alarms = {MakeAlarm("a1", event, kNewYearTicks, {}),
                                           MakeAlarm("a2", event, kNewYearTicks, {})};
  int asked = 0;
  // The tier filter leaves only the two alarms, so the cause callback runs twice and the warning
  // is never explained. The records still appear even though the pipeline flag is false.
  const std::string text = BuildFilteredDecisionRecordsJson(
      false, warnings, alarms, ReadDecisionRecordFilter("/?tier=alarm"), [&asked]() -> std::string {
        ++asked;
        throw std::runtime_error("no process list");
      });
  EXPECT_EQ(asked, 2);
  // The cause lookup failed, so the cause lines fall back to the event's
  // source; the event's message follows the six lines.
  const std::string description =
      "Effect: Disk temperature is 61.50 C (threshold ~55.00 C).\\n"
      "Cause: detected by che_engine.\\n"
      "Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.\\n"
      "Αποτέλεσμα: Disk temperature είναι 61.50 C (Όριο ~55.00 C).\\n"
      "Αιτία: ανιχνεύθηκε από che_engine.\\n"
      "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM.\\n"
      "61.5 C against 55 C";
  const std::string recommended_action =
      "EN: Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.\\n"
      "EL: Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM.";
  // Each listed record is its plain object with the closing brace replaced by the two explanation
  // members and a new brace.
  const auto explained = [&](const std::string& record) {
    return record.substr(0, record.size() - 1) + ",\"description\":\"" + description +
           "\",\"recommendedAction\":\"" + recommended_action + "\"}";
  };
  EXPECT_EQ(text, "{\"pipelineEnabled\":false,\"earlyWarnings\":[],\"alarms\":[" +
                      explained(WriteDecisionRecordJson(alarms[0])) + "," +
                      explained(WriteDecisionRecordJson(alarms[1])) + "]}");
}

}  // namespace
}  // namespace kestrune::service
