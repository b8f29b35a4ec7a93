/*
 * Implements the shared text helpers of the HTTP handlers: JSON escaping and checking, lenient
 * field and body extraction, time formatting, URL decoding, MIME lookup and ASCII case handling.
 * Each function works only on its arguments and keeps no state, so they can be called in any
 * order. GetQueryParam hands its raw value to UrlDecodeComponent, and EscapeJsonString and
 * JsonError pass the escaping itself on to JsonEscape.
 */
#include "Bridge/browser/http-server/http_text.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <ios>
#include <sstream>
#include <utility>

#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Assumes IsHexDigit has already passed: any byte that is not a digit or a lower-case letter is
// taken as upper case, e.g. 'B' gives 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Only the four JSON white-space bytes; vertical tab and form feed are not among them, so
// ExtractJsonField leaves them inside a value.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string EscapeJsonString(std::string_view text) { return JsonEscape(text); }

std::string JsonError(std::string_view text) {
  return "{\"error\":\"" + EscapeJsonString(text) + "\"}";
}

bool IsJsonStringBody(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A raw quote would end the string early, and JSON requires control bytes to be escaped, so
    // either one rejects the text.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') continue;
    // A lone trailing backslash would escape the closing quote that the caller adds.
    if (i + 1 >= text.size()) return false;
    const char next = text[++i];
    switch (next) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        for (std::size_t k = 1; k <= 4; ++k) {
          if (i + k >= text.size() || !IsHexDigit(text[i + k])) return false;
        }
        // Lands on the last hex digit; the loop's own increment then moves past it.
        i += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string ExtractJsonField(std::string_view body, std::string_view key) {
  std::string quoted = "\"";
  quoted.append(key).append("\"");
  // The quoted form is tried first, so looking for name does not stop inside "username", whose
  // quote sits before the u rather than the n.
  std::size_t at = body.find(quoted);
  std::size_t after = std::string_view::npos;
  if (at != std::string_view::npos) {
    after = at + quoted.size();
  } else {
    at = body.find(key);
    if (at == std::string_view::npos) return "";
    after = at + key.size();
  }
  // The ':' is looked for from the key's end onward, so anything between the key and the colon is
  // skipped.
  std::size_t pos = body.find(':', after);
  if (pos == std::string_view::npos) return "";
  ++pos;
  while (pos < body.size() && IsJsonSpace(body[pos])) ++pos;
  if (pos >= body.size()) return "";

  if (body[pos] == '"') {
    const std::size_t start = pos + 1;
    std::size_t end = start;
    while (end < body.size() && !(body[end] == '"' && body[end - 1] != '\\')) ++end;
    return std::string(body.substr(start, end - start));
  }
  // An unquoted value such as 42 or true ends at the first separator; e.g. ": 42 }" gives "42"
  // after trimming.
  std::size_t end = body.find_first_of(",}\n\r", pos);
  if (end == std::string_view::npos) end = body.size();
  std::string_view value = body.substr(pos, end - pos);
  while (!value.empty() && IsJsonSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsJsonSpace(value.back())) value.remove_suffix(1);
  return std::string(value);
}

std::string GetRequestBody(std::string_view raw_request) {
  // The CRLF blank line is tried first; the bare LF form is the fallback only when no CRLF blank
  // line exists.
  std::size_t at = raw_request.find("\r\n\r\n");
  if (at != std::string_view::npos) return std::string(raw_request.substr(at + 4));
  at = raw_request.find("\n\n");
  if (at != std::string_view::npos) return std::string(raw_request.substr(at + 2));
  return "";
}

std::string FormatIso8601Utc(std::int64_t ticks) {
  // Splits the ticks into whole seconds and a millisecond remainder; e.g. 17000000123456 ticks
  // gives 1700000 seconds and 1700000012 − 1700000000 = 12 ms.
  const std::int64_t seconds = ticks / 10000000;
  const std::int64_t millis = ticks / 10000 - seconds * 1000;
  const std::time_t as_time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&as_time, &utc);
  char text[64];
  // The fixed form is 24 characters, well inside the 64-byte buffer.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(millis));
  return text;
}

std::string GetQueryParam(std::string_view query, std::string_view name) {
  if (query.empty()) return "";
  const std::string needle = std::string(name) + "=";
  const std::size_t at = query.find(needle);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + needle.size();
  std::size_t end = query.find('&', start);
  if (end == std::string_view::npos) end = query.size();
  // Only the value is decoded; the name is matched against the raw query text.
  return UrlDecodeComponent(query.substr(start, end - start));
}

std::string UrlDecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // i + 2 < size guarantees that both following characters exist before they are copied into the
    // stream.
    if (c == '%' && i + 2 < text.size()) {
      // The formatted extraction is what defines the accepted forms here:
      // " 5" and "-1" read as numbers, "4g" reads as 4.
      std::istringstream digits(std::string(text.substr(i + 1, 2)));
      int value = 0;
      if (digits >> std::hex >> value) {
        // The value is masked to its low byte, so a negative read such as "-1" becomes 0xFF.
        out.push_back(static_cast<char>(static_cast<unsigned int>(value) & 0xFFu));
        i += 2;
      } else {
        // On a failed read only the '%' is written, and the loop goes on to copy the next two
        // characters as they stand.
        out.push_back('%');
      }
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Unlike UrlDecodeComponent, both characters must be hex digits; e.g. "%2F" becomes '/' while
    // "%2G" is copied as written.
    if (c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string GetMimeType(std::string_view file_path) {
  const std::size_t dot = file_path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(file_path.substr(dot + 1));
  for (char& c : extension) {
    // Lower-casing the extension in place lets "INDEX.JS" and "index.js" both map to
    // application/javascript.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A linear scan over a fixed table of 14 entries; extensions are compared whole, so "js" never
  // matches "json".
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"css", "text/css"},          {"js", "application/javascript"},
      {"json", "application/json"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},       {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
  };
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

namespace {

// Only 'a' to 'z' change, so UTF-8 bytes and other non-letters pass through untouched.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Texts of different lengths can never match byte for byte, so they are rejected before the
  // loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

}  // namespace kestrune::service
