#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::platform {

// Strict conversions between UTF-8 and wide text. wchar_t is UTF-32 on Linux.
// Empty input gives empty output, and so does ill-formed input: a surrogate
// or a value above U+10FFFF in wide text, an unpaired surrogate in UTF-16,
// and truncated, overlong or surrogate-encoding sequences in UTF-8. There is
// no partial result.

std::string WideToUtf8(std::wstring_view wide);
std::wstring Utf8ToWide(std::string_view utf8);

std::string WideToUtf8(std::u16string_view utf16);
std::u16string Utf8ToUtf16(std::string_view utf8);

bool IsValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at `at` (1 for
// an ASCII byte), or 0 when the byte there does not begin one: a stray
// continuation byte, a truncated, overlong or surrogate-encoding sequence,
// or a value above U+10FFFF. `at` must lie inside `text`.
std::size_t ValidUtf8SequenceLength(std::string_view text, std::size_t at);

// Outside text (firmware tables, sysfs, companion readings) made safe for a
// record: every byte that does not begin a valid UTF-8 sequence becomes '?',
// valid sequences are kept as they are. One bad byte in a protobuf string
// would otherwise make a client reject the whole message.
std::string ToValidUtf8(std::string_view text);

}  // namespace kestrune::platform
