/*
 * Drives the decision manager with hand-built proposals on a fake clock, then checks each decision
 * and the track it leaves, read through a test peer. A track is keyed component:id:metric. It
 * holds a status (0 watching, 1 early warning, 2 alarm), runs of high and low readings, a smoothed
 * confidence, a hold time and a record id. The table test walks whole sequences; the fixture tests
 * give each case its own metric so tracks in one manager stay apart. The clock moves only when a
 * test advances it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/platform/base/clock.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/che/decision_manager_test_peer.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using ManagerPeer = CheDecisionManagerTestPeer;
using std::chrono::seconds;

// Wall ticks are 100 ns each, which the one-tick advances of nanoseconds(100) below rely on.
constexpr std::int64_t kTicks = 10'000'000;  // one second
// A raise or release sets its hold 600 s ahead, so a raise at now gives now + 6,000,000,000 ticks.
constexpr std::int64_t kHold = 600 * kTicks;

// Record ids must be lowercase hex in 8-4-4-4-12 groups, so an uppercase id fails.
bool IsUuid(const std::string& id) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(id, uuid);
}

// A manager on a fake clock with no database, no cause and no advice.
class DecisionTrackingTest : public ::testing::Test {
 protected:
  // The cause callback returns an empty name and the advice callback always returns false.
  DecisionTrackingTest()
      : manager_(clock_, [] { return std::string(); },
                 [](const ProposedEvent&, std::string&, std::string&, double&, double&) {
                   return false;
                 }) {}

  std::int64_t Now() const { return kestrune::platform::ToWallTicks(clock_.WallNow()); }

  // A proposal stamped now, for the key "CPU:GLOBAL:<metric>".
  ProposedEvent Event(double confidence, std::int32_t severity = 1,
                      const std::string& metric = "usage") const {
    ProposedEvent e;
    e.kind = "che_anomaly";
    e.component = "CPU";
    e.component_id = "GLOBAL";
    e.metric = metric;
    e.confidence = confidence;
    e.severity = severity;
    e.timestamp = Now();
    e.ttl_s = 3600;  // outlives the holds the tests wait out
    return e;
  }

  Decision Propose(double confidence, std::int32_t severity = 1,
                   const std::string& metric = "usage") {
    return manager_.TrackProposedEvent(Event(confidence, severity, metric));
  }

  // The track map is held by value here. A missing key fails the check but returns an empty track
  // so the test can go on.
  ManagerPeer::Track Track(const std::string& metric = "usage") const {
    const auto tracks = ManagerPeer::Tracks(manager_);
    const auto it = tracks.find("CPU:GLOBAL:" + metric);
    EXPECT_NE(it, tracks.end()) << metric;
    return it == tracks.end() ? ManagerPeer::Track{} : it->second;
  }

  kestrune::testing::FakeClock clock_;
  CheDecisionManager manager_;
};

// One proposal of a sequence and what must follow from it. The clock moves
// by `advance` seconds first.
struct Step {
  std::int64_t advance = 0;
  double confidence = 0.5;
  std::int32_t severity = 1;
  // The decision.
  bool active = false;
  std::int32_t tier = 0;
  bool newly_raised = false;
  // kNone means the decision carries no hold, kNew a hold 600 s from this step, and kTrack the
  // hold that the last kNew step set.
  enum class Hold { kNone, kNew, kTrack } hold = Hold::kNone;
  // kEmpty means the decision carries no record id; kTrack means it carries the track's own id.
  enum class Record { kEmpty, kTrack } record = Record::kEmpty;
  // The track after it.
  std::int32_t status = 0;
  std::int32_t high = 0;
  std::int32_t low = 0;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

using Hold = Step::Hold;
using Record = Step::Record;

// Each row gives advance, confidence and severity, then active, tier, newly raised, hold and
// record for the decision, then status and the high and low runs after it. While a raise's hold
// lasts, a reading that changes no status still moves the runs, but the decision comes back
// inactive with no record. A proposal exactly at the hold's end is outside it, as the release at
// 10 + 10 + 10 + 570 = 600 s shows.
TEST_F(DecisionTrackingTest, SequencesMoveTheTrackAsTheStateTableSays) {
  const std::vector<Sequence> sequences = {
      {"a first reading of 0.9 raises an alarm at once",
       {{0, 0.9, 1, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0}}},
      {"two readings of 0.6 give watching, then an early warning",
       {{0, 0.6, 1, false, 0, false, Hold::kNone, Record::kEmpty, 0, 1, 0},
        {5, 0.6, 1, true, 1, true, Hold::kNew, Record::kTrack, 1, 0, 0}}},
      {"after the hold, three high readings and 0.75 promote an early warning",
       {{0, 0.6, 1, false, 0, false, Hold::kNone, Record::kEmpty, 0, 1, 0},
        {5, 0.6, 1, true, 1, true, Hold::kNew, Record::kTrack, 1, 0, 0},
        {100, 0.8, 1, false, 1, false, Hold::kTrack, Record::kEmpty, 1, 1, 0},
        {500, 0.8, 1, true, 1, false, Hold::kNone, Record::kTrack, 1, 2, 0},
        {5, 0.8, 1, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0}}},
      {"after the hold, one emergency promotes an early warning",
       {{0, 0.6, 1, false, 0, false, Hold::kNone, Record::kEmpty, 0, 1, 0},
        {5, 0.6, 1, true, 1, true, Hold::kNew, Record::kTrack, 1, 0, 0},
        {600, 0.5, 3, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0}}},
      {"an alarm holds through three lows, then releases with the fourth",
       {{0, 0.9, 1, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0},
        {10, 0.1, 1, false, 2, false, Hold::kTrack, Record::kEmpty, 2, 0, 1},
        {10, 0.1, 1, false, 2, false, Hold::kTrack, Record::kEmpty, 2, 0, 2},
        {10, 0.1, 1, false, 2, false, Hold::kTrack, Record::kEmpty, 2, 0, 3},
        {570, 0.1, 1, false, 0, false, Hold::kNew, Record::kTrack, 0, 0, 0}}},
      {"an early warning releases after three lows below 0.35",
       {{0, 0.6, 1, false, 0, false, Hold::kNone, Record::kEmpty, 0, 1, 0},
        {5, 0.6, 1, true, 1, true, Hold::kNew, Record::kTrack, 1, 0, 0},
        {600, 0.3, 1, true, 1, false, Hold::kNone, Record::kTrack, 1, 0, 1},
        {5, 0.3, 1, true, 1, false, Hold::kNone, Record::kTrack, 1, 0, 2},
        {5, 0.3, 1, false, 0, false, Hold::kNew, Record::kEmpty, 0, 0, 0}}},
      {"an alarm is never demoted to an early warning",
       {{0, 0.9, 1, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0},
        {600, 0.6, 1, true, 2, false, Hold::kNone, Record::kTrack, 2, 1, 0},
        {5, 0.6, 1, true, 2, false, Hold::kNone, Record::kTrack, 2, 2, 0}}},
      {"a released track raises again at once on 0.9, outside any hold",
       {{0, 0.9, 1, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0},
        {600, 0.1, 1, true, 2, false, Hold::kNone, Record::kTrack, 2, 0, 1},
        {5, 0.1, 1, true, 2, false, Hold::kNone, Record::kTrack, 2, 0, 2},
        {5, 0.1, 1, false, 0, false, Hold::kNew, Record::kTrack, 0, 0, 0},
        {5, 0.9, 1, true, 2, true, Hold::kNew, Record::kTrack, 2, 0, 0}}},
  };

  // Each sequence gets its own clock and manager, so no track carries over between sequences. In
  // the table, an alarm's release comes back with the record id, while an early warning's release
  // does not.
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    kestrune::testing::FakeClock clock;
    CheDecisionManager manager(clock, [] { return std::string(); }, nullptr);
    std::string first_record;
    std::int64_t track_hold = 0;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      clock.Advance(seconds(step.advance));
      const std::int64_t now = kestrune::platform::ToWallTicks(clock.WallNow());
      ProposedEvent event;
      event.component = "CPU";
      event.component_id = "GLOBAL";
      event.metric = "usage";
      event.confidence = step.confidence;
      event.severity = step.severity;
      event.timestamp = now;
      event.ttl_s = 3600;
      const Decision d = manager.TrackProposedEvent(event);
      // at() throws when the key is missing, which fails the step outright.
      const ManagerPeer::Track track = ManagerPeer::Tracks(manager).at("CPU:GLOBAL:usage");

      EXPECT_EQ(d.active, step.active);
      EXPECT_EQ(d.tier, step.tier);
      EXPECT_EQ(d.newly_raised, step.newly_raised);
      // The decision reports the track's smoothed confidence, not the raw reading.
      EXPECT_EQ(d.confidence, track.confidence);
      EXPECT_EQ(track.status, step.status);
      EXPECT_EQ(track.consecutive_high, step.high);
      EXPECT_EQ(track.consecutive_low, step.low);
      switch (step.hold) {
        case Hold::kNone: EXPECT_EQ(d.hold_until, 0); break;
        case Hold::kNew:
          EXPECT_EQ(d.hold_until, now + kHold);
          EXPECT_EQ(track.hold_until, now + kHold);
          track_hold = track.hold_until;
          break;
        case Hold::kTrack: EXPECT_EQ(d.hold_until, track_hold); break;
      }
      if (!track.record_id.empty()) {
        EXPECT_TRUE(IsUuid(track.record_id)) << track.record_id;
        if (first_record.empty()) first_record = track.record_id;
        // A track keeps its row across raises and releases.
        EXPECT_EQ(track.record_id, first_record);
      }
      EXPECT_EQ(d.record_id, step.record == Record::kTrack ? track.record_id : std::string());
    }
  }
}

// The run counters at the edges of the high and low readings, from a track
// that has two high readings below the early-warning confidence.
TEST_F(DecisionTrackingTest, TheReadingBoundariesMoveTheRunsExactly) {
  // Two readings of 0.5 leave the high run at 2 without a warning. The high cut is the double
  // product 0.55 * 0.75, which lies just above the literal 0.4125, and a low reading must be
  // strictly below 0.35. A reading that is neither, NaN included, takes one off the high run,
  // while a low reading empties it.
  const struct {
    const char* name;
    double reading;
    std::int32_t high;
    std::int32_t low;
  } rows[] = {
      {"0.4125 as written is not high", 0.4125, 1, 0},
      {"the product 0.55 * 0.75 is high", 0.55 * 0.75, 3, 0},
      {"0.35 is neither high nor low", 0.35, 1, 0},
      {"0.34 is low", 0.34, 0, 1},
      {"not a number wears the high run down", std::numeric_limits<double>::quiet_NaN(), 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Using the row name as the metric gives each row a fresh track in the shared manager.
    const std::string metric = row.name;
    Propose(0.5, 1, metric);
    Propose(0.5, 1, metric);
    ASSERT_EQ(Track(metric).consecutive_high, 2);
    const Decision d = Propose(row.reading, 1, metric);
    EXPECT_FALSE(d.active);
    EXPECT_EQ(Track(metric).consecutive_high, row.high);
    EXPECT_EQ(Track(metric).consecutive_low, row.low);
    EXPECT_EQ(Track(metric).status, 0);
  }
}

// The new confidence is 0.3 × reading + 0.7 × stored, so 0.5 then 0.9 gives 0.27 + 0.35 = 0.62. A
// stored 0 is replaced outright, so 0.4 comes back unchanged.
TEST_F(DecisionTrackingTest, ConfidenceIsSmoothedExceptOverAStoredZero) {
  Propose(0.5, 0, "a");
  EXPECT_EQ(Propose(0.9, 0, "a").confidence, 0.3 * 0.9 + 0.7 * 0.5);
  EXPECT_NEAR(Track("a").confidence, 0.62, 1e-12);

  Propose(0.0, 0, "b");
  EXPECT_EQ(Track("b").confidence, 0.0);
  EXPECT_EQ(Propose(0.4, 0, "b").confidence, 0.4);
}

// first_seen restarts at the next proposal once a never-raised track's runs are both back at 0. A
// raise also empties the runs, but first_seen stays at the time of the raise.
TEST_F(DecisionTrackingTest, FirstSeenMovesOnlyForATrackNeverRaisedWhoseRunsDiedOut) {
  const std::int64_t start = Now();
  Propose(0.5, 1, "quiet");   // high 1
  clock_.Advance(seconds(10));
  Propose(0.38, 1, "quiet");  // high back to 0: the runs have died out
  EXPECT_EQ(Track("quiet").first_seen, start);
  clock_.Advance(seconds(10));
  Propose(0.5, 1, "quiet");
  EXPECT_EQ(Track("quiet").first_seen, Now());

  Propose(0.9, 1, "raised");  // alarm, runs reset to 0
  clock_.Advance(seconds(10));
  Propose(0.38, 1, "raised");
  // Now() - 10 s is the time of the 0.9 raise, 10 s before the last reading.
  EXPECT_EQ(Track("raised").first_seen, Now() - 10 * kTicks);
}

TEST_F(DecisionTrackingTest, EvidenceGathersDistinctReasonsUntilARelease) {
  // Empty and repeated reasons are dropped, and the rest keep their first-arrival order. The
  // second 0.6 proposal raises the early warning.
  const std::vector<std::vector<std::string>> reasons = {{"a"}, {""}, {"a"}, {"b"}};
  Decision d;
  for (const auto& r : reasons) {
    ProposedEvent e = Event(0.6);
    e.reasons = r;
    d = manager_.TrackProposedEvent(e);
  }
  EXPECT_EQ(Track().evidence, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.reasons, (std::vector<std::string>{"a", "b"}));

  // 600 s reaches the end of the warning's hold, so the three readings below 0.35 release it and
  // clear the evidence.
  clock_.Advance(seconds(600));
  Propose(0.1);
  Propose(0.1);
  d = Propose(0.1);
  EXPECT_EQ(d.tier, 0);
  EXPECT_TRUE(d.reasons.empty());
  EXPECT_TRUE(Track().evidence.empty());
}

// Bottleneck proposals raise only while their samples stay saturated.
TEST_F(DecisionTrackingTest, BottlenecksRaiseOnlyWhenSustainedInTheirWindow) {
  // The helper sets the kind, value and reference on an otherwise ordinary proposal stamped at the
  // fixture's clock.
  const auto bottleneck = [this](const std::string& metric, double value, double reference,
                                 double confidence, std::int32_t severity = 1) {
    ProposedEvent e = Event(confidence, severity, metric);
    e.kind = "bottleneck";
    e.value = value;
    e.reference = reference;
    return manager_.TrackProposedEvent(e);
  };

  // Without a reference nothing is saturated, so nothing can be raised.
  for (int i = 0; i < 5; ++i) {
    // Five readings at confidence 1 and severity 3, 5 s apart, all stay inactive, so neither
    // confidence nor severity alone raises a bottleneck.
    EXPECT_FALSE(bottleneck("no_reference", 100, 0, 1.0, 3).active);
    clock_.Advance(seconds(5));
  }
  // One sample at 98 % of the reference satisfies both tests.
  const Decision saturated = bottleneck("saturated", 98, 100, 0.9);
  EXPECT_EQ(saturated.tier, 2);
  EXPECT_TRUE(saturated.newly_raised);

  // A sample exactly 60 s old is still in the window (1 of 2 saturated:
  // no alarm); a tick later it has left (2 of 2: alarm). The first reading
  // is low, so no early warning comes between.
  bottleneck("sixty", 50, 100, 0.3);
  clock_.Advance(seconds(60));
  EXPECT_FALSE(bottleneck("sixty", 99, 100, 0.9).active);
  EXPECT_EQ(Track("sixty").saturation_window.size(), 2u);
  clock_.Advance(std::chrono::nanoseconds(100));
  EXPECT_EQ(bottleneck("sixty", 99, 100, 0.9).tier, 2);
  // The 50 sample has left and the new 99 sample has come in, so the window still holds two
  // samples.
  EXPECT_EQ(Track("sixty").saturation_window.size(), 2u);

  // The 30-s early-warning test counts a sample exactly 30 s old.
  bottleneck("thirty", 50, 100, 0.6);
  clock_.Advance(seconds(30));
  EXPECT_FALSE(bottleneck("thirty", 99, 100, 0.6).active);
  // For a plain track, a second 0.6 reading gives an early warning. Here the window rule holds it
  // back while the 50 sample is within 30 s and lets it through at 31 s.
  bottleneck("thirty_later", 50, 100, 0.6);
  clock_.Advance(seconds(31));
  const Decision warning = bottleneck("thirty_later", 99, 100, 0.6);
  EXPECT_EQ(warning.tier, 1);
  EXPECT_TRUE(warning.newly_raised);
}

// A track whose proposal set ttl_s goes once that many seconds have passed since the raise,
// checked at the next proposal of any key. One with ttl_s 0 lasts 1800 s after its last update.
// Both checks include the exact end, so a track one 100-ns tick short stays.
TEST_F(DecisionTrackingTest, TracksExpireAtTheNextProposalOfAnyKey) {
  const std::int64_t raised_at = Now();
  ProposedEvent alarm = Event(0.9);
  alarm.ttl_s = 600;
  const std::string first_record = manager_.TrackProposedEvent(alarm).record_id;

  ProposedEvent untimed = Event(0.2, 1, "untimed");
  untimed.ttl_s = 0;
  manager_.TrackProposedEvent(untimed);

  // One tick short of the event's time to live: still there.
  clock_.Advance(seconds(600) - std::chrono::nanoseconds(100));
  Propose(0.2, 1, "other");
  EXPECT_EQ(manager_.GetActiveAlarms().size(), 1u);
  // Exactly at it: resolved and gone, whatever key the proposal has.
  clock_.Advance(std::chrono::nanoseconds(100));
  ASSERT_EQ(Now(), raised_at + 600 * kTicks);
  Propose(0.2, 1, "other");
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
  EXPECT_EQ(ManagerPeer::Tracks(manager_).count("CPU:GLOBAL:usage"), 0u);
  // Without a time to live a track lasts 1800 s after its last update.
  EXPECT_EQ(ManagerPeer::Tracks(manager_).count("CPU:GLOBAL:untimed"), 1u);
  // The untimed track was last updated at the start, so 600 + 1200 = 1800 s is its end.
  clock_.Advance(seconds(1200) - std::chrono::nanoseconds(100));
  Propose(0.2, 1, "other");
  EXPECT_EQ(ManagerPeer::Tracks(manager_).count("CPU:GLOBAL:untimed"), 1u);
  clock_.Advance(std::chrono::nanoseconds(100));
  Propose(0.2, 1, "other");
  EXPECT_EQ(ManagerPeer::Tracks(manager_).count("CPU:GLOBAL:untimed"), 0u);

  // The key starts afresh with a new row.
  const Decision again = Propose(0.9);
  EXPECT_TRUE(again.newly_raised);
  EXPECT_TRUE(IsUuid(again.record_id));
  EXPECT_NE(again.record_id, first_record);
}

// Only tier 2 tracks are listed as alarms and only tier 1 tracks as early warnings, so a single
// 0.3 reading leaves "watched" in neither list.
TEST_F(DecisionTrackingTest, ListingsCarryTheRaisedTracks) {
  ProposedEvent alarm = Event(0.9, 2, "alarmed");
  alarm.reasons = {"cpu_high"};
  const Decision raised = manager_.TrackProposedEvent(alarm);
  Propose(0.6, 1, "warned");
  const Decision warned = Propose(0.6, 1, "warned");
  Propose(0.3, 1, "watched");

  const auto alarms = manager_.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id, raised.record_id);
  EXPECT_EQ(alarms[0].proposal_key, "CPU:GLOBAL:alarmed");
  EXPECT_EQ(alarms[0].event.severity, 2);
  EXPECT_EQ(alarms[0].confidence, 0.9);
  EXPECT_EQ(alarms[0].evidence, (std::vector<std::string>{"cpu_high"}));

  const auto warnings = manager_.GetEarlyWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].id, warned.record_id);
  EXPECT_EQ(warnings[0].proposal_key, "CPU:GLOBAL:warned");
  // The clock has not moved, so the warning's first_seen and last_update both equal Now().
  EXPECT_EQ(warnings[0].last_update, Now());
  EXPECT_EQ(warnings[0].first_seen, Now());
}

// Bad input is tracked without harm to the other tracks.
TEST_F(DecisionTrackingTest, OddProposalsAreTrackedWithoutHarm) {
  const Decision alarm = Propose(0.9, 1, "steady");
  ProposedEvent odd;
  odd.confidence = std::numeric_limits<double>::quiet_NaN();
  odd.ttl_s = std::numeric_limits<std::int64_t>::max();
  odd.timestamp = Now();
  const Decision d = manager_.TrackProposedEvent(odd);
  EXPECT_FALSE(d.active);
  // Empty component, id and metric still form a key: "::", the three empty parts joined by colons.
  EXPECT_EQ(ManagerPeer::Tracks(manager_).count("::"), 1u);
  clock_.Advance(seconds(1));
  manager_.TrackProposedEvent(odd);  // a huge time to live never expires
  EXPECT_EQ(ManagerPeer::Tracks(manager_).count("::"), 1u);
  ASSERT_EQ(manager_.GetActiveAlarms().size(), 1u);
  EXPECT_EQ(manager_.GetActiveAlarms()[0].id, alarm.record_id);
}

// An observer that throws fails the proposal and leaves the manager usable.
TEST_F(DecisionTrackingTest, AThrowingObserverReleasesTheMutex) {
  // The observer is called during the proposal, and its exception reaches the caller. The failed
  // proposal leaves no alarm behind, and a later 0.9 proposal still raises tier 2.
  ManagerPeer::SetObserver(manager_, [](const ProposedEvent&) { throw std::runtime_error("x"); });
  EXPECT_THROW(Propose(0.9), std::runtime_error);
  ManagerPeer::SetObserver(manager_, nullptr);
  EXPECT_TRUE(manager_.GetActiveAlarms().empty());
  EXPECT_EQ(Propose(0.9).tier, 2);
}

// Findings whose texts carry their readings still meet on one track per
// drive and per component.
TEST(DecisionTracksFromTheEngineTest, ADrivesDiskRisksShareOneTrack) {
  testing::FreshEngine fresh;
  CHEEngineTestPeer::SetRunning(*fresh.engine, true);
  CHEEngineTestPeer::SetPhase(*fresh.engine, 1);
  fresh.PassHold();
  fresh.engine->ProcessSMARTData("C:", 60, 0, 0, 0, 1000, 10, 35);
  fresh.clock.Advance(seconds(301));  // past the engine's own cool-down
  // Only the sixth argument differs, 1000 then 1001, so the two findings differ in a reading yet
  // must give the same key.
  fresh.engine->ProcessSMARTData("C:", 60, 0, 0, 0, 1001, 10, 35);

  const auto proposals = fresh.Proposals();
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].Key(), proposals[1].Key());
  const auto tracks =
      ManagerPeer::Tracks(CHEEngineTestPeer::DecisionManager(*fresh.engine));
  ASSERT_EQ(tracks.size(), 1u);
  const auto& track = tracks.begin()->second;
  // first_seen stays at the first proposal while last_update is 301 s, or 3,010,000,000 ticks,
  // later. The confidence is smoothed across the two proposals.
  EXPECT_EQ(track.first_seen + 301 * kTicks, track.last_update);
  EXPECT_EQ(track.confidence,
            0.3 * proposals[1].confidence + 0.7 * proposals[0].confidence);
}

}  // namespace
}  // namespace Kestrune::CHE
