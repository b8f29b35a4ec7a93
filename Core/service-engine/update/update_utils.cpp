#include "Core/service-engine/update/update_utils.h"

#include "Core/platform/utf8.h"

namespace Kestrune {

std::u16string Utf8ToWide(std::string_view utf8) { return kestrune::platform::Utf8ToUtf16(utf8); }

std::string WideToUtf8(std::u16string_view wide) { return kestrune::platform::WideToUtf8(wide); }

}  // namespace Kestrune
