// The /sys and unit-file text parsers of the platform layer. The first
// byte picks the parser, the rest is the text; the PCI lookup takes its
// vendor and device from the four bytes after the selector. Invariants: no
// crash, no sanitizer report, no exception (the parsers name none).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Core/platform/gpu/drm_card.h"
#include "Core/platform/sensors/hwmon.h"
#include "Core/platform/firmware/pci_ids.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/service/systemd_service_lookup.h"
#include "tests/fuzz/fuzz_support.h"

namespace platform = kestrune::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)platform::HwmonReader::ParseAttributeName(text);
      break;
    case 1:
      if (const auto speed = platform::ParsePcieLinkSpeed(text)) {
        (void)platform::PcieGeneration(*speed);
      }
      break;
    case 2: {
      if (text.size() < 4) break;
      const auto vendor = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
      const auto device = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
      (void)platform::PciIdsReader::Find(text.substr(4), vendor, device);
      break;
    }
    case 3:
      (void)platform::SystemdServiceLookup::ExecStartFromUnit(text);
      break;
    default: {
      const std::string_view trimmed = platform::TrimSpace(text);
      KESTRUNE_FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
      (void)platform::ParseInteger(text);
      (void)platform::ParseDecimal(text);
      KESTRUNE_FUZZ_CHECK(platform::ParseNumberFields(text, 16).size() <= 16);
      break;
    }
  }
  return 0;
}
