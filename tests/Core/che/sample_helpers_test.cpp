/*
 * Tests the stateless telemetry helpers: range and text validation, key sanitising, seasonal key
 * formatting, the 20-slot feature vector and the reconstruction error. Record builds a one-sample
 * TelemetryData from a chosen type, metric, value and id. LocalAt turns a calendar time read as
 * UTC into the local std::tm that the feature extractor takes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/che/sample_helpers.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {
namespace {

// Sets last_in_batch to true and defaults the id to CPU0, so the cases vary only the type, metric,
// value and, where given, the id.
CHEEngine::TelemetryData Record(std::string type, std::string metric, double value,
                                std::string id = "CPU0") {
  CHEEngine::TelemetryData data;
  data.component_type = std::move(type);
  data.component_id = std::move(id);
  data.metric_name = std::move(metric);
  data.value = value;
  data.last_in_batch = true;
  return data;
}

std::tm LocalAt(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // timegm reads the fields as UTC and the platform conversion returns local time with tm_wday
  // filled in, which is why the test asserts the weekday before relying on it.
  return kestrune::platform::ToLocalTime(timegm(&t));
}

TEST(ValidateTelemetryDataTest, RangesTextsAndBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* metric;
    double value;
    bool valid;
  } values[] = {
      {"temperature", 150, true},          {"temperature", 150.5, false},
      {"temperature", -50, true},          {"temperature", -50.1, false},
      {"utilization_percent", -5, false},  {"utilization_percent", 100.5, false},
      {"utilization_percent", 100, true},  {"load_percent", -5, true},
      {"load_percent", 110.5, false},      {"used_bytes", 1e15, true},
      {"used_bytes", 1.1e15, false},       {"read_speed", 1e12, true},
      {"read_speed", -1e12, true},         {"read_speed", 1.5e12, false},
      {"read_speed", nan, false},          {"temperature", inf, false},
  };
  // The rows show inclusive bounds: temperature takes -50 and 150 but not 150.5,
  // utilization_percent takes 0 to 100 while load_percent takes -5, read_speed takes magnitudes up
  // to 1e12, and NaN and infinity fail.
  for (const auto& row : values) {
    SCOPED_TRACE(std::string(row.metric) + " " + std::to_string(row.value));
    EXPECT_EQ(ValidateTelemetryData(Record("CPU", row.metric, row.value)), row.valid);
  }

  const struct {
    std::string id;
    bool valid;
    bool corrupted_line;
  } texts[] = {
      {std::string(100, 'a'), true, false}, {std::string(101, 'a'), false, false},
      {"", false, false},                   {"a\tb", true, false},
      {"a\x7f", false, true},               {"a\xc3", false, true},
  };
  // A 101-char id and an empty id fail silently and a tab passes, while DEL (0x7f) and a lone 0xc3
  // byte fail and also write the corrupted-string line that stderr capture checks per row.
  for (const auto& row : texts) {
    SCOPED_TRACE(row.id.size());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ValidateTelemetryData(Record("CPU", "temperature", 50, row.id)), row.valid);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[CHE] Corrupted string detected in telemetry data") != std::string::npos,
              row.corrupted_line);
  }
}

TEST(SanitizeKeyPartTest, CleansCutsAndNeverAnswersEmpty) {
  EXPECT_EQ(SanitizeKeyPart("a;b'c"), "a_b_c");
  EXPECT_EQ(SanitizeKeyPart("a\\b\"c"), "a_b_c");
  EXPECT_EQ(SanitizeKeyPart("\x01\x02\n"), "unknown");
  EXPECT_EQ(SanitizeKeyPart(""), "unknown");
  EXPECT_EQ(SanitizeKeyPart(std::string(300, 'x')), std::string(256, 'x'));
  // The cut comes first: control bytes inside the first 256 shorten the key.
  const std::string mixed = std::string(10, '\x01') + std::string(300, 'y');
  // The 10 control bytes sit inside the first 256, so after the cut 256 - 10 = 246 y's remain.
  EXPECT_EQ(SanitizeKeyPart(mixed), std::string(246, 'y'));
}

TEST(MakeSeasonalKeyTest, FormatsNameHourAndBand) {
  EXPECT_EQ(MakeSeasonalKey("GPU", 7, 3), "GPU_h07_b3");
  EXPECT_EQ(MakeSeasonalKey("CPU", 23, 0), "CPU_h23_b0");
  // A 100-char name still yields a 63-char key, so the formatted key is capped in length.
  EXPECT_EQ(MakeSeasonalKey(std::string(100, 'n'), 1, 1).size(), 63u);
}

TEST(ExtractFeatureVectorTest, ScalesTheValueAndMarksTypeMetricAndTime) {
  const std::tm monday = LocalAt(2026, 12, 14, 7, 30);
  ASSERT_EQ(monday.tm_wday, 1);
  const auto cpu_temp = ExtractFeatureVector(Record("CPU", "temperature", 60), monday);
  ASSERT_EQ(cpu_temp.size(), 20u);
  // 60 degrees maps to 0.5 in slot 0, and slots 1 and 7 mark this CPU temperature. Slot 10 is hour
  // / 24 (7/24), slot 11 is weekday / 7 (Monday, 1/7), and the last eight slots stay zero.
  EXPECT_DOUBLE_EQ(cpu_temp[0], 0.5);
  EXPECT_EQ(cpu_temp[1], 1.0);
  EXPECT_EQ(cpu_temp[7], 1.0);
  EXPECT_EQ(cpu_temp[6], 0.0);
  EXPECT_DOUBLE_EQ(cpu_temp[10], 7.0 / 24.0);
  EXPECT_DOUBLE_EQ(cpu_temp[11], 1.0 / 7.0);
  for (int i = 12; i < 20; ++i) EXPECT_EQ(cpu_temp[i], 0.0) << i;

  const struct {
    const char* type;
    const char* metric;
    double value;
    double position0;
  } rows[] = {
      {"GPU", "load_percent", 150, 1.0},
      {"CPU", "utilization_percent", -5, 0.0},
      {"Memory", "available_mb", 65536, 0.5},
      {"Disk", "bytes", 5'000'000, std::log10(5'000'001.0) / 10.0},
      {"Disk", "bytes", -500, -0.5},
      {"Disk", "bytes", 2000, 1.0},
      {"CPU", "temperature", std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  // Each row pins slot 0: percentages clamp to 0..1, 65536 MB available gives 0.5, NaN gives 0,
  // and Disk bytes of 5,000,000 give log10(5,000,001) / 10, while -500 and 2000 give -0.5 and 1.0.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.metric) + " " + std::to_string(row.value));
    EXPECT_NEAR(ExtractFeatureVector(Record(row.type, row.metric, row.value), monday)[0],
                row.position0, 1e-12);
  }
  EXPECT_NEAR(ExtractFeatureVector(Record("Disk", "bytes", 5'000'000), monday)[0], 0.6698970,
              1e-6);
  EXPECT_EQ(ExtractFeatureVector(Record("Disk", "read_rate", 1), monday)[8], 1.0);
  EXPECT_EQ(ExtractFeatureVector(Record("Disk", "write_rate", 1), monday)[9], 1.0);
  // A Network type sets slot 5 and leaves the CPU slot 1 clear.
  const auto network = ExtractFeatureVector(Record("Network", "read_rate", 1), monday);
  EXPECT_EQ(network[5], 1.0);
  EXPECT_EQ(network[1], 0.0);

  const std::tm saturday = LocalAt(2026, 12, 12, 12, 0);
  // Saturday has tm_wday 6, so slot 11 is 6/7.
  EXPECT_DOUBLE_EQ(ExtractFeatureVector(Record("CPU", "temperature", 60), saturday)[11],
                   6.0 / 7.0);
}

TEST(CalculateReconstructionErrorTest, IsTheRmsOverTheShorterLength) {
  // Only the first two pairs count: the differences 0 and 2 give sqrt((0 + 4) / 2) = sqrt(2), and
  // the 100 is ignored. Empty inputs give NaN.
  EXPECT_DOUBLE_EQ(CalculateReconstructionError({1, 2}, {1, 4, 100}), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(CalculateReconstructionError({0, 0, 0, 0}, {1, 1, 1, 1}), 1.0);
  EXPECT_TRUE(std::isnan(CalculateReconstructionError({}, {})));
}

}  // namespace
}  // namespace Kestrune::CHE
