/*
 * Thin wrapper that forwards wide-to-UTF-8 conversion to the platform's UTF-8 helper.
 */
#include "Core/service-engine/narrow_text.h"

#include "Core/platform/base/utf8.h"

namespace kestrune::service {

std::string NarrowToUtf8(std::wstring_view wide) { return kestrune::platform::WideToUtf8(wide); }

}  // namespace kestrune::service
