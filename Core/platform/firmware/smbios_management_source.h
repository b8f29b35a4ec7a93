#pragma once

#include <cstdint>
#include <optional>

#include "Core/platform/files/host_root.h"
#include "Core/platform/firmware/management_data.h"
#include "Core/platform/firmware/smbios_table.h"

namespace kestrune::platform {

// The management-interface form-factor code of an SMBIOS memory form
// factor: DIMM 9 -> 8, SODIMM 13 -> 12, soldered chips -> 1 (Other),
// anything unknown -> 0.
std::uint32_t WmiFormFactorFromSmbios(std::uint8_t smbios_form_factor);

// A DMI BIOS date as a management datetime: "MM/DD/YYYY" (or "MM/DD/YY",
// 80..99 being 19YY and the rest 20YY) -> "YYYYMMDD000000.000000+000".
// Nothing for any other text.
std::optional<std::string> CimDateFromDmiDate(std::string_view date);

// Management data from the firmware's SMBIOS table and the DMI texts under
// a host root.
// - "Win32_PhysicalMemory": one row per populated type 17 slot in table
//   order, with the properties and value kinds the system's management
//   interface delivers.
// - "Win32_BaseBoard" (Manufacturer, Product, Version, SerialNumber from
//   the DMI texts; PartNumber NULL) and "Win32_BIOS" (SMBIOSBIOSVersion,
//   ReleaseDate as a datetime, SMBIOSMajorVersion and SMBIOSMinorVersion as
//   32-bit integers from the entry point): one row when <sys>/class/dmi/id
//   exists, none otherwise. An unreadable or missing text is NULL.
// - "Win32_Processor": one row, SocketDesignation from the type 4
//   structures (NULL without them).
// Any other class fails with 0x80041010. Connect reads the table once:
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
