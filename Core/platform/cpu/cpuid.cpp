/*
 * Puts the processor identification instruction behind CpuidSource. A machine-backed
 * implementation executes it for a leaf and subleaf, SystemCpuid hands out one instance for the
 * whole process, and CpuidVendor builds the vendor text from leaf 0.
 */
#include "Core/platform/cpu/cpuid.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kestrune::platform {
namespace {

class MachineCpuid final : public CpuidSource {
 public:
  CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const override {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    // On builds for other processors this is skipped, and the registers keep their zero defaults.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }
};

}  // namespace

std::string CpuidVendor(const CpuidSource& cpuid) {
  const CpuidRegisters leaf0 = cpuid.Query(0, 0);
  // Twelve bytes with no terminator, so the string is built with an explicit length.
  char text[12];
  std::memcpy(text, &leaf0.ebx, 4);
  std::memcpy(text + 4, &leaf0.edx, 4);
  std::memcpy(text + 8, &leaf0.ecx, 4);
  return std::string(text, sizeof(text));
}

const CpuidSource& SystemCpuid() {
  static const MachineCpuid instance;
  return instance;
}

}  // namespace kestrune::platform
