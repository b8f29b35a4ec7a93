#pragma once

#include <cstdint>

#include "Core/platform/files/host_root.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/platform/firmware/smbios_table.h"

namespace kestrune::testing {

// What the memory record's total_mb should be on the machine under `root`,
// worked out independently of the service: the installed total of the
// firmware's populated memory slots when its SMBIOS table lists any, else
// MemTotal >> 10. Nothing when meminfo cannot be read.
inline std::optional<std::uint64_t> ExpectedMemoryTotalMb(
    const platform::HostRoot& root = platform::HostRoot()) {
  std::uint64_t installed = 0;
  for (const auto& slot : platform::ReadSmbiosTable(root).table.MemoryDeviceRecords()) {
    if (slot.size == std::uint16_t{0}) continue;
    installed += slot.SizeBytes().value_or(0);
  }
  if (installed > 0) return installed >> 20;
  const auto meminfo = platform::MemInfoReader(root).Read();
  if (!meminfo || !meminfo->Value("MemTotal")) return std::nullopt;
  return *meminfo->Value("MemTotal") >> 10;
}

}  // namespace kestrune::testing
