/*
 * Supplies the machine's default content scanner, which reports itself unavailable and gives no
 * verdict for any content.
 */
#include "Core/platform/trust/content_scanner.h"

namespace kestrune::platform {
namespace {

class UnavailableScanner final : public ContentScanner {
 public:
  bool Available() const override { return false; }
  std::optional<bool> IsMalware(std::span<const std::uint8_t>, const std::string&) const override {
    return std::nullopt;
  }
};

}  // namespace

const ContentScanner& NoContentScanner() {
  // A function-local static, so every caller gets the same instance.
  static const UnavailableScanner scanner;
  return scanner;
}

}  // namespace kestrune::platform
