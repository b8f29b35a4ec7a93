/*
 * Draws bytes from getrandom, stamps the version-4 and variant bits into them, and prints them as
 * braced upper-case hex.
 */
#include "Core/platform/base/random_guid.h"

#include <sys/random.h>

#include <cerrno>

namespace kestrune::platform {

bool FillRandomBytes(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked, so the loop goes on from `filled`.
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::array<std::uint8_t, 16>> NewRandomGuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!FillRandomBytes(bytes.data(), bytes.size())) return std::nullopt;
  // For example, 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // For example, 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string FormatRegistryGuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  text.push_back('}');
  return text;
}

}  // namespace kestrune::platform
