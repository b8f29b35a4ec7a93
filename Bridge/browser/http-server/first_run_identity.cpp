/*
 * Normalises one first-run form value on its UTF-16 form: white space is folded while copying,
 * then emptiness and the length limit are checked in UTF-16 units before the text goes back to
 * UTF-8.
 */
#include "Bridge/browser/http-server/first_run_identity.h"

#include "Core/platform/base/utf8.h"

namespace kestrune::service {
namespace {

bool IsIdentitySpace(char16_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

IdentityValue NormalizeIdentityValue(std::string_view utf8) {
  const std::u16string wide = kestrune::platform::Utf8ToUtf16(utf8);
  std::u16string normalized;
  normalized.reserve(wide.size());
  bool pending_space = false;
  for (const char16_t c : wide) {
    if (IsIdentitySpace(c)) {
      // A space is pending only after a kept character and is written only before the next one, so
      // "  a \t b " becomes "a b" with nothing kept at either end.
      pending_space = !normalized.empty();
      continue;
    }
    if (pending_space) normalized.push_back(u' ');
    pending_space = false;
    normalized.push_back(c);
  }
  if (normalized.empty()) return {"", "Empty value"};
  if (normalized.size() > kMaxIdentityUnits) return {"", "Value too long"};
  return {kestrune::platform::WideToUtf8(normalized), ""};
}

}  // namespace kestrune::service
