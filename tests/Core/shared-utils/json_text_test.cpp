/*
 * Checks the JSON text helpers byte for byte. JsonEscape and JsonQuoted are run under four
 * JsonEscapeRules, and the three number formatters are checked with finite values and with their
 * handling of infinity and NaN. JsonObjectWriter, a nested writer from Member and WriteJsonArray
 * build one object in a caller's string.
 */
#include "Core/shared-utils/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestrune {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input under each rule set the service's documents use: the default,
// lower-case hex with \b and \f, spaces for what a page cannot show, and
// tag-safe text with checked UTF-8.
TEST(JsonEscapeTest, EachRuleSetWritesItsOwnBytes) {
  // The input holds a quote, a backslash, five control bytes with short escapes, another control
  // byte, DEL, a colon, a well-formed multi-byte UTF-8 sequence, and the byte 0xFF, which is never
  // valid UTF-8.
  const std::string input = "q\"b\\\b\f\t\n\r\x01\x7f:\xce\xb3\xff";
  constexpr JsonEscapeRules kLowerHex{.short_escapes = JsonShortEscapes::kWithBackspaceFormFeed,
                                      .control_form = JsonControlForm::kLowerHex,
                                      .also_in_control_form = "",
                                      .ill_formed_utf8_byte = '\0'};
  constexpr JsonEscapeRules kSpaces{.short_escapes = JsonShortEscapes::kWithBackspaceFormFeed,
                                    .control_form = JsonControlForm::kSpace,
                                    .also_in_control_form = "\x7f",
                                    .ill_formed_utf8_byte = ' '};
  constexpr JsonEscapeRules kTagSafe{.short_escapes = JsonShortEscapes::kNone,
                                     .control_form = JsonControlForm::kLowerHex,
                                     .also_in_control_form = ":\x7f",
                                     .ill_formed_utf8_byte = '?'};
  struct Case {
    const char* name;
    JsonEscapeRules rules;
    std::string expected;
  };
  const Case cases[] = {
      {"default", {}, "q\\\"b\\\\\\u0008\\u000C\\t\\n\\r\\u0001\x7f:\xce\xb3\xff"},
      {"lower hex", kLowerHex, "q\\\"b\\\\\\b\\f\\t\\n\\r\\u0001\x7f:\xce\xb3\xff"},
      {"spaces", kSpaces, "q\\\"b\\\\\\b\\f\\t\\n\\r  :\xce\xb3 "},
      {"tag safe", kTagSafe,
       "q\\\"b\\\\\\u0008\\u000c\\u0009\\u000a\\u000d\\u0001\\u007f\\u003a\xce\xb3?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonEscape(input, c.rules), c.expected) << c.name;
    EXPECT_EQ(JsonQuoted(input, c.rules), "\"" + c.expected + "\"") << c.name;
  }
}

TEST(JsonNumberTest, EachFormPrintsItsDigitsAndItsNonFiniteText) {
  struct Case {
    double value;
    const char* six_digits;
    const char* six_digits_spelled;
    const char* two_decimals;
    const char* shortest;
  };
  // The six-digit and two-decimal columns match printf %g and %.2f on these values, and shortest
  // keeps every digit needed. Infinities and NaN print as 0, or 0.00, unless kSpelled is passed,
  // because JSON has no literal for them.
  const Case cases[] = {
      {133.3333333, "133.333", "133.333", "133.33", "133.3333333"},
      {0.00001, "1e-05", "1e-05", "0.00", "1e-05"},
      {1234567.0, "1.23457e+06", "1.23457e+06", "1234567.00", "1234567"},
      {-0.0, "-0", "-0", "-0.00", "-0"},
      {kInf, "0", "inf", "0.00", "0"},
      {-kInf, "0", "-inf", "0.00", "0"},
      {kNaN, "0", "nan", "0.00", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SixDigitJsonNumber(c.value), c.six_digits) << c.value;
    EXPECT_EQ(SixDigitJsonNumber(c.value, JsonNonFinite::kSpelled), c.six_digits_spelled)
        << c.value;
    EXPECT_EQ(TwoDecimalJsonNumber(c.value), c.two_decimals) << c.value;
    EXPECT_EQ(ShortestJsonNumber(c.value), c.shortest) << c.value;
  }
  EXPECT_EQ(ShortestJsonNumber(-kInf, JsonNonFinite::kSpelled), "-inf");
}

TEST(JsonObjectWriterTest, SkippedMembersLeaveNoCommaAndNestedObjectsCloseInOrder) {
  std::string out;
  {
    // kSpelled is what lets the NaN member below print as nan rather than 0.
    JsonObjectWriter w(out, {}, JsonNonFinite::kSpelled);
    // Each IfSet, IfPositive and IfNonZero call writes nothing for an empty, zero or false value,
    // and must leave no stray comma.
    w.StrIfSet("skipped", "");
    w.NumIfPositive("skipped", 0.0);
    w.UnsignedIfNonZero("skipped", 0);
    w.TrueIfSet("skipped", false);
    // NaN never compares equal to zero, so NumIfNonZero writes it.
    w.NumIfNonZero("nan", kNaN);
    w.Str("text", "a\"b");
    {
      // Member writes the key and hands back the output for a nested writer; the inner object's
      // closing brace is written when it leaves scope, before the next member.
      JsonObjectWriter inner(w.Member("inner"));
      inner.Signed("n", -2);
    }
    WriteJsonArray(w.Member("list"), std::vector<int>{1, 2},
                   [](std::string& o, int v) { o += std::to_string(v); });
    // Raw writes its text unchanged, so 0.0 keeps its trailing zero.
    w.Raw("raw", "0.0");
    w.Bool("flag", false);
  }
  // The outer brace is written as w is destroyed, so out is checked only after that scope ends.
  EXPECT_EQ(out,
            R"({"nan":nan,"text":"a\"b","inner":{"n":-2},"list":[1,2],"raw":0.0,"flag":false})");
}

}  // namespace
}  // namespace kestrune
