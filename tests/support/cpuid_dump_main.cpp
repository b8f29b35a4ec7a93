// Prints this machine's CPUID register set in the format FakeCpuid reads:
// "leaf subleaf eax ebx ecx edx" in hexadecimal, one line per query, for
// the leaves the CPU knowledge uses. Capture a machine with
//   build/test/tests/support/kestrune_cpuid_dump > tests/fixtures/cpuid/<name>.txt
#include <cstdint>
#include <cstdio>

#include "Core/platform/cpu/cpuid.h"

namespace {

void Print(const kestrune::platform::CpuidSource& cpuid, std::uint32_t leaf, std::uint32_t subleaf) {
  const auto r = cpuid.Query(leaf, subleaf);
  std::printf("%x %x %08x %08x %08x %08x\n", leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
}

}  // namespace

int main() {
  const auto& cpuid = kestrune::platform::SystemCpuid();
  const std::uint32_t highest = cpuid.Query(0, 0).eax;
  const std::uint32_t highest_extended = cpuid.Query(0x80000000, 0).eax;
  Print(cpuid, 0, 0);
  if (highest >= 1) Print(cpuid, 1, 0);
  if (highest >= 4) {
    // Cache levels until the "no more caches" entry (type 0), at most 16.
    for (std::uint32_t sub = 0; sub < 16; ++sub) {
      Print(cpuid, 4, sub);
      if ((cpuid.Query(4, sub).eax & 0x1F) == 0) break;
    }
  }
  if (highest >= 5) Print(cpuid, 5, 0);
  if (highest >= 6) Print(cpuid, 6, 0);
  Print(cpuid, 0x80000000, 0);
  for (std::uint32_t leaf = 0x80000002; leaf <= 0x80000007; ++leaf) {
    if (highest_extended >= leaf) Print(cpuid, leaf, 0);
  }
  return 0;
}
