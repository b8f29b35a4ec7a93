#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "Core/platform/cpu/cpuid.h"

namespace kestrune::testing {

// A CPUID register set for tests. Register-set files hold one line per
// query, "leaf subleaf eax ebx ecx edx" in hexadecimal (the format
// kestrune_cpuid_dump prints); '#' starts a comment. Unlisted queries
// answer zeros.
//
// Threading: fill it before sharing; Query is then safe from any thread.
class FakeCpuid final : public platform::CpuidSource {
 public:
  FakeCpuid() = default;

  // Parses register-set text; throws std::invalid_argument on a bad line.
  static FakeCpuid FromText(std::string_view text);
  // A file under tests/fixtures/cpuid, e.g. "intel-raptor-lake.txt".
  static FakeCpuid FromFixture(const std::string& name);

  FakeCpuid& Set(std::uint32_t leaf, std::uint32_t subleaf, platform::CpuidRegisters registers);

  platform::CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const override;

 private:
  std::map<std::pair<std::uint32_t, std::uint32_t>, platform::CpuidRegisters> registers_;
};

}  // namespace kestrune::testing
