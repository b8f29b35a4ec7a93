#pragma once

#include <string>

#include "Core/platform/cpu/cpuid.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::hardware {

// Fills the CPU record's idle-state, performance-state and turbo fields
// from CPUID leaves 5, 6 and 0x80000007 and the processor power
// capabilities under `root` (cpufreq). The texts enter as "Unknown" and the
// flag as false; what stays "Unknown" gets its basic fallback text.
//
// Threading: a free function; safe from any thread.
void DetectCpuPowerFeatures(const platform::CpuidSource& cpuid, const platform::HostRoot& root,
                            std::string& c_states, std::string& p_states,
                            bool& turbo_boost_enabled, std::string& turbo_boost_status);

}  // namespace kestrune::hardware
