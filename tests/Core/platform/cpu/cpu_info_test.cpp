/*
 * Checks ReadFirstBlock, which parses only the first block of cpuinfo and trims spaces and tabs
 * from the model name. Also checks ProcessorIdentifier, which combines a prefix chosen by
 * vendor_id with the family, model and stepping numbers. The identifier has no value when any of
 * those numbers is missing or not numeric, and the block itself has no value when cpuinfo is
 * missing.
 */
#include "Core/platform/cpu/cpu_info.h"

#include <gtest/gtest.h>

#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

// The first block gives the brand text and the processor identifier; later
// blocks are never consulted.
TEST(CpuInfoTest, FirstBlockVariants) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    std::string model_name;
    std::optional<std::string> identifier;
  };
  // The prefix is AMD64 for AuthenticAMD, Intel64 for GenuineIntel, and x86 for any other vendor.
  // A model name that appears only in the second block is ignored, leaving it empty. A stepping of
  // "unknown" means no identifier. A byte that is not valid UTF-8 comes back as '?'.
  const Case cases[] = {
      {"AMD desktop, trailing spaces",
       "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 113\n"
       "model name\t: AMD Ryzen 5 3600 6-Core Processor             \nstepping\t: 0\n\n"
       "processor\t: 1\nmodel name\t: Other\n",
       "AMD Ryzen 5 3600 6-Core Processor", "AMD64 Family 23 Model 113 Stepping 0"},
      {"leading spaces and a trailing tab",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
       "model name\t:   Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\t\nstepping\t: 10\n",
       "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel64 Family 6 Model 158 Stepping 10"},
      {"no model name line", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n\n"
       "processor\t: 1\nmodel name\t: from the second block\n",
       "", std::nullopt},
      {"stepping unknown in a VM",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
       "model name\t: Intel Xeon\nstepping\t: unknown\n",
       "Intel Xeon", std::nullopt},
      {"another vendor",
       "processor\t: 0\nvendor_id\t: CentaurHauls\ncpu family\t: 7\nmodel\t\t: 59\n"
       "model name\t: Zhaoxin\nstepping\t: 0\n",
       "Zhaoxin", "x86 Family 7 Model 59 Stepping 0"},
      {"a byte that is not UTF-8", "model name\t: Brand\xff" "CPU\n", "Brand?CPU", std::nullopt},
  };
  for (const auto& c : cases) {
    kestrune::testing::HostTreeCopy tree;
    tree.Write("/proc/cpuinfo", c.cpuinfo);
    const auto block = CpuInfoReader(tree.Root()).ReadFirstBlock();
    ASSERT_TRUE(block.has_value()) << c.name;
    EXPECT_EQ(block->model_name, c.model_name) << c.name;
    EXPECT_EQ(ProcessorIdentifier(*block), c.identifier) << c.name;
  }
}

TEST(CpuInfoTest, FirstBlockOfTheFixtureTrees) {
  const auto smt = CpuInfoReader(HostRoot(FixturePath("host/intel-smt"))).ReadFirstBlock();
  ASSERT_TRUE(smt.has_value());
  EXPECT_EQ(smt->model_name, "12th Gen Intel(R) Core(TM) i3-12100");
  EXPECT_EQ(ProcessorIdentifier(*smt), "Intel64 Family 6 Model 151 Stepping 5");

  // No family, model or stepping lines.
  const auto vm = CpuInfoReader(HostRoot(FixturePath("host/proc-only"))).ReadFirstBlock();
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(vm->model_name, "Intel Xeon Processor (Icelake)");
  // The proc-only fixture has a model name but no family, model or stepping lines.
  EXPECT_FALSE(ProcessorIdentifier(*vm).has_value());

  kestrune::testing::HostTreeCopy empty;
  // An empty tree has no cpuinfo, so there is no block at all.
  EXPECT_FALSE(CpuInfoReader(empty.Root()).ReadFirstBlock().has_value());
}

}  // namespace
}  // namespace kestrune::platform
