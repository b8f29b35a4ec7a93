/*
 * Turns raw CPUID answers and the brand text into the display strings of the CPU record. Cache
 * sizes come from leaf 4 subleaves on non-AMD processors and from the extended leaves on AMD ones,
 * each after checking the highest supported leaf. The socket comes first from Intel identifier
 * text in cpuinfo, then from the vendor plus decoded family and model ranges. Process node and die
 * size are substring lookups over the lowercased brand in ordered tables where the first hit wins.
 * The signature text reuses the same decoding.
 */
#include "Core/hardware-monitoring/cpu_model_knowledge.h"

#include <cctype>
#include <initializer_list>

#include "Core/platform/cpu/cpu_info.h"

namespace kestrune::hardware {
namespace {

constexpr std::uint32_t kExtendedRangeLeaf = 0x80000000;
constexpr std::uint32_t kL1ExtendedLeaf = 0x80000005;
constexpr std::uint32_t kL2L3ExtendedLeaf = 0x80000006;
constexpr std::uint32_t kCacheParametersLeaf = 4;
constexpr std::uint32_t kMaxCacheSubleaves = 10;

// Takes bits low to high, inclusive: Bits(0x12345678, 4, 7) is 7. The width check keeps a 32-bit
// field from shifting 1u by 32, which is undefined.
std::uint32_t Bits(std::uint32_t value, unsigned low, unsigned high) {
  const unsigned width = high - low + 1;
  const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  return (value >> low) & mask;
}

struct Signature {
  std::uint32_t family = 0;
  std::uint32_t model = 0;
  std::uint32_t stepping = 0;
};

// Family adds bits 20-27 to bits 8-11. Model puts bits 16-19 above bits 4-7, so 9 and 7 give 151.
// Stepping is bits 0-3.
Signature DecodeSignature(std::uint32_t eax) {
  return {Bits(eax, 8, 11) + Bits(eax, 20, 27), Bits(eax, 16, 19) * 16 + Bits(eax, 4, 7),
          Bits(eax, 0, 3)};
}

std::string LowerBrand(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

struct TableRow {
  std::initializer_list<const char*> keys;
  const char* result;
};

// The first row with a key inside `lower`, or nullptr.
const char* FirstMatch(const std::string& lower, std::initializer_list<TableRow> rows) {
  // Rows are tried in order, and keys within a row in order, so earlier rows shadow later ones.
  // For example, "ryzen 7 5800x" misses every earlier key and lands on the "ryzen 7 5" row.
  for (const auto& row : rows) {
    for (const char* key : row.keys) {
      if (lower.find(key) != std::string::npos) return row.result;
    }
  }
  return nullptr;
}

}  // namespace

// Uses integer division: 512 gives "512 KB", 1536 gives "1 MB", and 0 gives "N/A".
std::string FormatCacheSize(std::int32_t kb) {
  if (kb == 0) return "N/A";
  if (kb < 1024) return std::to_string(kb) + " KB";
  return std::to_string(kb / 1024) + " MB";
}

void DetectCpuCaches(const platform::CpuidSource& cpuid, std::string& l1, std::string& l2,
                     std::string& l3) {
  // Leaf 0 returns the highest basic leaf in eax. Below 4, the strings keep the values the caller
  // passed in.
  if (cpuid.Query(0, 0).eax < kCacheParametersLeaf) return;
  // Only the vendor text "AuthenticAMD" takes the extended leaves; every other vendor goes to leaf
  // 4.
  if (platform::CpuidVendor(cpuid) == "AuthenticAMD") {
    ReadExtendedLeafCacheInfo(cpuid, l1, l2, l3);
  } else {
    ReadLeaf4CacheInfo(cpuid, l1, l2, l3);
  }
}

void ReadLeaf4CacheInfo(const platform::CpuidSource& cpuid, std::string& l1, std::string& l2,
                        std::string& l3) {
  // Subleaves are read until one reports type 0 or ten have been read.
  for (std::uint32_t sub = 0; sub < kMaxCacheSubleaves; ++sub) {
    const auto r = cpuid.Query(kCacheParametersLeaf, sub);
    const std::uint32_t type = Bits(r.eax, 0, 4);
    if (type == 0) break;
    const std::uint32_t level = Bits(r.eax, 5, 7);
    // Ways x partitions x line size x sets can pass 2^31 on outside data:
    // computed wide, then brought to int32 (modular, so real sizes keep
    // their value).
    const std::uint64_t bytes = std::uint64_t{Bits(r.ebx, 22, 31) + 1} * (Bits(r.ebx, 12, 21) + 1) *
                                (Bits(r.ebx, 0, 11) + 1) * (std::uint64_t{r.ecx} + 1);
    // For example, a ways field of 7, partitions 0, line size 63 and sets 63 give 8 x 1 x 64 x 64
    // = 32768 bytes, so kb is 32.
    const auto kb = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes / 1024));
    if (level == 1) {
      if (type == 1) {
        l1 = FormatCacheSize(kb) + " (Data)";
      } else if (type == 2) {
        // An instruction subleaf after the data one gives, for example, "32 KB I + 32 KB (Data)".
        // Before it, it gives "32 KB (Instruction)", which a later data subleaf replaces. The test
        // depends on l1 arriving as "N/A".
        l1 = l1 == "N/A" ? FormatCacheSize(kb) + " (Instruction)" : FormatCacheSize(kb) + " I + " + l1;
      } else if (type == 3) {
        l1 = FormatCacheSize(kb);
      }
    } else if (level == 2) {
      // A later subleaf of the same level replaces an earlier one; the same holds for level 3.
      l2 = FormatCacheSize(kb);
    } else if (level == 3) {
      l3 = FormatCacheSize(kb);
    }
  }
}

