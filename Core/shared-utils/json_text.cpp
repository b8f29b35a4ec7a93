/*
 * Writes JSON text: JsonEscape walks the input byte by byte, passing bytes below 0x80 through the
 * escaping rules and bytes from 0x80 up either through a UTF-8 check or straight into the output.
 * JsonQuoted wraps that result in quotes, and the three number forms format a double with fmt or
 * to_chars. JsonObjectWriter appends members to a string the caller owns, opening the brace in its
 * constructor and closing it in its destructor. It keeps a reference to that string, a copy of the
 * rules and a first-member flag that decides where commas go.
 */
#include "Core/shared-utils/json_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "Core/platform/base/utf8.h"

namespace kestrune {
namespace {

// The two-character escape of a control byte under `escapes`, or nullptr.
const char* ShortEscapeOf(unsigned char byte, JsonShortEscapes escapes) {
  if (escapes == JsonShortEscapes::kNone) return nullptr;
  switch (byte) {
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (escapes != JsonShortEscapes::kWithBackspaceFormFeed) return nullptr;
  if (byte == '\b') return "\\b";
  if (byte == '\f') return "\\f";
  return nullptr;
}

// Bytes below 0x20 always qualify, and the extra set can only add bytes from 0x20 up. The quote
// and the backslash are tested before this, so listing them in the set changes nothing.
bool TakesControlForm(unsigned char byte, const JsonEscapeRules& rules) {
  return byte < 0x20 ||
         rules.also_in_control_form.find(static_cast<char>(byte)) != std::string_view::npos;
}

void AppendControlForm(unsigned char byte, JsonControlForm form, std::string& out) {
  switch (form) {
    case JsonControlForm::kUpperHex:
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
      break;
    case JsonControlForm::kLowerHex:
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(byte));
      break;
    case JsonControlForm::kSpace:
      out += ' ';
      break;
  }
}

// One byte below 0x80 as the rules write it.
void AppendEscapedAscii(unsigned char byte, const JsonEscapeRules& rules, std::string& out) {
  // The order of the tests decides the output: quote and backslash come first, then a short form,
  // then the control form. A tab listed in also_in_control_form therefore still comes out as \t
  // while short escapes are on.
  if (byte == '"' || byte == '\\') {
    out += '\\';
    out += static_cast<char>(byte);
  } else if (const char* short_escape = ShortEscapeOf(byte, rules.short_escapes)) {
    out += short_escape;
  } else if (TakesControlForm(byte, rules)) {
    AppendControlForm(byte, rules.control_form, out);
  } else {
    out += static_cast<char>(byte);
  }
}

// The well-formed UTF-8 sequence at `at`, or the replacement for its first
// byte; returns how many bytes were used.
std::size_t AppendCheckedUtf8(std::string_view text, std::size_t at, char replacement,
                              std::string& out) {
  // A length of zero means no well-formed sequence starts here. Only this one byte is replaced and
  // the scan resumes at the next byte, so a bad run yields one replacement per rejected byte.
  const std::size_t length = platform::ValidUtf8SequenceLength(text, at);
  if (length == 0) {
    out += replacement;
    return 1;
  }
  out.append(text.substr(at, length));
  return length;
}

}  // namespace

std::string JsonEscape(std::string_view text, const JsonEscapeRules& rules) {
  std::string out;
  // Sized for the case with no escapes; each escape grows the string past this.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      AppendEscapedAscii(byte, rules, out);
      ++i;
    } else if (rules.ill_formed_utf8_byte != '\0') {
      i += AppendCheckedUtf8(text, i, rules.ill_formed_utf8_byte, out);
    } else {
      out += static_cast<char>(byte);
      ++i;
    }
  }
  return out;
}

std::string JsonQuoted(std::string_view text, const JsonEscapeRules& rules) {
  std::string quoted = "\"";
  quoted.append(JsonEscape(text, rules)).append("\"");
  return quoted;
}

std::string SixDigitJsonNumber(double value, JsonNonFinite non_finite) {
  if (!std::isfinite(value) && non_finite == JsonNonFinite::kZero) return "0";
  return fmt::format("{:g}", value);
}

std::string TwoDecimalJsonNumber(double value) {
  // Non-finite values are swapped for 0.0 before formatting, so NaN prints 0.00 no matter what
  // setting is used.
  return fmt::format("{:.2f}", std::isfinite(value) ? value : 0.0);
}

std::string ShortestJsonNumber(double value, JsonNonFinite non_finite) {
  if (!std::isfinite(value) && non_finite == JsonNonFinite::kZero) return "0";
  char buffer[32];
  // Without a format argument, to_chars picks the shortest text that round-trips. The longest such
  // double, e.g. -1.7976931348623157e+308 at 24 characters, fits in 32 bytes.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// The rules are copied, but also_in_control_form is a view, so the bytes it names must outlive the
// writer, as must `out`, which is held by reference.
JsonObjectWriter::JsonObjectWriter(std::string& out, const JsonEscapeRules& rules,
                                   JsonNonFinite non_finite)
    : out_(out), rules_(rules), non_finite_(non_finite) {
  out_ += '{';
}

// The string is a complete object only after the writer has left scope.
JsonObjectWriter::~JsonObjectWriter() { out_ += '}'; }

std::string& JsonObjectWriter::Member(std::string_view key) {
  // The key goes in without escaping, so a key holding a quote or a backslash must already be
  // escaped by the caller.
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += key;
  out_ += "\":";
  return out_;
}

void JsonObjectWriter::Raw(std::string_view key, std::string_view json) { Member(key) += json; }

void JsonObjectWriter::Str(std::string_view key, std::string_view value) {
  Member(key) += JsonQuoted(value, rules_);
}

void JsonObjectWriter::StrIfSet(std::string_view key, std::string_view value) {
  if (!value.empty()) Str(key, value);
}

void JsonObjectWriter::Num(std::string_view key, double value) {
  Member(key) += SixDigitJsonNumber(value, non_finite_);
}

void JsonObjectWriter::NumIfPositive(std::string_view key, double value) {
  // NaN fails the > 0 test and is skipped, as are negative values and both zeros.
  if (value > 0) Num(key, value);
}

void JsonObjectWriter::NumIfNonZero(std::string_view key, double value) {
  // Written as a negated equality so NaN, which equals nothing, is written, while -0.0, which
  // equals 0, is skipped.
  if (!(value == 0)) Num(key, value);
}

void JsonObjectWriter::Signed(std::string_view key, std::int64_t value) {
  Member(key) += std::to_string(value);
}

void JsonObjectWriter::Unsigned(std::string_view key, std::uint64_t value) {
  Member(key) += std::to_string(value);
}

void JsonObjectWriter::UnsignedIfNonZero(std::string_view key, std::uint64_t value) {
  if (value != 0) Unsigned(key, value);
}

void JsonObjectWriter::Bool(std::string_view key, bool value) {
  Member(key) += value ? "true" : "false";
}

void JsonObjectWriter::TrueIfSet(std::string_view key, bool flag) {
  if (flag) Bool(key, true);
}

}  // namespace kestrune
