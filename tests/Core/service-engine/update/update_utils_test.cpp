/*
 * Tests for the update helpers, each run against a temporary folder and the real logger. They
 * cover text and time formatting, naming temporary folders and clearing the updates folder. The
 * removal test counts the pauses that a fake clock records. Only one test needs a fake clock and
 * only one captures log lines, so the tests share no state and may run in any order.
 */
#include "Core/service-engine/update/update_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;

TEST(UpdateUtilsTest, TextHelpers) {
  EXPECT_EQ(AttachDetail("Restarting services", ""), "Restarting services");
  EXPECT_EQ(AttachDetail("Restarting services", "Service"), "Restarting services (Service)");
  // The argument counts 100-nanosecond units since 1970, so 17096224890450000 is 1709622489.045
  // seconds.
  EXPECT_EQ(FormatUtcTimestamp(0), "1970-01-01T00:00:00Z");
  // 2024-03-05 07:08:09.045 UTC: the milliseconds are not printed.
  EXPECT_EQ(FormatUtcTimestamp(17096224890450000), "2024-03-05T07:08:09Z");
  // Only ASCII letters are lowered; bytes above 0x7F pass through unchanged.
  EXPECT_EQ(ToLower("HTTPS://Ex\xC3\x84mple"), "https://ex\xC3\x84mple");
  EXPECT_TRUE(StartsWithIgnoreCase("HTTPS://host/", "https://"));
  EXPECT_FALSE(StartsWithIgnoreCase("http", "http://"));
  EXPECT_TRUE(StartsWithIgnoreCase("anything", ""));
  // A null prefix is refused rather than treated like the empty prefix above.
  EXPECT_FALSE(StartsWithIgnoreCase("anything", nullptr));
  EXPECT_EQ(ComponentDisplayName(kestrune::update::UPDATER), "Updater");
  EXPECT_EQ(ComponentDisplayName(kestrune::update::DESKTOP), "Desktop");
  EXPECT_EQ(ComponentDisplayName(kestrune::update::COMPONENT_NAME_UNSPECIFIED), "UNKNOWN");
  // A value outside the enum falls back to the same name as the unspecified member.
  EXPECT_EQ(ComponentDisplayName(static_cast<kestrune::update::ComponentName>(42)), "UNKNOWN");
  EXPECT_EQ(InstallRootOf("/opt/kestrune/bin"), fs::path("/opt/kestrune"));
  // The root is its own parent, so the install root never climbs above it.
  EXPECT_EQ(InstallRootOf("/"), fs::path("/"));
  // A string_view with an explicit length is needed because a plain literal would stop at the
  // leading NUL; each byte becomes two lowercase, zero-padded digits.
  EXPECT_EQ(BytesToHex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(BytesToHex(""), "");
}

TEST(UpdateUtilsTest, UniqueFoldersAreNewAndNamedBySixteenHexDigits) {
  kestrune::testing::TempDir temp;
  const fs::path base = temp / "missing" / "base";
  // The base and its missing parent are created on demand.
  const fs::path first = MakeUniqueTempDirectory(base);
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex("[0-9a-f]{16}")));
  EXPECT_NE(MakeUniqueTempDirectory(base), first);

  // A taken name is skipped; 64 taken names in a row give up.
  std::uint64_t next = 1;
  fs::create_directories(base / "0000000000000001");
  // The generator yields 1, which is taken, then 2, which is used.
  EXPECT_EQ(MakeUniqueTempDirectory(base, [&] { return next++; }).filename(),
            "0000000000000002");
  try {
    // A generator stuck on a taken name exhausts every attempt and throws.
    MakeUniqueTempDirectory(base, [] { return std::uint64_t{1}; });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to allocate unique temporary directory");
  }
}

TEST(UpdateUtilsTest, RemoveUpdateSubfoldersLeavesLinksAndCountsWhatWent) {
  kestrune::testing::TempDir temp;
  kestrune::testing::CaptureLogSink sink;
  Logger::Instance().AttachSink(&sink);
  const fs::path updates = temp / "updates";
  kestrune::testing::WriteFile(updates / "cache" / "manifest.pb", "m");
  fs::create_directories(updates / "0123456789abcdef" / "ui");
  kestrune::testing::WriteFile(updates / "loose.bin", "x");
  kestrune::testing::WriteFile(temp / "outside" / "keep.txt", "k");
  fs::create_directory_symlink(temp / "outside", updates / "link");

  // The symlinked folder is neither removed nor followed, so the file behind it survives and the
  // link alone remains.
  RemoveUpdateSubfolders(updates);
  // A missing folder is not an error and writes no count line, since exactly one line is expected
  // below.
  RemoveUpdateSubfolders(temp / "absent");
  Logger::Instance().DetachSink(&sink);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(updates)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"link"});
  EXPECT_TRUE(fs::exists(temp / "outside" / "keep.txt"));
  std::vector<std::string> lines;
  for (const auto& entry : sink.Entries()) {
    if (entry.text.starts_with("RemoveUpdateSubfolders(")) lines.push_back(entry.text);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"RemoveUpdateSubfolders('" + updates.string() +
                                            "'): removed_dirs=3"});
}

TEST(UpdateUtilsTest, RemoveDirectoryTreeRestoresRightsOfReadOnlyFolders) {
  // Root can unlink inside a folder without write rights, so the first attempt would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder rights";
  kestrune::testing::TempDir temp;
  kestrune::testing::FakeClock clock;
  // With auto-advance on, each wait returns at once and is still recorded.
  clock.SetAutoAdvance(true);
  const fs::path tree = temp / "staged";
  kestrune::testing::WriteFile(tree / "locked" / "file.txt", "x");
  fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(RemoveDirectoryTree(tree, clock));
  EXPECT_FALSE(fs::exists(tree));
  // The first attempt failed on the locked folder; one 100-ms pause later
  // the second removed everything.
  const auto waits = clock.Waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].requested, std::chrono::milliseconds(100));
  // A tree that is already absent counts as removed.
  EXPECT_TRUE(RemoveDirectoryTree(temp / "never-there", clock));
}

}  // namespace
}  // namespace Kestrune
