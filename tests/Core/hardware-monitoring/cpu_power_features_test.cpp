/*
 * Checks DetectCpuPowerFeatures, which turns CPUID leaves 5 and 6, extended leaf 0x80000007 and
 * cpu0's cpufreq files into C-state, P-state and turbo texts plus a turbo flag. Each case starts
 * from the intel-smt host tree and either writes the min and max frequency files or removes the
 * cpufreq folder. The throttling text therefore depends only on the case.
 */
#include "Core/hardware-monitoring/cpu_power_features.h"

#include <gtest/gtest.h>

#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_cpuid.h"

namespace kestrune::hardware {
namespace {

using kestrune::testing::FakeCpuid;
using kestrune::testing::HostTreeCopy;

constexpr std::uint32_t kPowerIntelEbx = 0x756e6547, kPowerIntelEdx = 0x49656e69, kPowerIntelEcx = 0x6c65746e;
constexpr std::uint32_t kPowerAmdEbx = 0x68747541, kPowerAmdEdx = 0x69746e65, kPowerAmdEcx = 0x444d4163;

struct Power {
  std::string c_states = "Unknown", p_states = "Unknown", turbo = "Unknown";
  bool enabled = false;
};

// Gathers the four out-parameters into one value that the cases compare field by field.
Power DetectPower(const FakeCpuid& cpuid, const platform::HostRoot& root) {
  Power p;
  DetectCpuPowerFeatures(cpuid, root, p.c_states, p.p_states, p.enabled, p.turbo);
  return p;
}

TEST(CpuPowerFeaturesTest, LeavesCapabilitiesAndFallbacks) {
  FakeCpuid intel6;
  intel6.Set(0, 0, {6, kPowerIntelEbx, kPowerIntelEcx, kPowerIntelEdx});
  // AMD register set with highest basic leaf 6 and the given leaf 6 ECX. The extended range
  // reaches 0x80000008, so 0x80000007 and its EDX are read.
  auto amd = [](std::uint32_t leaf6_ecx, std::uint32_t apm_edx) {
    FakeCpuid cpuid;
    cpuid.Set(0, 0, {6, kPowerAmdEbx, kPowerAmdEcx, kPowerAmdEdx})
        .Set(6, 0, {0, 0, leaf6_ecx, 0})
        .Set(0x80000000, 0, {0x80000008, 0, 0, 0})
        .Set(0x80000007, 0, {0, 0, 0, apm_edx});
    return cpuid;
  };
  struct Case {
    const char* name;
    FakeCpuid cpuid;
    const char* min_khz;  // nullptr: no cpufreq folder
    Power expected;
  };
  // Leaf 5 counts only when the highest leaf reaches it: with highest leaf 4 its bits are ignored.
  // Min throttle is min over max frequency: 800000 / 4700000 is 17.0%, shown as 17%, and 235000 /
  // 4700000 is 5%. On the AMD sets, EDX bit 0x2 replaces the whole P-state text, and the turbo
  // flag follows 0x200, not 0x400.
  const Case cases[] = {
      {"C1, C2 and deep states", FakeCpuid(intel6).Set(5, 0, {0, 0, 0x3, 0x1120}), nullptr,
       {"C1 supported, C2 supported, Deep C-states available", "Basic P-states available",
        "No turbo mode detected", false}},
      {"only C2", FakeCpuid(intel6).Set(5, 0, {0, 0, 0x2, 0}), nullptr,
       {"C2 supported", "Basic P-states available", "No turbo mode detected", false}},
      {"negative EDX is no deep state", FakeCpuid(intel6).Set(5, 0, {0, 0, 0x1, 0x80000000}), nullptr,
       {"C1 supported", "Basic P-states available", "No turbo mode detected", false}},
      {"highest leaf 4 with throttling",
       FakeCpuid().Set(0, 0, {4, kPowerIntelEbx, kPowerIntelEcx, kPowerIntelEdx}).Set(5, 0, {0, 0, 3, 1}), "800000",
       {"Basic C-states (C0, C1)", "Processor throttling available, Min throttle: 17%", "No turbo mode detected",
        false}},
      {"SpeedStep, turbo, feedback and bias", FakeCpuid(intel6).Set(6, 0, {0x3, 0, 0x9, 0}), nullptr,
       {"Basic C-states (C0, C1)", "Enhanced Intel SpeedStep supported, Hardware coordination feedback, Energy performance bias",
        "Intel Turbo Boost supported", true}},
      {"feedback and throttling, Intel", FakeCpuid(intel6).Set(6, 0, {0, 0, 0x1, 0}), "235000",
       {"Basic C-states (C0, C1)", "Hardware coordination feedback, Processor throttling available, Min throttle: 5%",
        "No turbo mode detected", false}},
      {"PowerNow replaces what was collected", amd(0x1, 0x2), "235000",
       {"Basic C-states (C0, C1)", "AMD PowerNow! supported", "No turbo mode detected", false}},
      {"Turbo Core and Precision Boost", amd(0, 0x600), nullptr,
       {"Basic C-states (C0, C1)", "Basic P-states available", "AMD Turbo Core supported, Precision Boost available",
        true}},
      {"Precision Boost alone", amd(0, 0x400), nullptr,
       {"Basic C-states (C0, C1)", "Basic P-states available", "Precision Boost available", false}},
      {"Intel capture", FakeCpuid::FromFixture("intel-family6-model167.txt"), nullptr,
       {"Basic C-states (C0, C1)", "Basic P-states available", "No turbo mode detected", false}},
      {"AMD capture", FakeCpuid::FromFixture("amd-family26-model2-vm.txt"), nullptr,
       {"Basic C-states (C0, C1)", "Basic P-states available", "No turbo mode detected", false}},
      {"Intel capture on a cpufreq tree", FakeCpuid::FromFixture("intel-family6-model167.txt"), "800000",
       {"Basic C-states (C0, C1)", "Processor throttling available, Min throttle: 17%", "No turbo mode detected",
        false}},
  };
  for (const auto& c : cases) {
    HostTreeCopy tree("intel-smt");
    // The maximum is fixed at 4700000, so the written minimum alone sets the percentage.
    if (c.min_khz) {
      tree.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", c.min_khz);
      tree.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000");
    } else {
      // Without the folder no throttling text appears, and the P-state text falls back to basic
      // P-states when nothing else is found.
      tree.Remove("/sys/devices/system/cpu/cpu0/cpufreq");
    }
    const Power got = DetectPower(c.cpuid, tree.Root());
    EXPECT_EQ(got.c_states, c.expected.c_states) << c.name;
    EXPECT_EQ(got.p_states, c.expected.p_states) << c.name;
    EXPECT_EQ(got.turbo, c.expected.turbo) << c.name;
    EXPECT_EQ(got.enabled, c.expected.enabled) << c.name;
  }
  // The cpufreq tree as it stands (scaling_cur_freq only): throttling, no
  // minimum.
  HostTreeCopy tree("intel-smt");
  EXPECT_EQ(DetectPower(FakeCpuid::FromFixture("intel-family6-model167.txt"), tree.Root()).p_states,
            "Processor throttling available");
}

}  // namespace
}  // namespace kestrune::hardware
