/*
 * Drives the cloud exporter through ExporterBench against the fake TLS cloud. Each test checks
 * what the exporter posts, what it logs and what it reports to the recording hooks. Time moves
 * only through the fake clock, so each Sample call is where the exporter decides on a start-up,
 * hourly, opportunistic or metadata-refresh flush. Tests then read the fake server's recorded
 * requests. ExporterLogLines captures che_engine lines for exact or prefix matching, and
 * ScopedTimeZone moves the process into another zone for local-hour boundaries. Table-driven tests
 * build a fresh bench per case, so no state carries from one case to the next.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_text.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/che/cloud_exporter_bench.h"
#include "tests/support/capture_log_sink.h"

namespace Kestrune::CHE {
namespace {

using kestrune::testing::FakeCloudRig;
using kestrune::testing::ScriptedHttpAnswer;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ExporterBench;
using testing::kMarchFifthTenUtc;
using testing::kRollupTarget;
using testing::kSignaturesTarget;
using testing::NoAnswer;
using testing::ParseTestJson;
using testing::Reply;
using RollupFlushes = std::vector<testing::RecordingCloudHooks::RollupFlush>;

// The che_engine lines written while it lives, every level included.
class ExporterLogLines {
 public:
  ExporterLogLines() {
    // TRACE lets DEBUG lines, such as the flush reports, reach the sink.
    Logger::Instance().SetComponentLevel(LogCategory::che_engine, LogLevel::TRACE);
    Logger::Instance().AttachSink(&sink_);
  }
  // Detaching here keeps the singleton logger from writing to a sink that no longer exists.
  ~ExporterLogLines() { Logger::Instance().DetachSink(&sink_); }
  // A copy would own a sink that was never attached, and its destructor would detach it anyway.
  ExporterLogLines(const ExporterLogLines&) = delete;
  ExporterLogLines& operator=(const ExporterLogLines&) = delete;

  // Lines of that level that are `text` exactly.
  int Exactly(LogLevel level, const std::string& text) const {
    int count = 0;
    for (const auto& e : sink_.Entries()) {
      if (e.category == LogCategory::che_engine && e.level == level && e.text == text) ++count;
    }
    return count;
  }
  // Lines of that level that begin with `prefix`.
  int Starting(LogLevel level, const std::string& prefix) const {
    int count = 0;
    for (const auto& e : sink_.Entries()) {
      if (e.category == LogCategory::che_engine && e.level == level &&
          e.text.rfind(prefix, 0) == 0) {
        ++count;
      }
    }
    return count;
  }
  // Every exporter line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& e : sink_.Entries()) {
      // Filters on the tag in the text rather than on the category, so exporter lines of any
      // category are shown.
      if (e.text.find("[CHE Exporter]") != std::string::npos) out += e.text + "\n";
    }
    return out;
  }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

// Runs in a POSIX time zone while it lives; the test main's UTC afterwards.
class ScopedTimeZone {
 public:
  // tzset makes the C library reread TZ, so local-time conversions use the new zone straight away.
  explicit ScopedTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores UTC, not whatever TZ held before this object was made.
  ~ScopedTimeZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
};

TEST(CloudExporterTest, StartupFlushSendsTheFirstSampleAsAGoldenRollup) {
  ExporterLogLines log;
  ExporterBench bench;
  bench.Sample();

  const auto rollups = bench.Rollups();
  ASSERT_EQ(rollups.size(), 1u);
  // Compact JSON with sorted keys, so the whole body can be compared as text. The bench starts 15
  // minutes past kMarchFifthTenUtc, which floors to kMarchFifthTenUtc; times 1000 gives ts_hour.
  // With no snapshot and no machine identity, the bucket key and the machine hash take their
  // unknown forms.
  EXPECT_EQ(rollups[0].body,
            "{\"bucket_key\":\"cpu_unk_gpu_unk_unk\",\"cpu_p50\":40.0,\"cpu_p95\":40.0,"
            "\"cpu_temp_c_p50\":45.0,\"cpu_temp_c_p95\":45.0,\"disk_r_mb_p95\":2.5,"
            "\"disk_w_mb_p95\":2.5,\"gpu_p50\":5.0,\"gpu_p95\":5.0,\"machine_hash\":\"m_unknown\","
            "\"net_dn_mb_p95\":0.5,\"net_up_mb_p95\":0.5,\"ram_p50\":50.0,\"ram_p95\":50.0,"
            "\"sample_count\":1,\"state\":\"Working\",\"ts_hour\":1709632800000}");
  EXPECT_EQ(rollups[0].Header("User-Agent"), "Kestrune/CHE-Exporter");
  EXPECT_EQ(rollups[0].Header("Content-Type"), "application/json; charset=utf-8");
  // The TLS handshake names the fake's host.
  EXPECT_EQ(rollups[0].tls_server_name, FakeCloudRig::kHost);
  // Compared with the logs here, the first number matches the state count and the second the
  // sample count.
  EXPECT_EQ(bench.hooks.RollupFlushes(), (RollupFlushes{{1, 1}}));
  EXPECT_EQ(bench.hooks.CloudResults(), std::vector<bool>{true});
  EXPECT_EQ(log.Exactly(LogLevel::DEBUG, "[CHE Exporter] Performed startup flush for 1 state(s)"), 1);
  EXPECT_EQ(log.Exactly(LogLevel::INFO, "[CHE Exporter] Ingest ok for state=Working"), 1);

  // Done once: later samples of the same hour stay in the series.
  bench.Sample();
  bench.Sample();
  EXPECT_EQ(bench.Rollups().size(), 1u);
}

TEST(CloudExporterTest, StartupFlushIsDoneEvenWhenItsPostFails) {
  ExporterLogLines log;
  ExporterBench bench;
  // Dropping the connection makes the start-up POST fail. The flush still counts as done, so the
  // second Sample, now answered, posts nothing new.
  bench.rig.Server().Answer("POST", kRollupTarget, NoAnswer());
  bench.Sample("Gaming");
  bench.rig.Server().Answer("POST", kRollupTarget, Reply(200, "{\"ok\":true}"));
  bench.Sample("Gaming");

  EXPECT_EQ(bench.Rollups().size(), 1u);
  EXPECT_EQ(bench.hooks.CloudResults(), std::vector<bool>{false});
  // A failed POST leaves a false cloud result but no flush record and no signature export.
  EXPECT_TRUE(bench.hooks.RollupFlushes().empty());
  EXPECT_TRUE(bench.hooks.SignatureExports().empty());
  EXPECT_EQ(log.Exactly(LogLevel::WARN, "[CHE Exporter] Failed to POST rollup for state=Gaming"), 1);
  EXPECT_EQ(log.Starting(LogLevel::DEBUG, "[CHE Exporter] Performed startup flush"), 0);
}

TEST(CloudExporterTest, PercentilesAreSelectedWithoutInterpolation) {
  // Twenty shuffled values: p50 is the 10th smallest, p95 the 19th. Each
  // metric is offset so that a mixed-up series shows.
  const std::vector<double> shuffled = {7,  19, 3,  12, 20, 1,  15, 9,  4,  17,
                                        11, 2,  18, 6,  14, 10, 5,  16, 8,  13};
  ExporterBench bench(kMarchFifthTenUtc);
  bench.Sample();  // the start-up flush takes this one
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    // The last one opens the next hour and still belongs to this rollup.
    bench.clock.Advance(i + 1 == shuffled.size() ? minutes(60) - seconds(19 * 60) : minutes(1));
    const double v = shuffled[i];
    // Each metric gets its own offset, so a rollup member fed from the wrong argument lands in the
    // wrong hundred.
    bench.exporter->RecordSample(v, v + 100, v + 200, v + 300, v + 400, v + 500, 999, "Idle");
  }
  const Json::Value rollup = bench.LastRollup();
  ASSERT_EQ(bench.Rollups().size(), 2u);
  EXPECT_EQ(rollup["sample_count"].asInt(), 20);
  EXPECT_EQ(rollup["ts_hour"].asInt64(), kMarchFifthTenUtc * 1000);
  // One disk figure fills both disk members and one network figure fills both network members, so
  // each pair expects the same value.
  const struct {
    const char* member;
    double expected;
  } cases[] = {
      {"cpu_p50", 10},          {"cpu_p95", 19},          {"gpu_p50", 110},
      {"gpu_p95", 119},         {"ram_p50", 210},         {"ram_p95", 219},
      {"disk_r_mb_p95", 319},   {"disk_w_mb_p95", 319},   {"net_up_mb_p95", 419},
      {"net_dn_mb_p95", 419},   {"cpu_temp_c_p50", 510},  {"cpu_temp_c_p95", 519},
  };
  // Exact double equality holds because the values are picked from the samples, not interpolated.
  for (const auto& c : cases) EXPECT_EQ(rollup[c.member].asDouble(), c.expected) << c.member;
}

TEST(CloudExporterTest, HourChangeInAHalfHourZoneSendsTheFinishedLocalHour) {
  // POSIX TZ strings give the offset west of UTC, so this zone runs five and a half hours ahead
  // and its hours begin at half past the UTC hour.
  const ScopedTimeZone india("IST-5:30");
  // 10:00 in India on 2024-03-05 is 04:30 UTC.
  constexpr std::int64_t kTenLocal = 1709613000;
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "failed");
    ExporterLogLines log;
    // Starts at 10:58 local. The start-up flush takes that sample, then the samples at 10:59 and
    // 11:00 make up the finished hour.
    ExporterBench bench(kTenLocal + 58 * 60);
    bench.Sample();  // start-up flush
    bench.clock.Advance(minutes(1));  // 10:59
    bench.Sample();
    bench.clock.Advance(minutes(1));  // 11:00
    // In the second pass only the hourly POST is dropped. The acknowledging answer is restored at
    // once, so later flushes succeed.
    if (!answered) bench.rig.Server().Answer("POST", kRollupTarget, NoAnswer());
    bench.Sample();
    bench.rig.Server().Answer("POST", kRollupTarget, Reply(200, "{\"ok\":true}"));

    auto rollups = bench.Rollups();
    ASSERT_EQ(rollups.size(), 2u);
    Json::Value hourly = ParseTestJson(rollups[1].body);
    // kTenLocal lies on a local hour but half past a UTC hour, so a stamp floored in UTC would be
    // 1800 s earlier.
    EXPECT_EQ(hourly["ts_hour"].asInt64(), kTenLocal * 1000);
    EXPECT_EQ(hourly["sample_count"].asInt(), 2);
    const int hourly_lines =
        log.Exactly(LogLevel::DEBUG, "[CHE Exporter] Flushed hourly rollups for 1 state(s)");
    if (answered) {
      EXPECT_EQ(hourly_lines, 1);
      EXPECT_EQ(bench.hooks.RollupFlushes(), (RollupFlushes{{1, 1}, {1, 2}}));
    } else {
      EXPECT_EQ(hourly_lines, 0);
      // A failed hourly POST leaves no flush record and no DEBUG line.
      EXPECT_EQ(bench.hooks.RollupFlushes(), (RollupFlushes{{1, 1}}));
    }

    // The map was emptied either way: the next hour's rollup holds only its
    // own two samples.
    bench.clock.Advance(minutes(1));  // 11:01
    bench.Sample();
    EXPECT_EQ(bench.Rollups().size(), 2u);
    bench.clock.Advance(minutes(59));  // 12:00
    bench.Sample();
    rollups = bench.Rollups();
    ASSERT_EQ(rollups.size(), 3u);
    hourly = ParseTestJson(rollups[2].body);
    // One hour after kTenLocal: the 11:01 and 12:00 samples, stamped with the 11:00 local hour.
    EXPECT_EQ(hourly["ts_hour"].asInt64(), (kTenLocal + 3600) * 1000);
    EXPECT_EQ(hourly["sample_count"].asInt(), 2);
  }
}

TEST(CloudExporterTest, OpportunisticFlushesFollowTheSettingsAndTheUtcDay) {
  struct Step {
    seconds advance;
    bool request;
    int rollup_samples;  // sample_count of the rollup this step sends; 0: none
    std::optional<std::string> conf = std::nullopt;  // rewritten before the step
  };
  struct Case {
    const char* name;
    std::string conf;
    std::int64_t start;
    bool answer_rollups;
    std::vector<Step> steps;
    std::int32_t sent_today;
  };
  constexpr std::int64_t kAtTen = kMarchFifthTenUtc;
  // 2024-03-05 23:50:00 UTC.
  constexpr std::int64_t kBeforeMidnight = kMarchFifthTenUtc + 13 * 3600 + 50 * 60;
  // The defaults show through the cases. A request 899 s after the last flush is refused, and one
  // at 900 s goes out with both pending samples. The fourth request of a UTC day is refused, and
  // after UTC midnight the count starts again from one. The start-up flush counts toward neither
  // limit. When every POST fails, each request is attempted, but the samples pile up and no flush
  // is counted.
  const std::vector<Case> cases = {
      // Consumed while disabled: enabling it afterwards sends nothing.
      {"disabled", "OPPORTUNISTIC_EXPORT_ENABLE=false\n", kAtTen, true,
       {{seconds(60), true, 0}, {seconds(60), false, 0, ""}}, 0},
      {"allowed", "", kAtTen, true, {{seconds(60), false, 0}, {seconds(60), true, 2}}, 1},
      {"within the minimum interval", "", kAtTen, true,
       {{seconds(60), true, 1}, {seconds(899), true, 0}, {seconds(1), true, 2}}, 2},
      {"fourth of the UTC day", "OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S=60\n", kAtTen, true,
       {{seconds(60), true, 1},
        {seconds(60), true, 1},
        {seconds(60), true, 1},
        {seconds(60), true, 0},
        {seconds(60), false, 0}},
       3},
      // The first request after midnight also carries the samples the
      // refused one left, stamped with their hour.
      {"after UTC midnight", "OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S=60\n", kBeforeMidnight, true,
       {{seconds(60), true, 1},
        {seconds(60), true, 1},
        {seconds(60), true, 1},
        {seconds(60), true, 0},
        {minutes(7), true, 2}},
       1},
      // Tried each time, but nothing cleared or counted.
      {"every post failing", "", kAtTen, false,
       {{seconds(60), true, 1}, {seconds(60), true, 2}, {seconds(60), false, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterBench bench(c.start, c.conf);
    bench.Sample();  // start-up flush
    // Scripted after the start-up flush, so that flush still succeeds.
    if (!c.answer_rollups) bench.rig.Server().Answer("POST", kRollupTarget, NoAnswer());
    std::int64_t expected_last_ms = 0;
    std::size_t flushes = 1;  // the start-up flush's
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (step.conf) bench.WriteConf(*step.conf);
      bench.clock.Advance(step.advance);
      if (step.request) bench.exporter->RequestOpportunisticFlush();
      // Counting before and after this Sample isolates the rollup, if any, that this step sent.
      const std::size_t before = bench.Rollups().size();
      bench.Sample();
      const auto rollups = bench.Rollups();
      ASSERT_EQ(rollups.size(), before + (step.rollup_samples == 0 ? 0 : 1));
      if (step.rollup_samples == 0) continue;
      const Json::Value rollup = ParseTestJson(rollups.back().body);
      EXPECT_EQ(rollup["sample_count"].asInt(), step.rollup_samples);
      // Every rollup here is stamped with the start floored to 3600 s. For kBeforeMidnight that is
      // the 23:00 hour, even for the rollup sent after midnight.
      EXPECT_EQ(rollup["ts_hour"].asInt64(), (c.start - c.start % 3600) * 1000);
      // Only acknowledged rollups move last_ms and count as flushes; failed attempts still show
      // among the requests.
      if (c.answer_rollups) {
        expected_last_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               bench.clock.WallNow().time_since_epoch())
                               .count();
        ++flushes;
      }
    }
    const OpportunisticStats stats = bench.exporter->GetOpportunisticStats();
    EXPECT_EQ(stats.sent_today, c.sent_today);
    EXPECT_EQ(stats.last_ms, expected_last_ms);
    EXPECT_EQ(bench.hooks.RollupFlushes().size(), flushes);
  }
}

TEST(CloudExporterTest, AcknowledgementNeedsTheExactOkMember) {
  // 1500 characters make the rollup body longer than 1024 bytes, so the logged payload head really
  // is cut.
  const std::string long_label(1500, 'x');
  struct Case {
    ScriptedHttpAnswer answer;
    bool acknowledged;
    std::string label;
  };
  // The third body is valid JSON with ok true but with a space, and it is not acknowledged. The
  // 500 body is not JSON at all.
  const std::vector<Case> cases = {
      {Reply(200, "{\"ok\":true}"), true, "Working"},
      {Reply(200, "{\"a\":1,\"ok\":true,\"b\":2}"), true, "Working"},
      {Reply(200, "{\"ok\": true}"), false, "Working"},
      {Reply(500, "error"), false, long_label},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    ExporterLogLines log;
    ExporterBench bench;
    bench.Sample(c.label);  // start-up flush, acknowledged
    bench.rig.Server().Answer("POST", kRollupTarget, c.answer);
    bench.clock.Advance(minutes(1));
    bench.Sample(c.label);
    // A minute after the start-up flush, the request goes out on the next Sample and carries the
    // two samples recorded since.
    bench.exporter->RequestOpportunisticFlush();
    bench.Sample(c.label);

    const auto rollups = bench.Rollups();
    ASSERT_EQ(rollups.size(), 2u);
    const std::string ok_line = "[CHE Exporter] Ingest ok for state=" + c.label;
    const std::string refused_line = "[CHE Exporter] Ingest responded without ok=true for state=" +
                                     c.label + ": " + c.answer.body;
    const std::string head_line =
        "[CHE Exporter] Payload head (1KB): " + rollups[1].body.substr(0, 1024);
    // The acknowledged start-up flush gives every case one ok line.
    EXPECT_EQ(log.Exactly(LogLevel::INFO, ok_line), c.acknowledged ? 2 : 1) << log.Dump();
    EXPECT_EQ(log.Exactly(LogLevel::WARN, refused_line), c.acknowledged ? 0 : 1) << log.Dump();
    EXPECT_EQ(log.Exactly(LogLevel::WARN, head_line), c.acknowledged ? 0 : 1) << log.Dump();
    // Any answer with a body clears the series and counts the early flush.
    EXPECT_EQ(bench.hooks.RollupFlushes(), (RollupFlushes{{1, 1}, {1, 2}}));
    EXPECT_EQ(bench.exporter->GetOpportunisticStats().sent_today, 1);
    // Signatures follow both flushes in every case, because each of these answers had a body.
    EXPECT_EQ(bench.hooks.SignatureExports().size(), 2u);
  }
}

// The engine's signature text: `count` objects of "p<i>", with the given
// positions lacking a usable process name.
std::string EngineSignatures(int count, const std::vector<int>& nameless) {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < count; ++i) {
    if (i == 10) list.append(5);  // not an object: ignored, not counted
    Json::Value s(Json::objectValue);
    if (std::find(nameless.begin(), nameless.end(), i) != nameless.end()) {
      // Even nameless positions get an empty name, and odd ones get no name member at all; both
      // kinds are skipped.
      if (i % 2 == 0) s["process_name"] = "";
    } else {
      s["process_name"] = "p" + std::to_string(i);
    }
    s["process_path"] = "/usr/bin/p";
    s["avg_cpu_usage"] = 12.5 + i;
    s["avg_memory_mb"] = 300.0;
    s["avg_gpu_usage"] = 4.0;
    s["avg_network_mbps"] = 0.25;
    // Position 0 lacks avg_io_mbps, which shows up as 0 disk in the first uploaded signature.
    if (i != 0) s["avg_io_mbps"] = 1.5;
    s["trust_score"] = 0.9;
    s["execution_count"] = 100 - i;
    s["anomaly_count"] = 0;
    list.append(s);
  }
  return WriteCompactJson(list);
}

TEST(CloudExporterTest, SignaturesTakeTheFirstTwentyNamedObjects) {
  ExporterLogLines log;
  ExporterBench bench;
  bench.hooks.SetSignatureJson(EngineSignatures(25, {3, 8}));
  bench.Sample();

  // The hook records 20 while 18 go out. p0 to p19 are the first twenty objects, with the
  // non-object slipped in at position 10 taking no slot; dropping the nameless p3 and p8 leaves
  // 18.
  EXPECT_EQ(bench.hooks.SignatureExports(), std::vector<std::uint64_t>{20});
  const auto uploads = bench.SignatureUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Header("User-Agent"), "Kestrune/CHE-Exporter");
  const Json::Value sent = ParseTestJson(uploads[0].body);
  ASSERT_TRUE(sent.isArray());
  std::vector<std::string> names;
  for (const auto& s : sent) names.push_back(s["executable"].asString());
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    if (i != 3 && i != 8) expected.push_back("p" + std::to_string(i));
  }
  EXPECT_EQ(names, expected);
  // The first lacks "avg_io_mbps", which then counts as 0.
  EXPECT_EQ(WriteCompactJson(sent[0]),
            "{\"bucket_key\":\"cpu_unk_gpu_unk_unk\",\"cpu_p50\":12.5,\"cpu_p95\":12.5,"
            "\"disk_mb_p95\":0.0,\"executable\":\"p0\",\"gpu_p50\":4.0,\"median_duration_s\":0.0,"
            "\"mem_mb_p50\":300.0,\"net_mb_p95\":0.25,\"state\":\"Working\","
            "\"support_count\":100}");
  EXPECT_EQ(sent[1]["disk_mb_p95"].asDouble(), 1.5);
  EXPECT_EQ(log.Exactly(LogLevel::INFO, "[CHE Exporter] Signatures ingest ok: count=18"), 1);
}

TEST(CloudExporterTest, AnAcknowledgedSignaturesBodyWaitsSixHours) {
  ExporterLogLines log;
  ExporterBench bench(kMarchFifthTenUtc);
  bench.hooks.SetSignatureJson(EngineSignatures(2, {}));
  bench.Sample();  // start-up flush and the first upload
  std::vector<std::size_t> uploads_by_hour;
  // Hours one to five fall within six hours of the acknowledged upload and are skipped; at hour
  // six the unchanged body is due again.
  for (int hour = 1; hour <= 6; ++hour) {
    bench.clock.Advance(hours(1));
    bench.Sample();  // an hourly flush each time
    uploads_by_hour.push_back(bench.SignatureUploads().size());
  }
  EXPECT_EQ(bench.Rollups().size(), 7u);
  EXPECT_EQ(uploads_by_hour, (std::vector<std::size_t>{1, 1, 1, 1, 1, 2}));
  EXPECT_EQ(log.Exactly(LogLevel::DEBUG, "[CHE Exporter] Skipping signatures (unchanged and recent)"),
            5);

  // Another body goes out at once.
  bench.hooks.SetSignatureJson(EngineSignatures(3, {}));
  bench.clock.Advance(hours(1));
  bench.Sample();
  // The third upload shows that a changed body does not wait out the six hours.
  EXPECT_EQ(bench.SignatureUploads().size(), 3u);
}

TEST(CloudExporterTest, AnUnacknowledgedSignaturesBodyIsSentAgain) {
  ExporterLogLines log;
  ExporterBench bench(kMarchFifthTenUtc);
  bench.hooks.SetSignatureJson(EngineSignatures(1, {}));
  // The spaced ok is not taken as acknowledgement, so the same body is sent again an hour later
  // instead of waiting.
  bench.rig.Server().Answer("POST", kSignaturesTarget, Reply(200, "{\"ok\": true}"));
  bench.Sample();
  bench.clock.Advance(hours(1));
  bench.Sample();
  EXPECT_EQ(bench.SignatureUploads().size(), 2u);
  EXPECT_EQ(log.Exactly(LogLevel::WARN,
                        "[CHE Exporter] Signatures ingest responded without ok=true: {\"ok\": true}"),
            2);
  EXPECT_EQ(log.Starting(LogLevel::DEBUG, "[CHE Exporter] Skipping signatures"), 0);
}

TEST(CloudExporterTest, SignatureTroublesLeaveTheRollupStanding) {
  std::string deep(2000, '[');
  deep.append(2000, ']');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
    std::optional<ScriptedHttpAnswer> signatures_answer;
    std::size_t uploads;
    LogLevel level;
    std::string line;  // the exact line, or a prefix when `prefix`
    bool prefix;
  };
  // Empty text and an array with only nameless objects send nothing and log no warning. Every
  // other case logs one warning line. Only the valid body whose upload gets no answer reaches the
  // server.
  const std::vector<Case> cases = {
      {"nothing from the engine", "", std::nullopt, std::nullopt, 0, LogLevel::WARN, "", false},
      {"cut text", "{", std::nullopt, std::nullopt, 0, LogLevel::WARN,
       "[CHE Exporter] Failed to parse signatures JSON: * Line 1, Column 2", true},
      {"an object", "{}", std::nullopt, std::nullopt, 0, LogLevel::WARN,
       "[CHE Exporter] Failed to parse signatures JSON: ", false},
      {"nesting past the reader's limit", deep, std::nullopt, std::nullopt, 0, LogLevel::WARN,
       "[CHE Exporter] Failed to parse signatures JSON: ", true},
      {"only nameless objects", EngineSignatures(2, {0, 1}), std::nullopt, std::nullopt, 0,
       LogLevel::WARN, "", false},
      {"the engine throws", "", "no collector", std::nullopt, 0, LogLevel::WARN,
       "[CHE Exporter] Signatures export error: no collector", false},
      {"a text where a number belongs", "[{\"process_name\":\"a\",\"avg_cpu_usage\":\"x\"}]",
       std::nullopt, std::nullopt, 0, LogLevel::WARN, "[CHE Exporter] Signatures export error: ",
       true},
      {"upload fails", EngineSignatures(1, {}), std::nullopt, NoAnswer(), 1, LogLevel::WARN,
       "[CHE Exporter] Failed to POST signatures (1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterLogLines log;
    ExporterBench bench;
    // A non-empty error makes the engine call fail with that message, as the case in which the
    // engine throws shows.
    bench.hooks.SetSignatureJson(c.text, c.error.value_or(""));
    if (c.signatures_answer) bench.rig.Server().Answer("POST", kSignaturesTarget, *c.signatures_answer);
    bench.Sample();

    EXPECT_EQ(bench.SignatureUploads().size(), c.uploads);
    if (c.line.empty()) {
      EXPECT_EQ(log.Starting(LogLevel::WARN, "[CHE Exporter] "), 0) << log.Dump();
    } else if (c.prefix) {
      EXPECT_EQ(log.Starting(c.level, c.line), 1) << log.Dump();
    } else {
      EXPECT_EQ(log.Exactly(c.level, c.line), 1) << log.Dump();
    }
    // Each case keeps the one acknowledged start-up flush: trouble with signatures never undoes
    // the rollup.
    EXPECT_EQ(bench.hooks.RollupFlushes(), (RollupFlushes{{1, 1}}));
  }
}

TEST(CloudExporterTest, AFailedRollupSendsNoSignatures) {
  ExporterBench bench;
  bench.hooks.SetSignatureJson(EngineSignatures(1, {}));
  // A 204 with an empty body counts as a failed rollup, so the engine is never asked for
  // signatures.
  bench.rig.Server().Answer("POST", kRollupTarget, Reply(204, ""));
  bench.Sample();
  EXPECT_EQ(bench.Rollups().size(), 1u);
  EXPECT_TRUE(bench.SignatureUploads().empty());
  EXPECT_TRUE(bench.hooks.SignatureExports().empty());
}

TEST(CloudExporterTest, PostJsonJudgesByTheAnswerBody) {
  struct Case {
    const char* name;
    std::optional<ScriptedHttpAnswer> answer;  // for the rollup path
    std::string url;
    bool result;
    std::string response;
    std::vector<bool> recorded;
    std::size_t requests;
  };
  const std::string rollup_url = std::string(FakeCloudRig::kBaseUrl) + kRollupTarget;
  // The result follows whether a body came back, not the status. A 500 with text is true and fills
  // the response, while a 204 or a dropped connection is false and leaves the response as it was.
  // The over-long URL fails before any request and, unlike the unreachable host, records no cloud
  // result.
  const std::vector<Case> cases = {
      {"500 with a body", Reply(500, "error"), rollup_url, true, "error", {true}, 1},
      {"204", Reply(204, ""), rollup_url, false, "before", {false}, 1},
      {"closed without an answer", NoAnswer(), rollup_url, false, "before", {false}, 1},
      {"unreachable host", std::nullopt, "https://elsewhere.kestrune.invalid/x", false, "before",
       {false}, 0},
      {"unsplittable URL", std::nullopt,
       std::string(FakeCloudRig::kBaseUrl) + "/" + std::string(1100, 'p'), false, "before", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterBench bench;
    if (c.answer) bench.rig.Server().Answer("POST", kRollupTarget, *c.answer);
    // Preset, so each case shows whether the response was overwritten.
    std::string response = "before";
    EXPECT_EQ(bench.exporter->PostJson(c.url, "{\"k\":\"v\"}", response), c.result);
    EXPECT_EQ(response, c.response);
    EXPECT_EQ(bench.hooks.CloudResults(), c.recorded);
    const auto requests = bench.rig.Server().Requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 1) {
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].body, "{\"k\":\"v\"}");
      EXPECT_EQ(requests[0].Header("User-Agent"), "Kestrune/CHE-Exporter");
      EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(CloudExporterTest, ProbeRunsOncePerIntervalWhateverItsOutcome) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "405" : "no answer");
    ExporterBench bench(kMarchFifthTenUtc, "CLOUD_CONNECTIVITY_CHECK_INTERVAL_S=60\n");
    bench.rig.Server().Answer("OPTIONS", kRollupTarget,
                              reachable ? Reply(405, "") : NoAnswer());
    // Samples at 0, 30 and 60 s: the probe runs at 0, is skipped at 30 and runs again once the 60
    // s interval has passed.
    for (const int at : {0, 30, 60}) {
      bench.clock.Advance(seconds(at == 0 ? 0 : 30));
      bench.Sample();
    }
    const auto probes = bench.Requests("OPTIONS", kRollupTarget);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].Header("User-Agent"), "Kestrune/1.0");
    EXPECT_EQ(probes[0].tls_server_name, FakeCloudRig::kHost);
    // A 405 answer to OPTIONS is reported as reachable; a dropped connection is reported as
    // unreachable.
    EXPECT_EQ(bench.hooks.ConnectivityReports(), std::vector<bool>(2, reachable));
  }
}

TEST(CloudExporterTest, ProbeWaitsNoLongerThanTheConfiguredTimeout) {
  ExporterBench bench(kMarchFifthTenUtc, "CLOUD_CONNECTIVITY_TIMEOUT_MS=250\n");
  ScriptedHttpAnswer held;
  // hold keeps the request open with no answer until ReleaseHeld, so only the client's timeout
  // ends the wait.
  held.hold = true;
  bench.rig.Server().Answer("OPTIONS", kRollupTarget, held);
  const auto start = std::chrono::steady_clock::now();
  bench.exporter->ProbeConnectivity();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Released after timing, so the held connection does not outlive the test.
  bench.rig.Server().ReleaseHeld();
  EXPECT_EQ(bench.hooks.ConnectivityReports(), std::vector<bool>{false});
  // The default 2000 ms would hold the worker at least that long.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

// A snapshot in the telemetry writer's shape: properties empty, the facts
// in their own columns.
void InsertWriterSnapshot(ExporterBench& bench, const std::string& machine_id,
                          const std::string& snapshot_id, std::int64_t timestamp,
                          const std::string& hash) {
  const std::string id = "'" + snapshot_id + "'";
  // One Exec runs all the statements. The components carry their facts in columns such as model,
  // vram_gb and disk_type, and leave properties empty.
  bench.Exec("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
             "snapshot_hash, change_detected, change_description) VALUES (" +
             id + ", '" + machine_id + "', " + std::to_string(timestamp) + ", '" + hash +
             "', 0, 'Initial snapshot');"
             "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, "
             "core_count, thread_count) VALUES (" +
             id + ", 'CPU', 'CPU0', 'Intel(R) Core(TM) i7-9700K', 8, 8);"
             "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
             "memory_capacity_gb) VALUES (" +
             id + ", 'Memory', 'MEMORY', 32);"
             "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, "
             "vram_gb) VALUES (" +
             id + ", 'GPU', 'GPU0', 'NVIDIA GeForce RTX 3070', 8);"
             "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
             "component_index, manufacturer, model, serial_number, disk_capacity_gb, disk_type, "
             "interface) VALUES (" +
             id + ", 'Disk', 'C:', 0, 'Samsung', 'Samsung SSD 970', 'S1', 500, 'SSD', 'NVMe');");
}

TEST(CloudExporterTest, BucketKeyFromTheNewestSnapshot) {
  const std::string cpu = "{\"name\":\"Intel(R) Core(TM) i7-9700K\"}";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> components;  // type, properties
    std::string key;
  };
  // With two GPUs, the later row decides the GPU part. A CPU name that is not text gives unk, and
  // an empty disk_type falls back to the plain type.
  const std::vector<Case> cases = {
      {"the example",
       {{"CPU", cpu}, {"GPU", "{\"name\":\"NVIDIA GeForce RTX 3070\"}"},
        {"Disk", "{\"disk_type\":\"SSD\"}"}},
       "cpu_intelr_coret_gpu_nvidia_gefor_ssd"},
      {"two GPUs, the second wins",
       {{"CPU", cpu}, {"GPU", "{\"name\":\"Intel UHD 630\"}"}, {"GPU", "{\"name\":\"Radeon RX\"}"}},
       "cpu_intelr_coret_gpu_radeon_rx_unk"},
      {"a disk's plain type, a name that is not text",
       {{"CPU", "{\"name\":7}"}, {"Disk", "{\"disk_type\":\"\",\"type\":\"HDD\"}"}},
       "cpu_unk_gpu_unk_hdd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterBench bench;
    // One machine and one snapshot; the components below belong to it, with rising
    // component_index.
    bench.Exec("INSERT INTO machine_identity (machine_id, computer_name) VALUES ('m1', 'pc');"
               "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
               "snapshot_hash) VALUES ('s1', 'm1', 100, 'h1');");
    int index = 0;
    for (const auto& [type, properties] : c.components) {
      bench.Exec("INSERT INTO hardware_components (snapshot_id, component_type, component_index, "
                 "properties) VALUES ('s1', '" + type + "', " + std::to_string(index++) + ", '" +
                 properties + "')");
    }
    // The key built from the database must match the one the rollup carries.
    EXPECT_EQ(BuildHardwareBucketKey(bench.stack.handler), c.key);
    bench.Sample();
    EXPECT_EQ(bench.LastRollup()["bucket_key"].asString(), c.key);
  }
}

TEST(CloudExporterTest, RollupBucketKeyFillsUnknownPartsFromTheHardwareColumns) {
  ExporterBench bench;
  bench.Exec("INSERT INTO machine_identity (machine_id, computer_name) VALUES ('m1', 'pc')");
  InsertWriterSnapshot(bench, "m1", "s1", 100, "h1");

  // The properties-based key stays all unknown for this snapshot; BuildRollupBucketKey fills the
  // parts from the hardware columns instead.
  EXPECT_EQ(BuildHardwareBucketKey(bench.stack.handler), "cpu_unk_gpu_unk_unk");
  EXPECT_EQ(BuildRollupBucketKey(bench.services), "cpu_intelr_coret_gpu_nvidia_gefor_ssd");
  bench.Sample();
  EXPECT_EQ(bench.LastRollup()["bucket_key"].asString(), "cpu_intelr_coret_gpu_nvidia_gefor_ssd");
}

TEST(CloudExporterTest, ANewSnapshotSendsTheMachineSummaryOnce) {
  constexpr const char* kMachineId = "1f2e3d4c5b6a7988";
  ExporterLogLines log;
  ExporterBench bench(kMarchFifthTenUtc + 60);
  bench.Exec(std::string("INSERT INTO machine_identity (machine_id, computer_name, user_name, "
                         "user_full_name, hostname) VALUES ('") +
             kMachineId + "', 'desk-7', 'alice', 'Alice Example', 'desk-7.lan')");
  InsertWriterSnapshot(bench, kMachineId, "s1", 100, "h1");

  bench.Sample();  // start-up flush: the first summary goes with it
  Json::Value rollup = bench.LastRollup();
  ASSERT_TRUE(rollup.isMember("machine")) << bench.Rollups().back().body;
  // The body carries the hashed id, never the raw one.
  EXPECT_EQ(rollup["machine_hash"].asString(), bench.machine_hash.HashOf(kMachineId));

  // The same snapshot: nothing within the hour.
  bench.clock.Advance(minutes(1));
  bench.Sample();
  EXPECT_EQ(bench.Rollups().size(), 1u);

  // A snapshot with another hash triggers a refresh flush within the hour, carrying the two
  // samples taken since the start-up flush.
  InsertWriterSnapshot(bench, kMachineId, "s2", 200, "h2");
  bench.clock.Advance(minutes(1));
  bench.Sample();
  ASSERT_EQ(bench.Rollups().size(), 2u);
  rollup = bench.LastRollup();
  EXPECT_TRUE(rollup.isMember("machine"));
  EXPECT_EQ(rollup["sample_count"].asInt(), 2);
  EXPECT_EQ(bench.hooks.RollupFlushes(), (RollupFlushes{{1, 1}, {1, 2}}));
  EXPECT_EQ(log.Exactly(LogLevel::DEBUG,
                        "[CHE Exporter] Sent metadata refresh flush within hour for 1 state(s)"),
            1);
  // Two attachments: the start-up flush and the refresh.
  EXPECT_EQ(log.Exactly(LogLevel::INFO, "[CHE Exporter] Attaching machine summary to rollup payload"),
            2);

  // The next hourly flush still has the same snapshot, so no summary is attached.
  bench.clock.Advance(hours(1));
  bench.Sample();
  ASSERT_EQ(bench.Rollups().size(), 3u);
  EXPECT_FALSE(bench.LastRollup().isMember("machine"));
  // No request body may hold the raw machine id, computer name, user name or full name.
  for (const auto& r : bench.rig.Server().Requests()) {
    for (const char* leak : {kMachineId, "desk-7", "alice", "Alice Example"}) {
      EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
    }
  }
  // The exporter asked for at least one last-seen update during the run.
  EXPECT_GT(bench.last_seen_writes, 0);
}

}  // namespace
}  // namespace Kestrune::CHE

namespace Kestrune::CHE {
namespace {

using testing::ExporterBench;
using testing::kRollupTarget;

// The process's own gate (closed in every test) in front of the live fake:
// the rollup POST and the probe fail at once, nothing reaches the fake, and
// the engine hears of a failed POST and an unreachable cloud, not of a flush.
TEST(CloudExporterTest, AClosedGateFailsThePostAndTheProbeAtOnce) {
  ExporterBench bench;
  kestrune::platform::HttpClientOptions options = bench.rig.ClientOptions();
  // Without a gate of its own in the options, the process's own gate stands in front of the fake.
  options.gate = nullptr;
  CloudEndpoint closed(kestrune::testing::FakeCloudRig::kBaseUrl, options);
  bench.services.endpoint = &closed;
  // emplace destroys the first exporter before building one over the closed endpoint.
  bench.exporter.emplace(bench.services);

  std::string response;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(bench.exporter->PostJson(closed.Url(kRollupTarget), "{}", response));
  // Under 100 ms shows the call failed at the gate rather than waiting for a network timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  started = std::chrono::steady_clock::now();
  bench.exporter->ProbeConnectivity();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  // Only the PostJson call records a cloud result; the probe reports through ConnectivityReports.
  EXPECT_EQ(bench.hooks.CloudResults(), std::vector<bool>{false});
  EXPECT_EQ(bench.hooks.ConnectivityReports(), std::vector<bool>{false});

  // The start-up flush through the same gate: its POST fails the same way.
  bench.Sample();
  EXPECT_EQ(bench.hooks.CloudResults(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(bench.hooks.RollupFlushes().empty());
  // Zero connections: nothing, not even the start-up flush, reached the fake.
  EXPECT_EQ(bench.rig.Server().ConnectionCount(), 0u);
}

}  // namespace
}  // namespace Kestrune::CHE
