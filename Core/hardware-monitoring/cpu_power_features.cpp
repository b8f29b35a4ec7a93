/*
 * Builds the C-state, P-state and turbo texts from CPUID leaf 5, leaf 6, the power capabilities
 * read under the root and, on AMD, extended leaf 0x80000007, in that order. Each step either
 * assigns a text outright or adds to it through Add, which treats "Unknown" as empty. The last
 * three lines then replace any text still at "Unknown" with a fallback.
 */
#include "Core/hardware-monitoring/cpu_power_features.h"

#include <cstdint>

#include "Core/platform/cpu/power_capabilities.h"

namespace kestrune::hardware {
namespace {

constexpr std::uint32_t kMonitorMwaitLeaf = 5;
constexpr std::uint32_t kPowerManagementLeaf = 6;
constexpr std::uint32_t kFirstExtendedLeaf = 0x80000000;
constexpr std::uint32_t kAdvancedPowerLeaf = 0x80000007;
constexpr const char* kUnknownFeature = "Unknown";

// Tests one bit, counting the low bit as 0; Bit(0b100, 2) is true.
bool Bit(std::uint32_t value, unsigned bit) { return ((value >> bit) & 1u) != 0; }

// "Unknown" is the placeholder: the first item replaces it, later ones are
// appended with ", ".
void Add(std::string& text, const std::string& item) {
  if (text == kUnknownFeature) {
    text = item;
  } else {
    text += ", " + item;
  }
}

}  // namespace

void DetectCpuPowerFeatures(const platform::CpuidSource& cpuid, const platform::HostRoot& root,
                            std::string& c_states, std::string& p_states,
                            bool& turbo_boost_enabled, std::string& turbo_boost_status) {
  const auto leaf0 = cpuid.Query(0, 0);
  const std::uint32_t highest = leaf0.eax;
  if (highest >= kMonitorMwaitLeaf) {
    const auto r = cpuid.Query(kMonitorMwaitLeaf, 0);
    if (Bit(r.ecx, 0)) c_states = "C1 supported";
    if (Bit(r.ecx, 1)) Add(c_states, "C2 supported");
    if (Bit(r.ecx, 2)) Add(c_states, "C3 supported");
    // The signed cast makes this true only for a nonzero EDX whose top bit is clear, so 0x80000000
    // counts as no deep states.
    if (static_cast<std::int32_t>(r.edx) > 0) Add(c_states, "Deep C-states available");
  }
  if (highest >= kPowerManagementLeaf) {
    const auto r = cpuid.Query(kPowerManagementLeaf, 0);
    if (Bit(r.eax, 0)) p_states = "Enhanced Intel SpeedStep supported";
    if (Bit(r.eax, 1)) {
      turbo_boost_enabled = true;
      turbo_boost_status = "Intel Turbo Boost supported";
    }
    if (Bit(r.ecx, 0)) Add(p_states, "Hardware coordination feedback");
    if (Bit(r.ecx, 3)) Add(p_states, "Energy performance bias");
  }
  if (const auto caps = platform::PowerCapabilitiesReader(root).Read()) {
    if (caps->processor_throttle) Add(p_states, "Processor throttling available");
    if (caps->processor_min_throttle != 0) {
      Add(p_states, "Min throttle: " + std::to_string(caps->processor_min_throttle) + "%");
    }
  }
  if (platform::CpuidVendor(cpuid) == "AuthenticAMD" && cpuid.Query(kFirstExtendedLeaf, 0).eax >= kAdvancedPowerLeaf) {
    const auto r = cpuid.Query(kAdvancedPowerLeaf, 0);
    // Assigning here discards the P-state texts built from leaf 6 and the power capabilities,
    // leaving only this one.
    if (Bit(r.edx, 1)) p_states = "AMD PowerNow! supported";
    if (Bit(r.edx, 9)) {
      turbo_boost_enabled = true;
      turbo_boost_status = "AMD Turbo Core supported";
    }
    // Without bit 9 this Add replaces "Unknown", so the status can read "Precision Boost
    // available" while turbo_boost_enabled stays false.
    if (Bit(r.edx, 10)) Add(turbo_boost_status, "Precision Boost available");
  }
  // Only a text still at the placeholder gets a fallback; a single detected feature keeps its own
  // text.
  if (c_states == kUnknownFeature) c_states = "Basic C-states (C0, C1)";
  if (p_states == kUnknownFeature) p_states = "Basic P-states available";
  if (turbo_boost_status == kUnknownFeature) turbo_boost_status = "No turbo mode detected";
}

}  // namespace kestrune::hardware
