#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// The service's JSON writing: string escaping, the number forms its
// documents print, and a member-by-member object writer. The documents the
// service writes by hand take their escaping and numbers from here, so a
// reader's quirk (a tag it scans for, a byte it cannot take) is met by an
// option instead of by another copy of the loop. Reading JSON is jsoncpp's
// job.
//
// Threading: the free functions are pure; a JsonObjectWriter is a plain
// value used by one thread at a time.

// Which control bytes get a two-character escape; the others are written
// as the rules' control form.
enum class JsonShortEscapes {
  kTabNewlineReturn,       // \t \n \r
  kWithBackspaceFormFeed,  // \b \t \n \f \r
  kNone,                   // every control byte in its control form
};

// How a control byte without a two-character escape is written.
enum class JsonControlForm {
  kUpperHex,  // \u001F
  kLowerHex,  // \u001f
  kSpace,     // a plain space: the text stays readable, the byte is lost
};

// How a string escaper treats the bytes that JSON does not take bare. The
// double quote and the backslash always get a backslash before them.
struct JsonEscapeRules {
  JsonShortEscapes short_escapes = JsonShortEscapes::kTabNewlineReturn;
  JsonControlForm control_form = JsonControlForm::kUpperHex;
  // Bytes from 0x20 up written in the control form as well, e.g. DEL, or
  // ':' for a reader that scans the text for tags.
  std::string_view also_in_control_form;
  // When not NUL, each byte from 0x80 up that does not belong to a
  // well-formed UTF-8 sequence becomes this character (one for one); when
  // NUL, such bytes are copied unchecked.
  char ill_formed_utf8_byte = '\0';
};

// The content of a JSON string (without the quotes) under `rules`. The
// default rules: \t \n \r, other control bytes as upper-case \u00XX, every
// byte from 0x20 up copied ("/" and DEL included).
std::string JsonEscape(std::string_view text, const JsonEscapeRules& rules = {});

// `text` escaped under `rules` between double quotes.
std::string JsonQuoted(std::string_view text, const JsonEscapeRules& rules = {});

// What a number form writes for infinity and NaN.
enum class JsonNonFinite {
  kZero,     // "0": the document stays valid JSON
  kSpelled,  // "inf", "-inf", "nan", "-nan" as printf spells them
};

// General notation with six significant digits, as printf's "%g" and a
// default output stream write it: 133.333, 98.8, 1e-05, 1.79769e+308.
std::string SixDigitJsonNumber(double value, JsonNonFinite non_finite = JsonNonFinite::kZero);

// Fixed notation with two digits after the point (12.50); a value that is
// not finite as 0.00.
std::string TwoDecimalJsonNumber(double value);

// The shortest text that reads back as the same double (0.1, 2593.906,
// 1e+300).
std::string ShortestJsonNumber(double value, JsonNonFinite non_finite = JsonNonFinite::kZero);

// Builds one JSON object member by member into a caller's string: "{" at
// construction, "}" at destruction (so a function that returns the string
// closes the writer's scope first), a comma before every member but the
// first. Keys are written as given (the caller's own names, or text it has
// escaped itself); texts are escaped under the writer's rules, numbers in
// the six-digit form with non-finite values as the writer says. The
// ...IfSet, ...IfPositive and ...IfNonZero members leave no trace when
// skipped.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out, const JsonEscapeRules& rules = {},
                            JsonNonFinite non_finite = JsonNonFinite::kZero);
  ~JsonObjectWriter();
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Starts a member whose value the caller appends to the returned string.
  std::string& Member(std::string_view key);
  // A value that is JSON already ("[]", "0.0", a nested document).
  void Raw(std::string_view key, std::string_view json);
  void Str(std::string_view key, std::string_view value);
  void StrIfSet(std::string_view key, std::string_view value);
  void Num(std::string_view key, double value);
  void NumIfPositive(std::string_view key, double value);
  // NaN counts as non-zero.
  void NumIfNonZero(std::string_view key, double value);
  void Signed(std::string_view key, std::int64_t value);
  void Unsigned(std::string_view key, std::uint64_t value);
  void UnsignedIfNonZero(std::string_view key, std::uint64_t value);
  void Bool(std::string_view key, bool value);
  void TrueIfSet(std::string_view key, bool flag);

 private:
  std::string& out_;
  JsonEscapeRules rules_;
  JsonNonFinite non_finite_;
  bool first_ = true;
};

// A JSON array of `items`, each written by write_item(out, item).
template <typename Items, typename WriteItem>
void WriteJsonArray(std::string& out, const Items& items, WriteItem write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_item(out, item);
  }
  out += ']';
}

}  // namespace kestrune