void ReadExtendedLeafCacheInfo(const platform::CpuidSource& cpuid, std::string& l1,
                               std::string& l2, std::string& l3) {
  // Leaf 0x80000000 gives the highest extended leaf, and each extended leaf is read only when it
  // is within that range.
  const std::uint32_t highest = cpuid.Query(kExtendedRangeLeaf, 0).eax;
  if (highest >= kL1ExtendedLeaf) {
    const auto r = cpuid.Query(kL1ExtendedLeaf, 0);
    const auto data = static_cast<std::int32_t>(Bits(r.ecx, 24, 31));
    const auto instruction = static_cast<std::int32_t>(Bits(r.edx, 24, 31));
    // Sizes here are already in KB, so 32 and 32 give "32 KB I + 32 KB D".
    if (data != 0 && instruction != 0) {
      l1 = FormatCacheSize(instruction) + " I + " + FormatCacheSize(data) + " D";
    } else if (data != 0) {
      l1 = FormatCacheSize(data);
    } else if (instruction != 0) {
      l1 = FormatCacheSize(instruction);
    }
  }
  if (highest >= kL2L3ExtendedLeaf) {
    const auto r = cpuid.Query(kL2L3ExtendedLeaf, 0);
    const auto l2_kb = static_cast<std::int32_t>(Bits(r.ecx, 16, 31));
    if (l2_kb != 0) l2 = FormatCacheSize(l2_kb);
    // The L3 field counts 512 KB units: a field of 64 gives 32768 KB, shown as "32 MB".
    const auto l3_kb = static_cast<std::int32_t>(Bits(r.edx, 18, 31) * 512);
    if (l3_kb != 0) l3 = FormatCacheSize(l3_kb);
  }
}

std::string LookupCpuSocket(const platform::CpuidSource& cpuid, const platform::HostRoot& root) {
  // The cpuinfo identifier is checked first and only for Intel text. A miss falls through to the
  // CPUID signature.
  if (const auto block = platform::CpuInfoReader(root).ReadFirstBlock()) {
    if (const auto id = platform::ProcessorIdentifier(*block); id && id->find("Intel") != std::string::npos) {
      auto has = [&](const char* text) { return id->find(text) != std::string::npos; };
      if (has("Model 151") || has("Model 167")) return "LGA1700";
      if (has("Model 142") || has("Model 158")) return "LGA1151";
      if (has("Model 85")) return "LGA2066";
    }
  }
  const std::string vendor = platform::CpuidVendor(cpuid);
  const Signature s = DecodeSignature(cpuid.Query(1, 0).eax);
  if (vendor == "GenuineIntel") {
    // Outside family 6, and for models outside the ranges below, Intel gives the generic "Intel
    // Socket".
    if (s.family != 6) return "Intel Socket";
    if (s.model >= 79 && s.model <= 84) return "LGA2011-3";
    if (s.model >= 85 && s.model <= 86) return "LGA2066";
    if (s.model >= 142 && s.model <= 150) return "LGA1151";
    if (s.model >= 151 && s.model <= 167) return "LGA1700";
    return "Intel Socket";
  }
  if (vendor == "AuthenticAMD") {
    // In family 25, only models in the two ranges get a named socket; the others get "AMD Socket".
    if (s.family == 25) {
      if (s.model >= 33 && s.model <= 144) return "AM4";
      if (s.model >= 160 && s.model <= 255) return "AM5";
      return "AMD Socket";
    }
    if (s.family == 23) return "AM4";
    if (s.family == 21) return "AM3+";
    return "AMD Socket";
  }
  // Any other vendor text gives "Unknown".
  return "Unknown";
}

