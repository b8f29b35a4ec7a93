// The alert list, its objects and the three alert actions.
#include <gtest/gtest.h>

#include <string>

#include "Bridge/browser/http-server/alerts_json.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/identity_database.h"
#include "tests/Bridge/browser/http-server/parse_json.h"

namespace kestrune::service {
namespace {

using Kestrune::Database::Alert;
using Kestrune::Database::AlertSeverity;
using Kestrune::Database::AlertStatus;
using Kestrune::Database::AlertType;
using kestrune::testing::HttpAnswer;

// 2025-01-01 00:00:00 UTC, the fake clock's wall time.
constexpr std::int64_t kNow = 1735689600;

// Named control characters, the quote and the backslash get JSON escapes. Other control bytes,
// including 0x7F, become a space. Each byte of an invalid UTF-8 sequence also becomes one space,
// so the byte length is kept, while valid multi-byte text passes through unchanged.
TEST(SanitizeAlertStringTest, EscapesControlBytesAndKeepsValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\x01x\x7F", " x "},
      {"Υψηλή θερμοκρασία", "Υψηλή θερμοκρασία"},
      {"é€😀", "é€😀"},
      {"bad\xC3(", "bad ("},    // a lead byte without its continuation
      {"\xE2\x82", "  "},       // a cut sequence
      {"\xC0\xAF", "  "},       // overlong
      {"\xED\xA0\x80", "   "},  // a surrogate
      {"\x80\xFF", "  "},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SanitizeAlertString(text), expected) << text;
}

// days may be a number or a numeric string. The result falls back to 7 when days is absent,
// non-numeric, empty or beyond 32-bit range. Negative values are kept, and digits are read up to
// the first non-digit, so "14x" gives 14.
TEST(ParseSuppressDaysTest, ReadsTheDaysMemberOrDefaultsToSeven) {
  const std::pair<std::string, std::int32_t> cases[] = {
      {"{\"days\":3}", 3},
      {"{\"days\":\"3\"}", 3},
      {"", 7},
      {"{\"days\":\"abc\"}", 7},
      {"{\"days\":\"\"}", 7},
      {"{\"days\":-2}", -2},
      {"{\"days\": 14x}", 14},
      {"{\"days\":99999999999}", 7},
      {"{\"days\":\"\",\"n\":5}", 5},
      {"{\"x\":1}", 7},
      {"days", 7},
  };
  for (const auto& [body, days] : cases) EXPECT_EQ(ParseSuppressDays(body), days) << body;
}

TEST(WriteAlertJsonTest, WritesOneAlertMemberByMember) {
  Alert alert;
  alert.alert_id = "a-1";
  alert.timestamp = kNow;
  alert.component_type = "CPU";
  alert.component_id = "CPU0";
  // Per the expected text, alert type 7 prints as threshold and severity 9 prints as info.
  alert.alert_type = static_cast<AlertType>(7);
  alert.severity = static_cast<AlertSeverity>(9);
  alert.title = "Θερμοκρασία\tυψηλή";
  alert.description = "Too hot";
  alert.why_important = "Heat wears parts";
  alert.how_to_fix = "Clean the fan";
  alert.current_value = 85;
  // Numbers print with two decimals: 80.004 gives 80.00, 60.125 gives 60.12, 0.956 gives 0.96 and
  // 1e6 gives 1000000.00.
  alert.threshold_value = 80.004;
  alert.baseline_value = 60.125;
  alert.deviation_sigma = -2.5;
  alert.failure_probability = 0.956;
  alert.time_to_failure_hours = 1e6;
  alert.confidence_score = 0;
  alert.recommended_action = "Check \"cooling\"";
  alert.system_links = {"ms-settings:power"};
  alert.status = AlertStatus::Acknowledged;
  // The description goes out as "message". The top-level "type" repeats the severity, and
  // "acknowledged" is true for the Acknowledged status.
  EXPECT_EQ(WriteAlertJson(alert),
            "{\"id\":\"a-1\",\"timestamp\":1735689600,\"timestampMs\":1735689600000,"
            "\"component\":\"CPU\",\"componentId\":\"CPU0\",\"type\":\"info\","
            "\"alertType\":\"threshold\",\"severity\":\"info\",\"message\":\"Too hot\","
            "\"title\":\"Θερμοκρασία\\tυψηλή\",\"currentValue\":85.00,\"thresholdValue\":80.00,"
            "\"baselineValue\":60.12,\"deviationSigma\":-2.50,\"failureProbability\":0.96,"
            "\"timeToFailureHours\":1000000.00,\"confidenceScore\":0.00,"
            "\"recommendedAction\":\"Check \\\"cooling\\\"\",\"whyImportant\":\"Heat wears parts\","
            "\"howToFix\":\"Clean the fan\",\"systemLinks\":[\"ms-settings:power\"],"
            "\"acknowledged\":true,\"status\":\"acknowledged\"}");

  // Status 5 prints as suppressed, with acknowledged false.
  alert.status = static_cast<AlertStatus>(5);
  alert.severity = AlertSeverity::Critical;
  alert.alert_type = AlertType::Degradation;
  const std::string json = WriteAlertJson(alert);
  EXPECT_NE(
      json.find("\"type\":\"critical\",\"alertType\":\"degradation\",\"severity\":\"critical\""),
      std::string::npos);
  EXPECT_NE(json.find("\"acknowledged\":false,\"status\":\"suppressed\"}"), std::string::npos);
}

// An HTTP server backed by an identity database, started with no gRPC bridge.
class AlertRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.server().SetGrpcBridge(nullptr);
    harness.Start();
  }

  // Fixed component, type, severity and title. extra_columns and extra_values must each begin with
  // a comma so they continue the column and value lists. A failed insert ends only this helper,
  // and the test carries on after it.
  void Insert(const std::string& id, std::int64_t timestamp, const std::string& extra_columns = "",
              const std::string& extra_values = "") {
    ASSERT_TRUE(database.handler()
                    .ExecuteSQL("INSERT INTO alerts (alert_id, timestamp, component_type, "
                                "component_id, alert_type, severity, title" +
                                    extra_columns +
                                    ") VALUES (?, ?, 'Disk', 'C:', 'anomaly', 'warning', 'Slow'" +
                                    extra_values + ")",
                                {id, timestamp})
                    .success);
  }

  std::string Column(const std::string& id, const std::string& column) {
    Kestrune::Database::DbOperationsHandler::Rows rows;
    database.handler().QueryRows("SELECT " + column + " FROM alerts WHERE alert_id = ?", {id},
                                 rows);
    // A missing row reads as "<gone>", so a deletion can be compared like any other value.
    return rows.empty() ? "<gone>" : rows.front().front();
  }

  kestrune::testing::IdentityDatabase database{"Blue Harbor", "Ops Team"};
  kestrune::testing::HttpServerHarness harness{kestrune::testing::ShortLimits(),
                                               &database.handler()};
};

