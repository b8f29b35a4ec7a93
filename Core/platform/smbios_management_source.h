#pragma once

#include <cstdint>
#include <optional>

#include "Core/platform/host_root.h"
#include "Core/platform/management_data.h"
#include "Core/platform/smbios_table.h"

namespace kestrune::platform {

// The management-interface form-factor code of an SMBIOS memory form
// factor: DIMM 9 -> 8, SODIMM 13 -> 12, soldered chips -> 1 (Other),
// anything unknown -> 0.
std::uint32_t WmiFormFactorFromSmbios(std::uint8_t smbios_form_factor);

// Management data from the firmware's SMBIOS table under a host root.
// "Win32_PhysicalMemory" gives one row per populated type 17 slot in table
// order, with the properties and value kinds the system's management
// interface delivers. Connect reads the table once:
// - no table file (no SMBIOS, as in many VMs): success and no rows;
// - EACCES or EPERM (the table is readable by root only): 0x80070005;
// - any other read error (EISDIR, EIO, ...): 0x80004005;
// - a malformed table: success; queries give the rows before the stop and
//   report where it was.
//
// Threading: one thread at a time.
class SmbiosManagementSource final : public ManagementDataSource {
 public:
  explicit SmbiosManagementSource(HostRoot root = HostRoot());

  std::uint32_t Connect() override;
  ManagementQueryResult Query(std::string_view class_name) override;

 private:
  HostRoot root_;
  std::optional<SmbiosTableRead> read_;
};

}  // namespace kestrune::platform
