/*
 * Table-driven tests of the text helpers the HTTP server uses: JSON string escaping and checking,
 * a loose field scan over request bodies, finding the request body, UTC timestamp printing, query
 * and URL decoding, MIME lookup by extension, and ASCII case-insensitive comparison. Each test
 * loops over its cases and streams the input after a failed expectation, so the failing case is
 * named in the output. The cases pin down edge behaviour such as empty input, truncated escapes
 * and unknown extensions.
 */
#include "Bridge/browser/http-server/http_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::service {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(EscapeJsonStringTest, EscapesControlBytesAndPassesEverythingElse) {
  const TextCase cases[] = {
      {"plain /path", "plain /path"},
      {"tab\tquote\"back\\one\x01", "tab\\tquote\\\"back\\\\one\\u0001"},
      {"line\nreturn\r", "line\\nreturn\\r"},
      {std::string("\b\f\x1F", 3), "\\u0008\\u000C\\u001F"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x7F", "\x7F"},
      {"ä €", "ä €"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonString(c.input), c.expected) << c.input;
}

TEST(IsJsonStringBodyTest, AcceptsOnlyWellFormedStringContent) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true}, {"a\\\"b", true}, {"\\\\", true},         {"\\u00e4\\n\\t\\/", true},
      {"ä", true},     {"", true},       {"bare\"quote", false}, {"lone\\", false},
      {"\\x", false},  {"\\u12", false}, {"\\u12g4", false},     {std::string("c\x01", 2), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsJsonStringBody(text), expected) << text;
}

TEST(ExtractJsonFieldTest, ScansFlatObjects) {
  // The scan returns the raw value text. A quoted value keeps its escapes, an unquoted value ends
  // at the next comma or brace with surrounding whitespace and line breaks dropped, and an
  // unterminated string yields what follows its quote. A key with no colon or no value yields an
  // empty string, and a bare key: value line is read as well.
  const struct {
    std::string body;
    std::string key;
    std::string expected;
  } cases[] = {
      {"{\"a\": 5}", "a", "5"},
      {"{\"b\":\"x\\\"y\"}", "b", "x\\\"y"},
      {"{\"e\":\"\"}", "e", ""},
      {"{\"other\":1}", "missing", ""},
      {"{\"t\":true,\"n\":null}", "t", "true"},
      {"{\"t\":true,\"n\":null}", "n", "null"},
      {"{\"s\":\"open", "s", "open"},
      {"{\"k\" :\r\n  42 \r\n}", "k", "42"},
      {"view: cpu\n", "view", "cpu"},
      {"{\"k\"}", "k", ""},
      {"{\"k\":   ", "k", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractJsonField(c.body, c.key), c.expected) << c.body << " / " << c.key;
  }
}

TEST(GetRequestBodyTest, FindsTheBodyAfterEitherBlankLine) {
  // The body starts after the first blank line, in either CRLF or bare LF form; with no blank
  // line, or nothing after it, the result is empty.
  const TextCase cases[] = {
      {"POST / HTTP/1.1\r\nA: b\r\n\r\nbody", "body"},
      {"POST / HTTP/1.1\nA: b\n\nbody", "body"},
      {"POST / HTTP/1.1\r\nA: b\r\n", ""},
      {"POST / HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRequestBody(c.input), c.expected);
}

TEST(FormatIso8601UtcTest, PrintsMillisecondsInUtc) {
  EXPECT_EQ(FormatIso8601Utc(0), "1970-01-01T00:00:00.000Z");
  // 2025-01-01 00:00:00.123 UTC.
  EXPECT_EQ(FormatIso8601Utc(17356896001234567), "2025-01-01T00:00:00.123Z");
  // The expectations fit a count of 100-nanosecond units since 1970: 9999 of them is just under
  // one millisecond and prints .000, so the fraction is truncated, not rounded.
  EXPECT_EQ(FormatIso8601Utc(9999), "1970-01-01T00:00:00.000Z");
}

TEST(GetQueryParamTest, FindsAndDecodesPlainTextMatches) {
  // The name is found as text followed by '=', so "limit" also matches inside "xlimit=5". The
  // value is decoded with '+' and %20 both becoming a space, and an absent name or an empty value
  // gives an empty string.
  const struct {
    std::string query;
    std::string name;
    std::string expected;
  } cases[] = {
      {"", "tier", ""},
      {"tier=alarm", "tier", "alarm"},
      {"a=1&tier=early&b=2", "tier", "early"},
      {"xlimit=5", "limit", "5"},
      {"q=a%20b+c", "q", "a b c"},
      {"q=", "q", ""},
      {"other=1", "q", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetQueryParam(c.query, c.name), c.expected) << c.query;
}

TEST(UrlDecodeTest, ComponentAndPathDecodersDifferOnlyWhereDefined) {
  // Both decoders turn '+' into a space and keep a '%' with too little input after it. They differ
  // when the two characters after '%' are not both hex digits: the path decoder keeps them
  // literally, while the component decoder reads them as a hex stream extraction would. That
  // extraction skips a leading space, stops at the first non-hex character and accepts a sign, so
  // "%4g" gives byte 4 and "%-1" gives 0xFF.
  const struct {
    std::string input;
    std::string component;
    std::string path;
  } cases[] = {
      {"a%20b+c", "a b c", "a b c"},
      {"%2F", "/", "/"},
      {"/a%2Fb", "/a/b", "/a/b"},
      {"%zz", "%zz", "%zz"},
      {"x%4", "x%4", "x%4"},
      {"+", " ", " "},
      // The component decoder reads what a hex stream extraction reads.
      {"%4gz", std::string("\x04", 1) + "z", "%4gz"},
      {"% 5x", std::string("\x05", 1) + "x", "% 5x"},
      {"%-1x", "\xFFx", "%-1x"},
      {"%e4%bc", "\xE4\xBC", "\xE4\xBC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlDecodeComponent(c.input), c.component) << c.input;
    EXPECT_EQ(UrlDecode(c.input), c.path) << c.input;
  }
}

TEST(GetMimeTypeTest, MatchesExtensionsWithoutRegardToCase) {
  // The extension is compared case-insensitively, so LOGO.PNG is a PNG. An unlisted extension such
  // as .gz, and a name without any dot, fall back to application/octet-stream.
  const TextCase cases[] = {
      {"/ui/index.html", "text/html"},
      {"a.htm", "text/html"},
      {"a.css", "text/css"},
      {"a.js", "application/javascript"},
      {"a.json", "application/json"},
      {"/ui/LOGO.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.tar.gz", "application/octet-stream"},
      {"/ui/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMimeType(c.input), c.expected) << c.input;
}

TEST(EqualsIgnoreCaseTest, FoldsOnlyAsciiLetters) {
  // Strings of different length never match, and folding covers only the ASCII letters, as the
  // cases below check.
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("Host", "Hos"));
  EXPECT_FALSE(EqualsIgnoreCase("Host", "Hosu"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));              // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"));  // UTF-8 letters are not folded
}

}  // namespace
}  // namespace kestrune::service
