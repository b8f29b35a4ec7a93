// The /proc text parsers of the platform layer. The first byte picks the
// parser, the rest is the file's text. Invariants: no crash, no sanitizer
// report, no exception (the parsers name none).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Core/platform/storage/block_device.h"
#include "Core/platform/cpu/cpu_info.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/process/linux_process_source.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/platform/cpu/proc_stat.h"
#include "Core/platform/service/systemd_service_lookup.h"
#include "Core/platform/base/text_fields.h"
#include "tests/fuzz/fuzz_support.h"

namespace platform = kestrune::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte; returning here keeps data[0] unread and stops size - 1
  // from wrapping to the largest size_t.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The selector is taken modulo 9, so every byte value reaches a parser. For example, 13 gives 13
  // % 9 = 4, the status and statm case, while 8, 17 or 26 fall to the default.
  switch (data[0] % 9) {
    case 0:
      (void)platform::ProcStatReader::Parse(text);
      break;
    case 1:
      (void)platform::MemInfoReader::Parse(text);
      break;
    case 2:
      (void)platform::CpuInfoReader::Parse(text);
      (void)platform::CpuInfoReader::ParseFirstBlock(text);
      break;
    case 3:
      (void)platform::LinuxProcessSource::ParseStat(text);
      break;
    case 4:
      (void)platform::LinuxProcessSource::ParseStatusMemory(text);
      // The same text goes to all three memory readers, with 4096 as the page size. When a
      // resident total comes back, the resident anonymous part must come back too and be no
      // larger.
      if (const auto statm = platform::LinuxProcessSource::ParseStatmMemory(text, 4096);
          statm.vm_rss) {
        KESTRUNE_FUZZ_CHECK(statm.rss_anon && *statm.rss_anon <= *statm.vm_rss);
      }
      (void)platform::LinuxProcessSource::ListsSwapArea(text);
      break;
    case 5:
      if (const auto cpus = platform::CpuTopologyReader::ParseCpuList(text)) {
        // A parsed CPU list may only hold non-negative numbers, whatever ranges the text spells.
        for (const int cpu : *cpus) KESTRUNE_FUZZ_CHECK(cpu >= 0);
      }
      break;
    case 6:
      (void)platform::BlockDeviceReader::ParseStat(text);
      break;
    case 7:
      // Any unit name taken from a cgroup path must itself pass the unit-name check, so the two
      // functions agree.
      if (const auto unit = platform::SystemdServiceLookup::UnitFromCgroup(text)) {
        KESTRUNE_FUZZ_CHECK(platform::SystemdServiceLookup::IsValidUnitName(*unit));
      }
      (void)platform::SystemdServiceLookup::IsValidUnitName(text);
      break;
    default:
      (void)platform::ParseUnsigned(text);
      break;
  }
  return 0;
}
