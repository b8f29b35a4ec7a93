/*
 * Tests how BehavioralSignatureCollector saves per-process signatures to che_behavioral_signatures
 * and reloads them, and checks the built-in scores of ProcessTrustTable. The fixture opens a
 * schema database, builds collectors over a fake clock and reads rows back through a drained
 * query, so queued writes are counted. The tests cover names and paths holding quotes and SQL
 * text, the 200-character cut of stored paths, and one row per name across repeated saves. They
 * also cover which row wins on load, how zero times are filled, and a collector without an open
 * database that starts empty and logs nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/process_trust_table.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::Rows;
using testing::CheLogCapture;
using std::chrono::seconds;

// Wall ticks divided by this give whole seconds, which is the unit the table stores in first_seen
// and last_seen.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

class SignatureStoreTest : public ::testing::Test {
 protected:
  SignatureStoreTest() { EXPECT_TRUE(stack_.OpenWithSchema()); }

  // Each call builds a new collector over the same clock and database, so a second call acts as a
  // restart that loads the saved rows.
  std::unique_ptr<BehavioralSignatureCollector> Collector() {
    return std::make_unique<BehavioralSignatureCollector>(clock_, &stack_.handler);
  }
  Rows Query(const std::string& sql) { return testing::QueryDrained(stack_, sql); }
  std::int64_t NowSeconds() const {
    return kestrune::platform::ToWallTicks(clock_.WallNow()) / kTicksPerSecond;
  }
  // Sorting by name fixes the order as "long", "team's.exe", then the injection text, which starts
  // with 'x'.
  static std::vector<BehavioralSignature> Sorted(const BehavioralSignatureCollector& c) {
    auto all = c.GetAllSignatures();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.process_name < b.process_name;
    });
    return all;
  }

  kestrune::testing::FakeClock clock_;
  DatabaseStack stack_;
};

TEST_F(SignatureStoreTest, NamesAndPathsComeBackVerbatimWithOneRowPerNameAndPath) {
  // Contains quotes, a statement end and a comment marker; it must come back from the table
  // unchanged, as both name and path.
  const std::string injection = "x'); DROP TABLE che_behavioral_signatures;--";
  // "/opt/" plus 295 characters is a 300-character path, longer than the 200 characters the table
  // keeps.
  const std::string long_path = "/opt/" + std::string(295, 'p');
  {
    auto collector = Collector();
    for (int i = 0; i < 10; ++i) {
      // The expected rows show cpu 1234.5678 stored as 100.0, and the other averages stored to six
      // significant digits (1234.5678 becomes 1234.57, 12.345678 becomes 12.3457).
      collector->RecordProcessBehavior("team's.exe", "C:\\it's\\team's.exe", 1234.5678, 1234.5678,
                                       12.345678, 0.0001234567);
      collector->RecordProcessBehavior(injection, injection, 1, 2, 3, 4);
      collector->RecordProcessBehavior("long", long_path, 5, 6, 7, 8);
    }
    // Two saves in a row must still leave one row per name, each with execution_count 1 after ten
    // recordings.
    collector->SaveToDatabase();
    collector->SaveToDatabase();
  }
  EXPECT_EQ(Query("SELECT process_name, length(process_path), avg_cpu_usage, avg_memory_mb, "
                  "avg_io_mbps, avg_network_mbps, trust_score, execution_count, anomaly_count, "
                  "machine_id FROM che_behavioral_signatures ORDER BY process_name"),
            (Rows{{"long", "200", "5.0", "6.0", "7.0", "8.0", "0.5", "1", "0", "local"},
                  {"team's.exe", "18", "100.0", "1234.57", "12.3457", "0.000123457", "0.5", "1",
                   "0", "local"},
                  {injection, std::to_string(injection.size()), "1.0", "2.0", "3.0", "4.0", "0.5",
                   "1", "0", "local"}}));
  EXPECT_EQ(Query("SELECT process_path FROM che_behavioral_signatures WHERE process_name = 'long'"),
            (Rows{{long_path.substr(0, 200)}}));
  for (const auto& row : Query("SELECT signature_id, first_seen, last_seen "
                               "FROM che_behavioral_signatures")) {
    // Each signature_id is exactly 32 lowercase hex digits.
    EXPECT_TRUE(testing::IsLowerHex(row[0], 32)) << row[0];
    // Both times are stored as whole seconds of the fake wall clock at the time of the save.
    EXPECT_EQ(row[1], std::to_string(NowSeconds()));
    EXPECT_EQ(row[2], std::to_string(NowSeconds()));
  }

  // A new collector reads them back; memory keeps the whole path, and the
  // next save updates the same rows through the same cut.
  clock_.Advance(seconds(100));
  auto reloaded = Collector();
  const auto all = Sorted(*reloaded);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].process_name, "team's.exe");
  EXPECT_EQ(all[1].process_path, "C:\\it's\\team's.exe");
  EXPECT_EQ(all[1].avg_memory_mb, 1234.57);
  EXPECT_EQ(all[2].process_name, injection);
  EXPECT_EQ(all[2].process_path, injection);
  // first_seen comes back in ticks from the seconds saved before the 100-second advance.
  EXPECT_EQ(all[0].first_seen, (NowSeconds() - 100) * kTicksPerSecond);
  // Same name, new path: the count rises instead of a second signature being added.
  reloaded->RecordProcessBehavior("long", "/elsewhere", 5, 6, 7, 8);
  EXPECT_EQ(Sorted(*reloaded)[0].execution_count, 2);  // a new run after the restart
  reloaded->SaveToDatabase();
  // Still one row for "long", now with count 2 and last_seen at the advanced time.
  EXPECT_EQ(Query("SELECT COUNT(*), MAX(execution_count), MAX(last_seen) "
                  "FROM che_behavioral_signatures WHERE process_name = 'long'"),
            (Rows{{"1", "2", std::to_string(NowSeconds())}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_behavioral_signatures"), (Rows{{"3"}}));
}

TEST_F(SignatureStoreTest, LoadingTakesTheFirstRowOfANameAndFillsMissingTimes) {
  // Row a and row b share the name svc, row c has first_seen 0, and row d belongs to another
  // machine_id.
  testing::ExecOn(stack_,
                  "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, "
                  "process_path, avg_cpu_usage, trust_score, anomaly_count, execution_count, "
                  "first_seen, last_seen) VALUES "
                  "('a', 'local', 'svc', '/one', 10, 0.9, 3, 7, 0, 0), "
                  "('b', 'local', 'svc', '/two', 20, 0.1, 0, 1, 100, 200), "
                  "('c', 'local', 'old', '/old', 1, 0.5, 0, 2, 0, 500), "
                  "('d', 'other', 'remote', '', 1, 0.5, 0, 1, 100, 200)");
  CheLogCapture log;
  auto collector = Collector();
  // Two are loaded: only row a of the two svc rows, and row c; row d of machine "other" is not
  // loaded.
  EXPECT_EQ(log.Count("[CHE] Loaded 2 behavioral signatures from database."), 1u);
  EXPECT_EQ(log.LevelOf("[CHE] Loaded 2 behavioral signatures from database."), LogLevel::INFO);
  const auto all = Sorted(*collector);
  ASSERT_EQ(all.size(), 2u);
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  EXPECT_EQ(all[0].process_name, "old");
  // A stored first_seen of 0 is replaced by the current tick time, while last_seen 500 becomes 500
  // * 10,000,000 ticks.
  EXPECT_EQ(all[0].first_seen, now);
  EXPECT_EQ(all[0].last_seen, 500 * kTicksPerSecond);
  EXPECT_EQ(all[1].process_path, "/one");
  EXPECT_EQ(all[1].avg_cpu_usage, 10);
  EXPECT_EQ(all[1].trust_score, 0.9);
  EXPECT_EQ(all[1].anomaly_count, 3);
  EXPECT_EQ(all[1].execution_count, 7);
  // Row a stored 0 for both times, so both become the current time.
  EXPECT_EQ(all[1].first_seen, now);
  EXPECT_EQ(all[1].last_seen, now);

  // The stored trust and anomaly figures are written back unchanged.
  collector->RecordProcessBehavior("svc", "/one", std::numeric_limits<double>::quiet_NaN(), 1, 1,
                                   1);
  // After a NaN cpu sample, row a keeps trust 0.9 and anomaly count 3, while execution_count goes
  // from 7 to 8.
  collector->SaveToDatabase();
  EXPECT_EQ(Query("SELECT trust_score, anomaly_count, execution_count "
                  "FROM che_behavioral_signatures WHERE signature_id = 'a'"),
            (Rows{{"0.9", "3", "8"}}));
}

TEST(SignatureCollectorTest, WithoutADatabaseItStartsEmptyAndSaysNothing) {
  kestrune::testing::FakeClock clock;
  // The stack is never opened, so the collector gets a handler with no open database.
  DatabaseStack unopened;
  CheLogCapture log;
  BehavioralSignatureCollector collector(clock, &unopened.handler);
  EXPECT_TRUE(collector.GetAllSignatures().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ProcessTrustTableTest, BuiltInScores) {
  const ProcessTrustTable table;
  // The expected values show that names are matched case-sensitively: "System" is trusted,
  // "system" is in neither list.
  EXPECT_EQ(table.Size(), 14u);
  // An empty optional means the name is not in that list.
  const struct {
    const char* name;
    std::optional<double> trusted;
    std::optional<double> suspicious;
  } cases[] = {{"System", 1.0, {}},           {"svchost.exe", 0.9, {}},
               {"chrome.exe", 0.8, {}},       {"lsass.exe", 1.0, {}},
               {"xmrig.exe", {}, 0.05},       {"miner.exe", {}, 0.1},
               {"system", {}, {}},            {"unknown", {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.TrustedScore(c.name), c.trusted);
    EXPECT_EQ(table.SuspiciousScore(c.name), c.suspicious);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
