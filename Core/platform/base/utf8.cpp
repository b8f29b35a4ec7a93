/*
 * Converts strictly between UTF-8, UTF-16 and UTF-32 wide text, and repairs UTF-8 byte by byte.
 * Decoding goes through DecodeUtf8 and encoding through AppendUtf8, so both directions reject the
 * same values, and any rejection empties the whole result. ValidUtf8SequenceLength runs the
 * decoder on one sequence, and ToValidUtf8 walks text with it.
 */
#include "Core/platform/base/utf8.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::platform {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Encodes by range in 1 to 4 bytes; e.g. U+00E9 gives 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
// Returns false, appending nothing, for surrogates and values above U+10FFFF.
bool AppendUtf8(char32_t c, std::string& out) {
  if (c > kMaxCodePoint || IsSurrogate(c)) return false;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return true;
}

// Decodes all of `text` into code points; nothing when any sequence is
// truncated, overlong, a surrogate or above U+10FFFF.
std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // The lead's low bits start the value; each continuation byte then shifts in 6 more.
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;  // continuation byte or 0xF8..0xFF as lead
    }
    // A sequence cut off by the end of the text fails the whole decode.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form needs.
    if (c < minimum || c > kMaxCodePoint || IsSurrogate(c)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    // A negative wchar_t cannot be a code point.
    if (w < 0) return {};
    if (!AppendUtf8(static_cast<char32_t>(w), out)) return {};
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
  auto decoded = DecodeUtf8(utf8);
  if (!decoded) return {};
  std::wstring out;
  out.reserve(decoded->size());
  for (char32_t c : *decoded) out.push_back(static_cast<wchar_t>(c));
  return out;
}

std::string WideToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // A high surrogate needs a low one after it; e.g. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= utf16.size()) return {};
      const char32_t low = utf16[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return {};
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate with no high one before it is unpaired.
      return {};
    }
    if (!AppendUtf8(c, out)) return {};
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  auto decoded = DecodeUtf8(utf8);
  if (!decoded) return {};
  std::u16string out;
  out.reserve(decoded->size());
  for (char32_t c : *decoded) {
    // Above U+FFFF, the top 10 bits of c − 0x10000 go into the high unit and the low 10 bits into
    // the low unit.
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) { return DecodeUtf8(text).has_value(); }

std::size_t ValidUtf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // The lead byte only sets the length; decoding just those bytes checks continuations, overlong
  // forms, surrogates and the upper limit.
  return DecodeUtf8(text.substr(at, length)).has_value() ? length : 0;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = ValidUtf8SequenceLength(text, i);
    if (length != 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Only the bad byte is replaced and scanning resumes at the next one, so "A\xFFB" becomes
      // "A?B".
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

}  // namespace kestrune::platform
