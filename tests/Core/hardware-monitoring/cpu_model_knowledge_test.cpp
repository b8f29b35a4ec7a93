/*
 * Checks the CPU knowledge helpers against scripted CPUID answers and copied host trees. The
 * helpers read cache sizes from the deterministic-cache leaf or the extended L1 leaf, sockets from
 * /proc/cpuinfo or the CPUID signature, process node and die size from the brand text, and the
 * signature string. Intel and Amd build a FakeCpuid whose leaf 0 gives the highest basic leaf and
 * the vendor registers. Cases add further leaves with chained Set calls, and captured fixtures
 * stand beside the synthetic register sets.
 */
#include "Core/hardware-monitoring/cpu_model_knowledge.h"

#include <gtest/gtest.h>

#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_cpuid.h"

namespace kestrune::hardware {
namespace {

using kestrune::testing::FakeCpuid;
using kestrune::testing::HostTreeCopy;
using platform::CpuidRegisters;

// Leaf 0 vendor registers as the names label them, passed to Set after EAX in EBX, ECX, EDX order.
constexpr std::uint32_t kIntelEbx = 0x756e6547, kIntelEdx = 0x49656e69, kIntelEcx = 0x6c65746e;
constexpr std::uint32_t kAmdEbx = 0x68747541, kAmdEdx = 0x69746e65, kAmdEcx = 0x444d4163;

FakeCpuid Intel(std::uint32_t highest) {
  FakeCpuid cpuid;
  cpuid.Set(0, 0, {highest, kIntelEbx, kIntelEcx, kIntelEdx});
  return cpuid;
}

FakeCpuid Amd(std::uint32_t highest) {
  FakeCpuid cpuid;
  cpuid.Set(0, 0, {highest, kAmdEbx, kAmdEcx, kAmdEdx});
  return cpuid;
}

// Leaf 4 EAX for a cache of `type` at `level`; EBX/ECX for a size of
// ways x 64-byte lines x sets.
CpuidRegisters Leaf4(std::uint32_t type, std::uint32_t level, std::uint32_t ways, std::uint32_t sets) {
  // EAX holds the type in bits 0 to 4 and the level from bit 5. EBX holds ways minus one from bit
  // 22 and the line size minus one (63, so 64-byte lines and one partition). ECX holds sets minus
  // one. Leaf4(1, 1, 12, 64) is 12 × 64 × 64 = 49152 bytes, the 48 KB data cache used below.
  return {type | (level << 5), ((ways - 1) << 22) | 63u, sets - 1, 0};
}

struct Caches {
  // Starting at N/A lets an empty expected Caches mean no level was found.
  std::string l1 = "N/A", l2 = "N/A", l3 = "N/A";
};

Caches Detect(const FakeCpuid& cpuid) {
  Caches c;
  DetectCpuCaches(cpuid, c.l1, c.l2, c.l3);
  return c;
}

// Sizes under 1024 KB stay in KB. From 1024 on the value is whole MB, so 1280 KB reads 1 MB.
TEST(CpuModelKnowledgeTest, FormatCacheSize) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "N/A"}, {512, "512 KB"}, {1023, "1023 KB"}, {1024, "1 MB"}, {1280, "1 MB"}, {32768, "32 MB"}};
  for (const auto& [kb, text] : cases) EXPECT_EQ(FormatCacheSize(kb), text) << kb;
}

