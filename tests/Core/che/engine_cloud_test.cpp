/*
 * Tests of the engine's cloud exchange statistics. The counters are process-wide, shared through
 * GetCloudExchangeCounters, so the fixture zeroes them before and after each test and restores an
 * empty process configuration. The tests check the JSON document GetCloudStatsJson builds, the
 * connectivity freshness window taken from CLOUD_CONNECTIVITY_FRESH_MINUTES, rollup and seasonal
 * figures, and the rule that database increments happen only once a handler is bound while the
 * in-memory counters always move.
 */
#include <gtest/gtest.h>

#include <string>

#include "Core/che/che_engine.h"
#include "Core/che/cloud_exchange_counters.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/process_config.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using testing::FreshEngine;
using Peer = CHEEngineTestPeer;
using std::chrono::minutes;
using std::chrono::seconds;

class CloudStatsTest : public ::testing::Test {
 protected:
  // The counters outlive any engine, so earlier tests would otherwise leak into the expected
  // figures.
  void SetUp() override { Peer::ResetCloudCounters(); }
  void TearDown() override {
    Peer::ResetCloudCounters();
    // An empty configuration undoes SetFreshMinutes, so the setting does not reach later tests.
    EXPECT_TRUE(kestrune::testing::UseProcessConfig(""));
  }

  // The freshness setting, loaded into the process-wide configuration.
  static void SetFreshMinutes(int value) {
    // Writes a one-line configuration such as "CLOUD_CONNECTIVITY_FRESH_MINUTES=5\n".
    ASSERT_TRUE(kestrune::testing::UseProcessConfig("CLOUD_CONNECTIVITY_FRESH_MINUTES=" +
                                                    std::to_string(value) + "\n"));
  }
};

TEST_F(CloudStatsTest, TheDocumentAfterAProbeAndThreeAdviceReports) {
  FreshEngine fresh;
  CHEEngine& engine = *fresh.engine;
  EXPECT_NE(engine.GetCloudStatsJson().find("\"advice_avg_ms\":0,\"cloud_ok\":false,"),
            std::string::npos);

  // The probe is recorded four minutes in the past, so conn_last_ok_ms ends up 240000 ms below
  // last_success_ms.
  fresh.clock.SetWall(fresh.clock.WallNow() - minutes(4));
  engine.RecordCloudConnectivity(true);
  fresh.clock.Advance(minutes(4));
  engine.RecordAdviceResult(true, 100, false, "a");
  engine.RecordAdviceResult(true, 300, false, "b");
  // A cache hit still counts as a success, and its 0 ms enters the average: (100 + 300 + 0) / 3 =
  // 133.333.
  engine.RecordAdviceResult(true, 0, true, "");
  EXPECT_EQ(engine.GetCloudStatsJson(),
            "{\"advice_success\":3,\"advice_failure\":0,\"advice_cache_hits\":1,"
            "\"advice_avg_ms\":133.333,\"cloud_ok\":true,\"last_success_ms\":1797060600000,"
            "\"last_failure_ms\":0,\"conn_last_ok_ms\":1797060360000,\"conn_last_err_ms\":0,"
            "\"rollup_flushes\":0,\"rollup_states_total\":0,\"rollup_samples_total\":0,"
            "\"hour_of_day\":7,\"load_band\":0,\"baseline_cpu_c\":0,\"current_cpu_c\":0,"
            "\"baseline_gpu_c\":0,\"current_gpu_c\":0,\"opp_last_ms\":0,\"opp_sent_today\":0}");

  // After the failure reports, both failure times equal the current wall time in milliseconds, and
  // the total advice time stays 400 because the failure reported 0 ms.
  engine.RecordAdviceResult(false, 0, false, "");
  engine.RecordCloudResult(false);
  engine.RecordCloudConnectivity(false);
  const CloudExchangeCounters& c = GetCloudExchangeCounters();
  EXPECT_EQ(c.advice_failure.load(), 1);
  EXPECT_EQ(c.last_failure_ms.load(), 1797060600000);
  EXPECT_EQ(c.conn_last_err_ms.load(), 1797060600000);
  EXPECT_EQ(c.advice_total_ms.load(), 400);
}

// A probe is fresh at exactly five minutes and stale at six. Raising the setting to ten makes it
// fresh again without a new probe, so the setting is read when the document is built.
TEST_F(CloudStatsTest, ConnectivityIsFreshForTheConfiguredMinutes) {
  SetFreshMinutes(5);
  FreshEngine fresh;
  fresh.engine->RecordCloudConnectivity(true);
  fresh.clock.Advance(minutes(5));
  EXPECT_NE(fresh.engine->GetCloudStatsJson().find("\"cloud_ok\":true"), std::string::npos);
  fresh.clock.Advance(minutes(1));
  EXPECT_NE(fresh.engine->GetCloudStatsJson().find("\"cloud_ok\":false"), std::string::npos);
  SetFreshMinutes(10);
  EXPECT_NE(fresh.engine->GetCloudStatsJson().find("\"cloud_ok\":true"), std::string::npos);
}

