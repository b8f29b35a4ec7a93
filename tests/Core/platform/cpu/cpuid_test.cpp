/*
 * Checks the cpuid helpers. A fake built from register-set fixture files answers the leaf and
 * subleaf pairs it lists and returns zero registers for all others. CpuidVendor reads the vendor
 * string through whichever source it is given. On x86 builds, the real instruction must report the
 * same vendor as the kernel's cpuinfo.
 */
#include "Core/platform/cpu/cpuid.h"

#include <gtest/gtest.h>

#include "Core/platform/cpu/cpu_info.h"
#include "tests/support/fake_cpuid.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FakeCpuid;

TEST(CpuidTest, RegisterSetFilesAndUnlistedLeaves) {
  const FakeCpuid intel = FakeCpuid::FromFixture("intel-family6-model167.txt");
  EXPECT_EQ(intel.Query(4, 3), (CpuidRegisters{0x1c01c163, 0x03c0003f, 0x00077fff, 0}));
  EXPECT_EQ(intel.Query(0x80000007, 0).edx, 0x100u);
  EXPECT_EQ(intel.Query(0x80000005, 0), CpuidRegisters{});  // unlisted
  EXPECT_EQ(intel.Query(4, 9), CpuidRegisters{});
  // A register value that is not a number makes loading the text throw.
  EXPECT_THROW(FakeCpuid::FromText("1 0 zz\n"), std::invalid_argument);
  EXPECT_EQ(CpuidVendor(intel), "GenuineIntel");
  EXPECT_EQ(CpuidVendor(FakeCpuid::FromFixture("amd-family26-model2-vm.txt")), "AuthenticAMD");
}

// The real instruction agrees with the kernel about the vendor.
TEST(CpuidTest, SystemCpuidMatchesTheKernelsVendor) {
#if defined(__x86_64__) || defined(__i386__)
  const auto block = CpuInfoReader().ReadFirstBlock();
  // The test is skipped rather than failed when cpuinfo has no vendor_id to compare with.
  if (!block || block->vendor_id.empty()) GTEST_SKIP() << "no vendor_id in cpuinfo";
  EXPECT_EQ(CpuidVendor(SystemCpuid()), block->vendor_id);
#else
  // Off x86, SystemCpuid answers leaf 0 with zero registers.
  EXPECT_EQ(SystemCpuid().Query(0, 0), CpuidRegisters{});
#endif
}

}  // namespace
}  // namespace kestrune::platform