TEST(CpuModelKnowledgeTest, CachesFromRegisterSets) {
  struct Case {
    const char* name;
    FakeCpuid cpuid;
    Caches expected;
  };
  // Leaf 4 subleafs are read in order. Instruction then data gives only the data L1 (8 × 64 × 64 =
  // 32 KB is dropped, 48 KB kept), an instruction cache alone is labelled as such, and a level 4
  // cache is ignored. With highest basic leaf 3 nothing is read, not even the extended L1 leaf.
  // The real L3 is 16 × 64 × 2^20 bytes = 1048576 KB, shown as 1024 MB.
  const Case cases[] = {
      {"Intel capture", FakeCpuid::FromFixture("intel-family6-model167.txt"),
       {"64 KB I + 48 KB (Data)", "2 MB", "480 MB"}},
      {"AMD capture", FakeCpuid::FromFixture("amd-family26-model2-vm.txt"),
       {"32 KB I + 48 KB D", "1 MB", "508 MB"}},
      {"AMD synthetic", FakeCpuid::FromFixture("amd-family25-model33.txt"), {"32 KB I + 32 KB D", "512 KB", "32 MB"}},
      {"highest leaf 3, Intel", Intel(3).Set(4, 0, Leaf4(1, 1, 12, 64)), {}},
      {"highest leaf 3, AMD", Amd(3).Set(0x80000000, 0, {0x80000008, 0, 0, 0}).Set(0x80000005, 0, {0, 0, 0x20080140, 0x20080140}),
       {}},
      {"instruction first, then data", Intel(4).Set(4, 0, Leaf4(2, 1, 8, 64)).Set(4, 1, Leaf4(1, 1, 12, 64)),
       {"48 KB (Data)", "N/A", "N/A"}},
      {"instruction only", Intel(4).Set(4, 0, Leaf4(2, 1, 8, 64)), {"32 KB (Instruction)", "N/A", "N/A"}},
      {"unified L1 and a level 4 ignored", Intel(4).Set(4, 0, Leaf4(3, 1, 8, 64)).Set(4, 1, Leaf4(3, 4, 16, 8192)),
       {"32 KB", "N/A", "N/A"}},
      // Every field at its maximum: the product passes 2^31 and must not be
      // undefined behaviour (it wraps to 0 bytes here).
      {"huge leaf 4 fields", Intel(4).Set(4, 0, {0x63, 0xFFFFFFFF, 0xFFFFFFFF, 0}), {"N/A", "N/A", "N/A"}},
      {"large but real L3", Intel(4).Set(4, 0, Leaf4(3, 3, 16, 1 << 20)), {"N/A", "N/A", "1024 MB"}},
      {"AMD with only a data size", Amd(4).Set(0x80000000, 0, {0x80000005, 0, 0, 0}).Set(0x80000005, 0, {0, 0, 0x40000000, 0}),
       {"64 KB", "N/A", "N/A"}},
  };
  for (const auto& c : cases) {
    const Caches got = Detect(c.cpuid);
    EXPECT_EQ(got.l1, c.expected.l1) << c.name;
    EXPECT_EQ(got.l2, c.expected.l2) << c.name;
    EXPECT_EQ(got.l3, c.expected.l3) << c.name;
  }
}