TEST_F(AlertRoutesTest, TheListCarriesTheStoredRowsNewestFirst) {
  // The stored description holds the message and both help sections. The list splits it at the
  // "Why this matters:" and "How to fix:" headings into message, whyImportant and howToFix.
  Insert("row", kNow - 10, ", description, current_value, confidence_score",
         ", 'Disk slow\n\nWhy this matters:\nData waits\n\nHow to fix:\nDefragment', 12.345, "
         "0.5");
  HttpAnswer answer = harness.Get("/api/alerts");
  EXPECT_EQ(answer.status, 200);
  // Members with nothing stored, such as recommendedAction and systemLinks, are left out, while
  // missing numbers print as 0.00. The outer timestamp is the fake clock's now in milliseconds.
  EXPECT_EQ(answer.body,
            "{\"alerts\":[{\"id\":\"row\",\"timestamp\":1735689590,\"timestampMs\":1735689590000,"
            "\"component\":\"Disk\",\"componentId\":\"C:\",\"type\":\"warning\","
            "\"alertType\":\"anomaly\",\"severity\":\"warning\",\"message\":\"Disk slow\","
            "\"title\":\"Slow\",\"currentValue\":12.35,\"thresholdValue\":0.00,"
            "\"baselineValue\":0.00,\"deviationSigma\":0.00,\"failureProbability\":0.00,"
            "\"timeToFailureHours\":0.00,\"confidenceScore\":0.50,\"whyImportant\":\"Data waits\","
            "\"howToFix\":\"Defragment\",\"acknowledged\":false,\"status\":\"active\"}],"
            "\"count\":1,\"timestamp\":1735689600000}");

  // There are now 151 rows. The list is capped at 100, newest first, so it runs from bulk-149 down
  // to bulk-50 and the older rows are dropped.
  for (int i = 0; i < 150; ++i) Insert("bulk-" + std::to_string(i), kNow + i);
  const Json::Value list = kestrune::testing::ParseJson(harness.Get("/api/alerts").body);
  ASSERT_EQ(list["alerts"].size(), 100u);
  EXPECT_EQ(list["count"].asInt(), 100);
  EXPECT_EQ(list["alerts"][0]["id"].asString(), "bulk-149");
  EXPECT_EQ(list["alerts"][99]["id"].asString(), "bulk-50");
}