TEST_F(CloudStatsTest, RollupFlushesCountEvenWhenEmpty) {
  FreshEngine fresh;
  fresh.engine->RecordRollupFlush(0, 0);
  // Negative figures still count as a flush but add nothing, so the totals are 2 and 30 after
  // three flushes.
  fresh.engine->RecordRollupFlush(-3, -40);
  fresh.engine->RecordRollupFlush(2, 30);
  EXPECT_NE(fresh.engine->GetCloudStatsJson().find(
                "\"rollup_flushes\":3,\"rollup_states_total\":2,\"rollup_samples_total\":30,"),
            std::string::npos);
}

TEST_F(CloudStatsTest, SeasonalSectionOfTheCurrentHourAndBand) {
  FreshEngine fresh;
  // Feeds CPU load and temperature through the normal sample path with no spacing between records.
  testing::StreamDriver driver(*fresh.engine, fresh.clock, seconds(0));
  driver.RotateTo({{"CPU", "CPU0", "utilization_percent", 45}, {"CPU", "CPU0", "temperature", 60}},
                  11);
  EXPECT_NE(fresh.engine->GetCloudStatsJson().find(
                "\"hour_of_day\":7,\"load_band\":2,\"baseline_cpu_c\":60,\"current_cpu_c\":60,"
                "\"baseline_gpu_c\":0,\"current_gpu_c\":0,"),
            std::string::npos)
      << fresh.engine->GetCloudStatsJson();
  // The last load is taken every ten samples.
  std::int64_t total = 20;
  // Each RotateTo ends on a total ten samples later, so the load band is re-read from the last
  // load. Loads of 100, 99.9 and 0 fall in bands 5, 4 and 0.
  for (const auto& [load, band] : std::vector<std::pair<double, std::string>>{
           {100, "5"}, {99.9, "4"}, {0, "0"}}) {
    driver.RotateTo({{"CPU", "CPU0", "utilization_percent", load}}, total);
    total += 10;
    EXPECT_NE(fresh.engine->GetCloudStatsJson().find("\"load_band\":" + band + ","),
              std::string::npos)
        << load;
  }
}

// An increment changes the database row only after a handler is bound; without one only memory
// moves, and a failing write still leaves memory right.
TEST_F(CloudStatsTest, IncrementsReachTheRowOnlyWithAHandler) {
  DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  const auto row = [&] {
    return ManagerConnection(stack.db).Query(
        "SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms, "
        "rollup_flushes, rollup_states, rollup_samples FROM che_cloud_stats WHERE id = 1");
  };
  // The schema may seed the row with nonzero figures, so expectations are built as these seeded
  // figures plus the reports.
  const auto seeded = row();
  FreshEngine fresh;
  fresh.engine->RecordAdviceResult(true, 50, false, "");
  EXPECT_EQ(row(), seeded);
  EXPECT_EQ(GetCloudExchangeCounters().advice_success.load(), 1);

  // Zeroed again so the in-memory figures below count only reports made after binding.
  Peer::ResetCloudCounters();
  Peer::BindDatabase(*fresh.engine, &stack.handler);
  fresh.engine->RecordAdviceResult(true, 100, false, "");
  fresh.engine->RecordAdviceResult(true, 300, false, "");
  fresh.engine->RecordAdviceResult(true, 0, true, "");
  // The increments are written asynchronously, so the queue is drained before the row is read.
  ASSERT_TRUE(stack.Drain());
  // The row holds the seeded figures plus the reports.
  const auto plus = [&seeded](std::vector<std::int64_t> added) {
    Database::testing::Rows expected = seeded;
    for (std::size_t i = 0; i < added.size(); ++i) {
      // Columns follow the SELECT order; for example the fourth column gains 400 from 100 + 300 +
      // 0 ms.
      expected.at(0).at(i) = std::to_string(std::stoll(seeded.at(0).at(i)) + added[i]);
    }
    return expected;
  };
  EXPECT_EQ(row(), plus({3, 0, 1, 400, 0, 0, 0}));
  fresh.engine->RecordRollupFlush(2, 30);
  ASSERT_TRUE(stack.Drain());
  EXPECT_EQ(row(), plus({3, 0, 1, 400, 1, 2, 30}));

  // A failing increment leaves memory right.
  ASSERT_EQ(stack.ExecOnWriter("DROP TABLE che_cloud_stats"), "");
  fresh.engine->RecordAdviceResult(false, 0, false, "");
  fresh.engine->RecordRollupFlush(1, 1);
  EXPECT_EQ(GetCloudExchangeCounters().advice_failure.load(), 1);
  // One flush was made before the table was dropped and one after, so both count in memory.
  EXPECT_EQ(GetCloudExchangeCounters().rollup_flushes.load(), 2);
}

}  // namespace
}  // namespace Kestrune::CHE
