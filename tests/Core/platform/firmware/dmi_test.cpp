/*
 * Checks that DmiReader takes the board vendor and name from a fixture tree's DMI files, and gives
 * nothing where that tree has no DMI folder.
 */
#include "Core/platform/firmware/dmi.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(DmiTest, BoardVendorAndName) {
  const auto board = DmiReader(HostRoot(FixturePath("host/desktop-nct6775"))).ReadBoard();
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(board->vendor, "Gigabyte Technology Co., Ltd.");
  EXPECT_EQ(board->name, "Z97X-Gaming 3");
  EXPECT_FALSE(DmiReader(HostRoot(FixturePath("host/proc-only"))).ReadBoard().has_value());
}

}  // namespace
}  // namespace kestrune::platform
