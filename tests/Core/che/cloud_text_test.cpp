/*
 * Checks the text helpers behind cloud advice against tables of inputs and exact expected outputs.
 * The helpers covered are model slugs, hex digests, the JSON member readers and escaper, metric
 * names per component, cache-key text and the reading of an advice answer body. Each row goes
 * through one helper, and SCOPED_TRACE or a streamed value names the row that fails. The answer
 * table repeats some member-reader rules, such as an exponent cutting a number short, so a change
 * to those rules shows up in both tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_advice_answer.h"
#include "Core/che/cloud_text.h"

namespace Kestrune::CHE {
namespace {

// Slugs lower-case the text and drop parentheses and non-ASCII bytes. Each run of blanks, dashes
// and underscores folds into one underscore, with none at the start. The result is cut at 12
// characters, even mid-word or just after an underscore. For example, "Intel(R) Core(TM) i7-9700K"
// becomes "intelr_coretm_i7_9700k" before the cut leaves "intelr_coret". Text with nothing left,
// such as "" or "---", gives "unk".
TEST(CloudTextTest, ModelSlugsAndDigests) {
  const struct {
    const char* text;
    const char* slug;
  } slugs[] = {
      {"Intel(R) Core(TM) i7-9700K", "intelr_coret"},
      {"Samsung SSD 970 EVO", "samsung_ssd_"},
      {"SSD", "ssd"},
      {"", "unk"},
      {"---", "unk"},
      {"  NVIDIA GeForce", "nvidia_gefor"},
      {"a - b__c", "a_b_c"},
      {"\xC3\xA9t\xC3\xA9", "t"},  // non-ASCII bytes are dropped
  };
  for (const auto& row : slugs) {
    EXPECT_EQ(MakeModelSlug(row.text), row.slug) << row.text;
  }

  // The empty text gives the start value itself.
  EXPECT_EQ(DigestHex16(""), "14650fb0739d0383");
  // Each expected digest is 16 lowercase hex digits. The third input is exactly the cache-key text
  // expected in the first cache-key row below, so both tests pin the same string.
  EXPECT_EQ(DigestHex16("a"), "44bd8ad473cd9906");
  EXPECT_EQ(DigestHex16("CPU|utilization|Working|97.4|90|chrome"), "8f78254c57c2efc3");
}

// The rows pin the scanning rules. A number stops at the first character outside its run, so 1e3
// reads as 1. The member's closing quote must be followed directly by the colon. The first
// occurrence anywhere in the text is used, even inside a nested object and even when it has the
// other type. A backslash does not protect the closing quote. No row lets both readers succeed.
TEST(CloudTextTest, MembersAreFoundAsTheAnswerTextSaysThem) {
  const struct {
    const char* name;
    std::string text;
    const char* member;
    std::optional<std::string> string_value;
    std::optional<double> number_value;
  } rows[] = {
      {"an exponent ends the run", R"({"v":1e3})", "v", std::nullopt, 1.0},
      {"blanks and tabs after the colon", "{\"v\": \t-2.5,\"s\": \t\"x\"}", "v", std::nullopt,
       -2.5},
      {"a blank before the colon finds nothing", R"({"v" :5,"s" :"x"})", "v", std::nullopt,
       std::nullopt},
      {"a plus sign is no number", R"({"v":+1})", "v", std::nullopt, std::nullopt},
      {"a string is no number", R"({"v":"7"})", "v", "7", std::nullopt},
      {"an escaped quote cuts the text", R"({"v":"a\"b"})", "v", "a\\", std::nullopt},
      {"no closing quote", R"({"v":"open)", "v", std::nullopt, std::nullopt},
      {"the first occurrence wins, nested or not", R"({"t":{"v":1.5},"v":"out"})", "v",
       std::nullopt, 1.5},
      {"a name inside a longer name is not the member", R"({"xv":3})", "v", std::nullopt,
       std::nullopt},
      {"a run of 400 digits does not convert", R"({"v":)" + std::string(400, '9') + "}", "v",
       std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each output starts as a sentinel, so a failed read must leave it as "untouched" and the
    // number as -99.
    std::string text = "untouched";
    EXPECT_EQ(ExtractJsonString(row.text, row.member, text), row.string_value.has_value());
    EXPECT_EQ(text, row.string_value.value_or("untouched"));
    double number = -99.0;
    EXPECT_EQ(ExtractJsonNumber(row.text, row.member, number), row.number_value.has_value());
    EXPECT_EQ(number, row.number_value.value_or(-99.0));
  }
}

TEST(CloudTextTest, EscapedTextIsValidJsonString) {
  EXPECT_EQ(EscapeJsonText("\x1f"), "\\u001F");
  EXPECT_EQ(EscapeJsonText("a\tb\nc\rd\"e\\f"), "a\\tb\\nc\\rd\\\"e\\\\f");
  EXPECT_EQ(EscapeJsonText("\x01\x7f\xCE\x9A"), "\\u0001\x7f\xCE\x9A");
}

// The usage renames depend on the component and match case-sensitively on both sides, so Disk
// usage and cpu usage keep their names. The throughput names become nic_throughput even under CPU,
// the disk speed and rate names become disk_io, and temperature passes through.
TEST(CloudTextTest, MetricsAreNormalisedPerComponent) {
  const struct {
    const char* component;
    const char* metric;
    const char* normalised;
  } rows[] = {
      {"CPU", "utilization", "cpu_usage"},
      {"GPU", "utilization_percent", "gpu_usage"},
      {"Memory", "usage", "memory_usage"},
      {"Disk", "usage", "usage"},
      {"cpu", "usage", "usage"},  // comparisons are case-sensitive
      {"CPU", "Utilization", "Utilization"},
      {"Network", "download_mbps", "nic_throughput"},
      {"CPU", "network_mbps", "nic_throughput"},
      {"Disk", "read_speed", "disk_io"},
      {"Disk", "write_speed", "disk_io"},
      {"Disk", "disk_io_rate", "disk_io"},
      {"CPU", "temperature", "temperature"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(NormalizeAdviceMetric(row.component, row.metric), row.normalised)
        << row.component << " " << row.metric;
  }
}

// The key joins component, metric, state, value, reference and top process with '|', with no
// trailing separator when no process is named. Both numbers are floored to a tenth, not rounded,
// so 97.46 gives 97.4 and -0.05 gives -0.1. They print with six significant digits and no trailing
// zeros, so 90.09 gives 90 and 1234567 gives 1.23457e+06.
TEST(CloudTextTest, CacheKeysRoundTheNumbersDownToATenth) {
  const struct {
    double value;
    double reference;
    const char* top_process;
    const char* text;
  } rows[] = {
      {97.46, 90, "chrome", "CPU|utilization|Working|97.4|90|chrome"},
      {97.44, 90, "chrome", "CPU|utilization|Working|97.4|90|chrome"},
      {97.5, 90.09, "", "CPU|utilization|Working|97.5|90"},
      {-0.05, 0, "", "CPU|utilization|Working|-0.1|0"},
      {1234567.0, 0.001, "", "CPU|utilization|Working|1.23457e+06|0"},
  };
  for (const auto& row : rows) {
    ProposedEvent event;
    event.component = "CPU";
    event.metric = "utilization";
    event.value = row.value;
    event.reference = row.reference;
    EXPECT_EQ(AdviceCacheKeyText(event, "Working", row.top_process), row.text) << row.value;
  }
}

// A missing, quoted or unconvertible cache_ttl_s leaves the default of 900, as does a body that is
// not JSON. A numeric one is cut toward zero, so 12.9 gives 12 and -5.5 gives -5, and it is held
// to the int32 range. An empty action text still counts as present, so HasAdvice follows the
// presence flags rather than the text length.
TEST(CloudTextTest, AdviceAnswersAreRead) {
  constexpr std::int32_t kMaxTtl = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMinTtl = std::numeric_limits<std::int32_t>::min();
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> en;
    std::optional<std::string> el;
    std::int32_t ttl_s;
    double warn;
    double crit;
  } rows[] = {
      {"only the English text", R"({"recommended_action_en":"Close it"})", "Close it",
       std::nullopt, 900, 0, 0},
      {"tuned thresholds",
       R"({"recommended_action_el":"x","tuned_thresholds":{"warn":80,"crit":95}})", std::nullopt,
       "x", 900, 80, 95},
      {"top-level thresholds without tuned ones", R"({"warn":70,"crit":90})", std::nullopt,
       std::nullopt, 900, 70, 0},
      {"an empty text is a text", R"({"recommended_action_en":"","cache_ttl_s":12.9})", "",
       std::nullopt, 12, 0, 0},
      {"time to live 0", R"({"cache_ttl_s":0})", std::nullopt, std::nullopt, 0, 0, 0},
      {"negative time to live", R"({"cache_ttl_s":-5.5})", std::nullopt, std::nullopt, -5, 0, 0},
      {"an exponent cuts the time to live", R"({"cache_ttl_s":1e3})", std::nullopt, std::nullopt,
       1, 0, 0},
      {"a text time to live counts as absent", R"({"cache_ttl_s":"60"})", std::nullopt,
       std::nullopt, 900, 0, 0},
      {"a huge time to live is held to the int32 range",
       R"({"cache_ttl_s":99999999999999999999})", std::nullopt, std::nullopt, kMaxTtl, 0, 0},
      {"a huge negative one too", R"({"cache_ttl_s":-99999999999999999999})", std::nullopt,
       std::nullopt, kMinTtl, 0, 0},
      {"a time to live that does not convert", R"({"cache_ttl_s":)" + std::string(400, '9') + "}",
       std::nullopt, std::nullopt, 900, 0, 0},
      {"not JSON at all", "<html>busy</html>", std::nullopt, std::nullopt, 900, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const AdviceAnswer answer = ReadAdviceAnswer(row.body);
    EXPECT_EQ(answer.has_en, row.en.has_value());
    EXPECT_EQ(answer.recommended_action_en, row.en.value_or(""));
    EXPECT_EQ(answer.has_el, row.el.has_value());
    EXPECT_EQ(answer.recommended_action_el, row.el.value_or(""));
    EXPECT_EQ(answer.HasAdvice(), row.en.has_value() || row.el.has_value());
    EXPECT_EQ(answer.ttl_s, row.ttl_s);
    EXPECT_EQ(answer.warn, row.warn);
    EXPECT_EQ(answer.crit, row.crit);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
