/*
 * Tests the conversions between wide, UTF-16 and UTF-8 text. Valid text round-trips, and any
 * ill-formed unit makes the whole result empty. ToValidUtf8 instead replaces each bad byte with
 * '?', and IsValidUtf8 reports which inputs are well formed.
 */
#include "Core/platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::platform {
namespace {

struct WideCase {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

TEST(Utf8Test, WideAndUtf8ConvertBothWays) {
  // The four-byte case stores its code point in a single wchar_t, so this test relies on wchar_t
  // holding values above 0xFFFF.
  const WideCase cases[] = {
      {"empty", L"", ""},
      {"ascii", L"Kestrune 1.0", "Kestrune 1.0"},
      {"backslash_path", L"Kestrune\\ui", "Kestrune\\ui"},
      {"two_byte", std::wstring(1, wchar_t(0x00E4)), "\xC3\xA4"},
      {"three_byte", std::wstring(1, wchar_t(0x20AC)), "\xE2\x82\xAC"},
      {"four_byte", std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_TRUE(IsValidUtf8(c.utf8));
  }
}

TEST(Utf8Test, IllFormedWideTextGivesEmpty) {
  // Lone surrogates of either half, and values past the Unicode range, are refused.
  EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "");
  EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xDFFF))), "");
  EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0x110000))), "");
  // No partial result: valid text around the bad unit is dropped as well.
  EXPECT_EQ(WideToUtf8(L"ab" + std::wstring(1, wchar_t(0xD800)) + L"cd"), "");
}

TEST(Utf8Test, IllFormedUtf8GivesEmpty) {
  const char* cases[] = {
      "\xC3",              // truncated two-byte sequence
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // encoded surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\x80",              // lone continuation byte
      "a\xE2\x82",         // truncated at the end
  };
  // Each input must fail all three ways: both decoders give empty and the validator says no.
  for (const char* c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c)));
    EXPECT_EQ(Utf8ToWide(c), L"");
    EXPECT_EQ(Utf8ToUtf16(c), u"");
    EXPECT_FALSE(IsValidUtf8(c));
  }
}

TEST(Utf8Test, Utf16SurrogatePairsAndErrors) {
  const std::u16string pair = {0xD83D, 0xDE00};
  EXPECT_EQ(WideToUtf8(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), pair);
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA4x"), (std::u16string{0x00E4, u'x'}));

  // Empty input also gives an empty result, so an empty result alone does not tell an error from
  // empty text.
  EXPECT_EQ(WideToUtf8(std::u16string{0xD800}), "");
  EXPECT_EQ(WideToUtf8(std::u16string{0xDC00}), "");
  // A high surrogate needs a low one right after it; any other unit there fails the whole text.
  EXPECT_EQ(WideToUtf8(std::u16string{0xD800, u'a'}), "");
  EXPECT_EQ(WideToUtf8(std::u16string{0xDE00, 0xD83D}), "");  // reversed pair
  EXPECT_EQ(WideToUtf8(std::u16string{}), "");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
}

// Each byte that does not start a valid sequence becomes '?'; the valid
// sequences around it stay.
TEST(Utf8Test, ToValidUtf8ReplacesOnlyBadBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "Kingston 9905", "Kingston 9905"},
      {"valid multibyte", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin-1 byte", "M\xFC" "ller", "M?ller"},
      {"lone continuation", "a\x80" "b", "a?b"},
      {"truncated at end", "ab\xE2\x82", "ab??"},
      {"overlong", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80x", "???x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Each byte of a rejected sequence becomes its own '?', so a truncated two-byte tail gives two
    // marks and the output keeps the input's byte count.
    const std::string out = ToValidUtf8(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_TRUE(IsValidUtf8(out) || out.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::platform
