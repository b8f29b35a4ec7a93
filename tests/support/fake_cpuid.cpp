/*
 * Builds an in-memory CPUID answer table keyed by (leaf, subleaf). FromFixture reads a fixture
 * file and hands its text to FromText, which parses each line and stores it through Set. Query
 * then looks entries up and answers a value-initialised register set for any pair never stored.
 */
#include "tests/support/fake_cpuid.h"

#include <sstream>
#include <stdexcept>

#include "Core/platform/base/file_system.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {

FakeCpuid FakeCpuid::FromText(std::string_view text) {
  FakeCpuid cpuid;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::uint32_t leaf = 0, subleaf = 0;
    platform::CpuidRegisters r;
    // std::hex stays set on the stream, so the subleaf and all four registers below are also read
    // as hexadecimal. A line that is empty after comment removal, or whose first field is not hex,
    // is skipped.
    if (!(fields >> std::hex >> leaf)) continue;  // blank line
    if (!(fields >> subleaf >> r.eax >> r.ebx >> r.ecx >> r.edx)) {
      throw std::invalid_argument("bad register-set line: " + line);
    }
    cpuid.Set(leaf, subleaf, r);
  }
  return cpuid;
}

FakeCpuid FakeCpuid::FromFixture(const std::string& name) {
  const auto text = platform::ReadTextFile(FixturePath("cpuid/" + name), 1 << 20);
  if (!text) throw std::invalid_argument("missing register set " + name);
  return FromText(*text);
}

FakeCpuid& FakeCpuid::Set(std::uint32_t leaf, std::uint32_t subleaf,
                          platform::CpuidRegisters registers) {
  // A repeated leaf and subleaf pair replaces the registers stored earlier.
  registers_[{leaf, subleaf}] = registers;
  return *this;
}

platform::CpuidRegisters FakeCpuid::Query(std::uint32_t leaf, std::uint32_t subleaf) const {
  const auto it = registers_.find({leaf, subleaf});
  return it == registers_.end() ? platform::CpuidRegisters{} : it->second;
}

}  // namespace kestrune::testing