TEST(CpuModelKnowledgeTest, SocketFromIdentifierThenCpuid) {
  // Sets EAX of leaf 1, the signature the socket lookup decodes when no identifier decides.
  auto with_signature = [](FakeCpuid cpuid, std::uint32_t eax) { return cpuid.Set(1, 0, {eax, 0, 0, 0}); };
  // Family 6 model 158 from CPUID alone; family 25 models 97, 150, 170.
  struct Case {
    const char* name;
    FakeCpuid cpuid;
    const char* cpuinfo;  // nullptr: none
    const char* socket;
  };
  // The CPUID signature paired with this text, 0x000B0671, decodes to model 0xB7 = 183, so the
  // LGA1151 result can only come from the text's model 158.
  const char* kKabyLakeInfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\nstepping\t: 10\n\n";
  // Signatures decode by the usual fields. 0x00050650 is family 6, model 5 × 16 + 5 = 85.
  // 0x00A60F10 is family 15 + 10 = 25, model 6 × 16 + 1 = 97. The last case's 0x00A20F10 is family
  // 25, model 33, which gives AM4 although its cpuinfo text says 158.
  const Case cases[] = {
      {"identifier wins over the CPUID table", with_signature(Intel(0x16), 0x000B0671), kKabyLakeInfo, "LGA1151"},
      {"Intel capture without cpuinfo", FakeCpuid::FromFixture("intel-family6-model167.txt"), nullptr, "LGA1700"},
      {"Intel model 80", with_signature(Intel(0x16), 0x00050600), nullptr, "LGA2011-3"},
      {"Intel model 85", with_signature(Intel(0x16), 0x00050650), nullptr, "LGA2066"},
      {"Intel model 142", with_signature(Intel(0x16), 0x000806E0), nullptr, "LGA1151"},
      {"Intel other model", with_signature(Intel(0x16), 0x000306C3), nullptr, "Intel Socket"},
      {"Intel family 15", with_signature(Intel(0x16), 0x00000F40), nullptr, "Intel Socket"},
      {"AMD 25/97", with_signature(Amd(0x10), 0x00A60F10), nullptr, "AM4"},
      {"AMD 25/150", with_signature(Amd(0x10), 0x00A90F60), nullptr, "AMD Socket"},
      {"AMD 25/170", with_signature(Amd(0x10), 0x00AA0F00), nullptr, "AM5"},
      {"AMD 25/33 synthetic", FakeCpuid::FromFixture("amd-family25-model33.txt"), nullptr, "AM4"},
      {"AMD family 23", with_signature(Amd(0x10), 0x00870F10), nullptr, "AM4"},
      {"AMD family 21", with_signature(Amd(0x10), 0x00600F20), nullptr, "AM3+"},
      {"AMD capture (family 26)", FakeCpuid::FromFixture("amd-family26-model2-vm.txt"), nullptr, "AMD Socket"},
      {"other vendor", FakeCpuid().Set(0, 0, {1, 0x746e6543, 0x736c7561, 0x48727561}), nullptr, "Unknown"},
      {"AMD identifier is not consulted", with_signature(Amd(0x10), 0x00A20F10),
       "vendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 158\nstepping\t: 0\n", "AM4"},
  };
  // Each case gets a fresh host tree, so /proc/cpuinfo exists only where the case supplies one.
  for (const auto& c : cases) {
    HostTreeCopy tree;
    if (c.cpuinfo) tree.Write("/proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(LookupCpuSocket(c.cpuid, tree.Root()), c.socket) << c.name;
  }
}

TEST(CpuModelKnowledgeTest, ProcessNodeAndDieSizeFromTheBrand) {
  struct Case {
    const char* brand;
    const char* node;
    const char* die;  // UTF-8
  };
  // Node and die size come from separate lookups. The 10700K has a die size but an Unknown node,
  // and the 3200G has a node but no die size. An empty or unmatched brand yields Unknown and an
  // empty die string.
  const Case cases[] = {
      {"AMD Ryzen 9 7950X 16-Core Processor", "5nm (TSMC)", "2x 71mm\xC2\xB2"},
      {"AMD Ryzen 7 7700X", "5nm (TSMC)", "71mm\xC2\xB2"},
      {"AMD Ryzen 7 5800X 8-Core Processor", "7nm (TSMC)", "81mm\xC2\xB2"},
      {"AMD Ryzen 5 3600 6-Core Processor", "14nm (GlobalFoundries)", "74mm\xC2\xB2"},
      {"AMD Ryzen 3 3200G with Radeon Vega Graphics", "7nm (TSMC)", ""},
      {"12th Gen Intel(R) Core(TM) i3-12100", "Intel 7 (10nm)", ""},
      {"12th Gen Intel(R) Core(TM) i9-12900K", "Intel 7 (10nm)", "215mm\xC2\xB2"},
      {"13TH GEN INTEL CORE I7-13700K", "Intel 7 (10nm)", "257mm\xC2\xB2"},
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Unknown", ""},
      {"Intel(R) Core(TM) i7-10700K CPU @ 3.80GHz", "Unknown", "206mm\xC2\xB2"},
      // Only the generic "zen" row matches: the table as it stands.
      {"AMD Ryzen 5 2600 Six-Core Processor", "14nm (GlobalFoundries)", ""},
      {"AMD Ryzen 7 2700X (Zen+)", "12nm (TSMC)", ""},
      {"AMD Ryzen 7 1700 Eight-Core Processor", "14nm (GlobalFoundries)", ""},
      {"Intel Core Ultra 7 (Meteor Lake) \xC3\x84", "Unknown", ""},
      {"", "Unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupCpuProcessNode(c.brand), c.node) << c.brand;
    EXPECT_EQ(LookupCpuDieSize(c.brand), c.die) << c.brand;
  }
  // The die size is UTF-8: "71mm" and C2 B2, six bytes.
  EXPECT_EQ(LookupCpuDieSize("Ryzen 5 7600"), std::string("\x37\x31\x6D\x6D\xC2\xB2"));
}

TEST(CpuModelKnowledgeTest, Signature) {
  // The captured fixtures decode to the family, model and stepping their file names carry.
  EXPECT_EQ(FormatCpuSignature(FakeCpuid::FromFixture("intel-family6-model167.txt")), "Family 6 Model 167 Stepping 1");
  EXPECT_EQ(FormatCpuSignature(FakeCpuid::FromFixture("amd-family26-model2-vm.txt")), "Family 26 Model 2 Stepping 1");
  // Extended model 9, base model 7: model 151.
  EXPECT_EQ(FormatCpuSignature(FakeCpuid().Set(1, 0, {0x00090675, 0, 0, 0})), "Family 6 Model 151 Stepping 5");
  // An empty FakeCpuid answers zeros, which give all-zero fields rather than an error.
  EXPECT_EQ(FormatCpuSignature(FakeCpuid()), "Family 0 Model 0 Stepping 0");
}

}  // namespace
}  // namespace kestrune::hardware
