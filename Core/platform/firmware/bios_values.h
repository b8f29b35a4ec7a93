#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/firmware/dmi.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/firmware/smbios_table.h"

namespace kestrune::platform {

// Value kinds of a firmware value, with the system registry's codes.
inline constexpr std::uint32_t kBiosValueString = 1;          // REG_SZ
inline constexpr std::uint32_t kBiosValueExpandString = 2;    // REG_EXPAND_SZ
inline constexpr std::uint32_t kBiosValueBinary = 3;          // REG_BINARY
inline constexpr std::uint32_t kBiosValueDword = 4;           // REG_DWORD
inline constexpr std::uint32_t kBiosValueMultiString = 7;     // REG_MULTI_SZ

// One firmware value: its kind and its bytes as stored (strings with their
// terminating NUL, a DWORD as four little-endian bytes).
struct BiosValue {
  std::uint32_t type = 0;
  std::string bytes;
};

// Named firmware values ("BaseBoardProduct", "BIOSReleaseDate", ...).
//
// Threading: one thread at a time per source.
class BiosValueSource {
 public:
  virtual ~BiosValueSource() = default;

  // Nothing when the source has no such value.
  virtual std::optional<BiosValue> Read(std::string_view name) = 0;
};

// The firmware values from DMI and the SMBIOS table under a host root:
// - "BaseBoardManufacturer", "BaseBoardProduct", "BaseBoardVersion",
//   "BIOSVersion", "SMBIOSBIOSVersion" and "BIOSReleaseDate" are strings of
//   the DMI texts;
// - "BiosMajorRelease" and "BiosMinorRelease" are DWORDs of the BIOS
//   structure's release bytes, or of bios_release when the table is absent
//   or unreadable.
// Any other name, and a text that cannot be read, is absent. The table is
// read on first use.
//
// Threading: one thread at a time.
class FirmwareBiosValueSource final : public BiosValueSource {
 public:
  explicit FirmwareBiosValueSource(HostRoot root = HostRoot());

  std::optional<BiosValue> Read(std::string_view name) override;

 private:
  std::optional<std::uint32_t> ReleaseNumber(bool major);

  HostRoot root_;
  std::optional<SmbiosTableRead> table_;
};

}  // namespace kestrune::platform
