#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/memory_info.h"
#include "Core/platform/firmware/management_data.h"

namespace kestrune::hardware {

// Lists the installed memory modules from a management-data source's
// "Win32_PhysicalMemory" rows (on Linux, the firmware's SMBIOS table) and
// summarises them into a MemoryInfo. Failures are logged once each, in the
// sensors category, and end in an empty result.
//
// Threading: one thread at a time (the thread that builds the monitor).
class WMIMemoryDetector {
 public:
  explicit WMIMemoryDetector(std::shared_ptr<platform::ManagementDataSource> source);

  WMIMemoryDetector(const WMIMemoryDetector&) = delete;
  WMIMemoryDetector& operator=(const WMIMemoryDetector&) = delete;

  // Connects; true at once when already connected.
  bool Initialize();
  void Cleanup();

  // One module per row, in row order; empty on any failure. A "Capacity"
  // text that is not a decimal number (or passes 64 bits) throws
  // std::invalid_argument or std::out_of_range.
  std::vector<MemoryModuleInfo> DetectMemoryModules();

  // False, and `info` untouched, when there is no module.
  bool FillMemoryInfo(MemoryInfo& info);

  // Row readers, as the management interface's value kinds convert.
  static std::string ReadStringProperty(const platform::ManagementRow& row, std::string_view name);
  static std::uint32_t ReadUInt32Property(const platform::ManagementRow& row, std::string_view name);
  static std::uint64_t ReadUInt64Property(const platform::ManagementRow& row, std::string_view name);
  static std::uint16_t ReadCodeProperty(const platform::ManagementRow& row, std::string_view name);

  // "<mhz> MHz", or "Unknown" for 0.
  static std::string FormatSpeed(std::uint32_t mhz);

 private:
  std::shared_ptr<platform::ManagementDataSource> source_;
  bool initialized_ = false;
  bool malformed_logged_ = false;
};

// Memory vendor identification: JEDEC identifications, module and chip
// makers, and part-number prefixes. Pure lookups over fixed tables.
std::string NormalizeMemoryManufacturer(std::string_view text);
std::string JedecIdToManufacturer(std::string_view id);
std::string PartNumberToBrand(std::string_view part_number);
// The resolution order over the raw "Manufacturer" text and the part number.
std::string ResolveMemoryManufacturer(std::string_view raw, std::string_view part_number);

// Memory type and package tables; a code outside a table gives
// "Unknown (<code>)".
std::string MemoryTypeName(std::uint16_t code);
std::string SmbiosMemoryTypeName(std::uint16_t code);
std::string FormFactorName(std::uint16_t code);
// The type from the two codes, then the part number.
std::string ResolveMemoryType(std::uint16_t memory_type, std::uint16_t smbios_memory_type,
                              std::string_view part_number);

}  // namespace kestrune::hardware
