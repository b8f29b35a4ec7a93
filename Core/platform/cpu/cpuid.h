#pragma once

#include <cstdint>
#include <string>

namespace kestrune::platform {

// The four registers one CPUID query returns.
struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;

  friend bool operator==(const CpuidRegisters&, const CpuidRegisters&) = default;
};

// The processor identification instruction behind an interface, so the CPU
// knowledge can be tested with captured register sets. CPUID describes the
// core that executes it and is never read from a host root.
//
// Threading: implementations are safe to call from any thread.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;

  // The registers for `leaf` and `subleaf`. No range check: callers compare
  // the leaf with the highest one that leaf 0 or 0x80000000 reports, as the
  // instruction's own contract asks.
  virtual CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
};

// The 12-character vendor text of leaf 0 (EBX, EDX, ECX), such as
// "GenuineIntel" or "AuthenticAMD".
std::string CpuidVendor(const CpuidSource& cpuid);

// The instruction on this machine. A build for a processor without it
// answers zeros, so every caller falls back to its defaults. Lives for the
// whole process.
const CpuidSource& SystemCpuid();

}  // namespace kestrune::platform