TEST(AlertListTest, AnUnopenedDatabaseGivesTheFailureForm) {
  Kestrune::Database::testing::DatabaseStack unopened;
  kestrune::testing::HttpServerHarness harness{kestrune::testing::ShortLimits(), &unopened.handler};
  harness.Start();
  const HttpAnswer answer = harness.Get("/api/alerts");
  EXPECT_EQ(answer.status, 200);
  // Without an open database the route still answers 200, with an error member in place of count.
  EXPECT_EQ(answer.body, "{\"alerts\":[],\"error\":\"Database not initialized\"}");
}

// The target id contains a quote, and another id is its prefix. The checks confirm that the id is
// matched as one whole value and that only its own row changes.
TEST_F(AlertRoutesTest, ActionsChangeOnlyTheirRow) {
  const struct {
    std::string action;
    std::string body;
    std::string status;  // the row's status afterwards, "<gone>" when deleted
    std::string until;   // suppressed_until afterwards
  } cases[] = {
      {"acknowledge", "", "acknowledged", ""},
      {"dismiss", "", "<gone>", "<gone>"},
      {"suppress", "{\"days\":3}", "suppressed", std::to_string(kNow + 3 * 86400)},
      {"suppress", "{\"days\":\"3\"}", "suppressed", std::to_string(kNow + 3 * 86400)},
      {"suppress", "", "suppressed", std::to_string(kNow + 7 * 86400)},
      {"suppress", "{\"days\":\"abc\"}", "suppressed", std::to_string(kNow + 7 * 86400)},
      {"suppress", "{\"days\":\"\"}", "suppressed", std::to_string(kNow + 7 * 86400)},
  };
  // Suppression ends at now plus days times 86400, so 3 days gives kNow + 259200 and the default 7
  // days gives kNow + 604800.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    // The table is emptied and refilled for each case, so an earlier action leaves nothing behind.
    ASSERT_TRUE(database.handler().ExecuteSQL("DELETE FROM alerts").success);
    Insert("it's", kNow);
    Insert("it", kNow);
    Insert("other", kNow);
    const HttpAnswer answer = harness.Post("/api/alerts/it's/" + c.action, c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"success\":true}");
    EXPECT_EQ(Column("it's", "status"), c.status);
    EXPECT_EQ(Column("it's", "COALESCE(suppressed_until, '')"), c.until);
    EXPECT_EQ(Column("it", "status"), "active");
    EXPECT_EQ(Column("other", "status"), "active");
  }
}

// Only a path of exactly id/action with a known lower-case action is accepted. An unknown id still
// answers success, since the update simply matches no row.
TEST_F(AlertRoutesTest, BadActionsAndFailingUpdatesAreRefused) {
  Insert("abc", kNow);
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/alerts/abc", 400, "{\"error\":\"Missing action\"}"},
      {"/api/alerts/abc/close", 400, "{\"error\":\"Unknown action\"}"},
      {"/api/alerts/abc/Dismiss", 400, "{\"error\":\"Unknown action\"}"},
      {"/api/alerts/abc/dismiss/now", 400, "{\"error\":\"Unknown action\"}"},
      {"/api/alerts/unknown/acknowledge", 200, "{\"success\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = harness.Post(c.target, "");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(Column("abc", "status"), "active");
  }
  // A GET on an action path is not handled as an action and answers plain text.
  EXPECT_EQ(harness.Get("/api/alerts/abc/dismiss").Header("Content-Type"), "text/plain");
  EXPECT_EQ(Column("abc", "status"), "active");

  // After shutdown the update fails, and the route answers 500 with its own error text.
  database.handler().Shutdown();
  const HttpAnswer failed = harness.Post("/api/alerts/abc/acknowledge", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"Failed to update alert\"}");
}

}  // namespace
}  // namespace kestrune::service
