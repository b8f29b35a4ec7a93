#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/platform/cpu/cpuid.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::hardware {

// The descriptive CPU texts no sensor delivers: caches, socket, process
// node, die size and signature, from CPUID, the first processor's cpuinfo
// block and fixed tables keyed on the brand text. Every function is a pure
// lookup: it keeps no state, reports no error and falls back to a fixed
// text. Texts are UTF-8.
//
// Threading: free functions; safe from any thread.

// 0 -> "N/A"; below 1024 -> "<kb> KB"; else "<kb / 1024> MB" (remainder
// dropped).
std::string FormatCacheSize(std::int32_t kb);

// Updates the three cache texts (entering with "N/A"): unchanged when the
// highest basic leaf is below 4; AMD reads the extended cache leaves, every
// other vendor the deterministic cache parameters (leaf 4).
void DetectCpuCaches(const platform::CpuidSource& cpuid, std::string& l1, std::string& l2,
                     std::string& l3);
void ReadLeaf4CacheInfo(const platform::CpuidSource& cpuid, std::string& l1, std::string& l2,
                        std::string& l3);
void ReadExtendedLeafCacheInfo(const platform::CpuidSource& cpuid, std::string& l1,
                               std::string& l2, std::string& l3);

// The socket: first from the processor identifier of the first cpuinfo
// block under `root` (Intel models 151/167, 142/158, 85), else from the
// CPUID vendor and signature; "Unknown" for other vendors.
std::string LookupCpuSocket(const platform::CpuidSource& cpuid, const platform::HostRoot& root);

// The process node and die size from the lower-cased brand text; "Unknown"
// and an empty text when no row of their tables matches.
std::string LookupCpuProcessNode(std::string_view brand);
std::string LookupCpuDieSize(std::string_view brand);

// "Family <f> Model <m> Stepping <s>" from CPUID leaf 1.
std::string FormatCpuSignature(const platform::CpuidSource& cpuid);

}  // namespace kestrune::hardware
