// The firmware's SMBIOS files: the first byte says whether the rest is an
// entry point or a structure table. The table is walked and every record
// kind is read from it. Invariants: no crash, no sanitizer report, no
// exception; the walk stops inside the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Core/platform/firmware/smbios_table.h"
#include "tests/fuzz/fuzz_support.h"

namespace platform = kestrune::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)platform::SmbiosTable::ParseEntryPoint(bytes);
    return 0;
  }
  const platform::SmbiosTable table = platform::SmbiosTable::Parse(bytes);
  KESTRUNE_FUZZ_CHECK(table.stop_offset() <= bytes.size());
  (void)table.BiosRecords();
  (void)table.BaseboardRecords();
  (void)table.ProcessorRecords();
  (void)table.MemoryDeviceRecords();
  (void)table.SocketDesignation();
  return 0;
}