std::string LookupCpuProcessNode(std::string_view brand) {
  const char* node = FirstMatch(LowerBrand(brand), {
      {{"13th gen", "raptor lake", "12th gen", "alder lake"}, "Intel 7 (10nm)"},
      {{"11th gen", "tiger lake", "rocket lake"}, "10nm / 14nm"},
      {{"10th gen", "comet lake", "ice lake"}, "14nm / 10nm"},
      {{"9th gen", "coffee lake"}, "14nm++"},
      {{"8th gen", "7th gen", "kaby lake"}, "14nm+"},
      {{"6th gen", "skylake"}, "14nm"},
      {{"7000", "zen 4"}, "5nm (TSMC)"},
      {{"5000", "zen 3", "4000", "3000", "zen 2"}, "7nm (TSMC)"},
      {{"2000", "zen+", "zen +"}, "12nm (TSMC)"},
      {{"1000"}, "14nm (GlobalFoundries)"},
      {{"i9-13", "i7-13", "i5-13", "i9-12", "i7-12", "i5-12"}, "Intel 7 (10nm)"},
      {{"ryzen 7 7", "ryzen 5 7", "ryzen 9 7"}, "5nm (TSMC)"},
      {{"ryzen 7 5", "ryzen 5 5", "ryzen 9 5"}, "7nm (TSMC)"},
      {{"zen"}, "14nm (GlobalFoundries)"},
  });
  // A brand with no matching key gives "Unknown".
  return node ? node : "Unknown";
}

std::string LookupCpuDieSize(std::string_view brand) {
  // "²" in UTF-8, the code page of every text this service writes.
  const char* size = FirstMatch(LowerBrand(brand), {
      {{"ryzen 9 7950", "ryzen 9 7900"}, "2x 71mm\xC2\xB2"},
      {{"ryzen 7 7700", "ryzen 5 7600"}, "71mm\xC2\xB2"},
      {{"ryzen 9 5950", "ryzen 9 5900"}, "2x 81mm\xC2\xB2"},
      {{"ryzen 7 5800", "ryzen 5 5600"}, "81mm\xC2\xB2"},
      {{"ryzen 9 3950", "ryzen 9 3900"}, "2x 74mm\xC2\xB2"},
      {{"ryzen 7 3700", "ryzen 7 3800", "ryzen 5 3600"}, "74mm\xC2\xB2"},
      {{"i9-13900", "i7-13700", "i5-13600"}, "257mm\xC2\xB2"},
      {{"i9-12900", "i7-12700", "i5-12600"}, "215mm\xC2\xB2"},
      {{"i9-11900", "i7-11700"}, "276mm\xC2\xB2"},
      {{"i9-10900", "i7-10700"}, "206mm\xC2\xB2"},
  });
  // No match gives empty text, which the CPU record treats as not known.
  return size ? size : "";
}

std::string FormatCpuSignature(const platform::CpuidSource& cpuid) {
  const Signature s = DecodeSignature(cpuid.Query(1, 0).eax);
  // For example, family 6, model 151 and stepping 2 give "Family 6 Model 151 Stepping 2".
  return "Family " + std::to_string(static_cast<std::int32_t>(s.family)) + " Model " +
         std::to_string(static_cast<std::int32_t>(s.model)) + " Stepping " +
         std::to_string(static_cast<std::int32_t>(s.stepping));
}

}  // namespace kestrune::hardware
