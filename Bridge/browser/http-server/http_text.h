#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::service {

// The small text routines the HTTP route handlers share. The handlers build
// their JSON by hand and read their inputs by hand; these are the pieces
// they have in common.
//
// Threading: pure functions of their arguments, callable from any thread.

// JSON string escaping without the surrounding quotes, under the default
// rules of kestrune::JsonEscape: tab, line feed, carriage return, double
// quote and backslash get their two-character escapes, every other byte
// below 0x20 becomes "\u00XX" (upper-case hex). Bytes from 0x20 up, 0x7F
// and UTF-8 sequences included, are copied; "/" is not escaped.
std::string EscapeJsonString(std::string_view text);

// {"error":"<text>"} with the text escaped.
std::string JsonError(std::string_view text);

// Whether `text` may stand between two double quotes as it is: no bare
// double quote, no byte below 0x20, and every backslash starts one of the
// escapes \" \\ \/ \b \f \n \r \t or \u followed by four hex digits.
bool IsJsonStringBody(std::string_view text);

// One field of a flat JSON object, found by a plain text scan (no parser):
// the key is looked for in double quotes, else bare; after the next ":" a
// quoted value runs to the first double quote not preceded by a backslash
// (escapes stay undecoded; a missing closing quote gives the rest of the
// body); any other value runs to the first ",", "}", CR or LF and is
// trimmed. "" when the key or the ":" is missing. A scan rather than
// jsoncpp because the web page's bodies are taken leniently: a body that is
// not valid JSON, or has the key unquoted, still gives the field.
std::string ExtractJsonField(std::string_view body, std::string_view key);

// The text after the first "\r\n\r\n" of a raw request, else after the first
// "\n\n", else "".
std::string GetRequestBody(std::string_view raw_request);

// A wall-clock time in 100-ns ticks since 1970-01-01 UTC as
// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FormatIso8601Utc(std::int64_t ticks);

// The decoded value of `name` in a query string: the text after the first
// occurrence of name + "=" anywhere in the query (so "xlimit=" also answers
// "limit") up to the next "&". "" when absent.
std::string GetQueryParam(std::string_view query, std::string_view name);

// Form and query value decoding: "+" becomes a space; "%" with at least two
// characters after it takes the number a formatted hex stream extraction
// reads from those two (leading white space and a sign allowed, reading
// stops at the first non-hex character) as one byte and skips both;
// otherwise the "%" is copied.
std::string UrlDecodeComponent(std::string_view text);

// Path decoding: "%" followed by exactly two hex digits becomes that byte,
// any other "%" is copied; "+" becomes a space.
std::string UrlDecode(std::string_view text);

// The Content-Type for a file: by the text after the last "." of the whole
// path, compared without regard to ASCII case; "application/octet-stream"
// for an unknown or missing extension.
std::string GetMimeType(std::string_view file_path);

// ASCII upper case; other bytes unchanged.
std::string ToUpperAscii(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case; other bytes must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kestrune::service
