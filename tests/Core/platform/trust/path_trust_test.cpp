/*
 * Exercises IsTrustedFile and IsPrivateFolder on real files made in a TempDir. Each test sets
 * permission bits with std::filesystem, calls a predicate with an expected owner uid, and reads
 * the reason string it fills on refusal to see which path and which rule failed. IsTrustedFile
 * looks at the file and at the folders above it, so a loose folder refuses a tight file.
 * IsPrivateFolder looks at one real directory only.
 */
#include "Core/platform/trust/path_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Temp folders live under /tmp, a root-owned sticky folder, which the
// check accepts as an ancestor.
TEST(PathTrustTest, FileAndEveryFolderMustBeOwnedAndNotWritableByOthers) {
  TempDir dir("kestrune-trust");
  // The expected owner is the test's own effective uid, which owns everything the test creates.
  const uid_t euid = ::geteuid();
  const fs::path folder = dir / "bin";
  const fs::path file = folder / "program";
  WriteFile(file, "x");
  // With 0755 and 0644 only the owner can write, which is the baseline that must pass.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(file, fs::perms(0644));

  std::string reason;
  EXPECT_TRUE(IsTrustedFile(file, euid, reason)) << reason;

  // 0664 adds group write alone, and that is enough to refuse the file.
  fs::permissions(file, fs::perms(0664));
  EXPECT_FALSE(IsTrustedFile(file, euid, reason));
  EXPECT_NE(reason.find("writable by group or others"), std::string::npos) << reason;
  // This puts the file back in a passing state, so the next refusal can come from the folder
  // alone.
  fs::permissions(file, fs::perms(0755));

  // Others may now write to the folder, so the reason must name the folder rather than the file,
  // which shows the walk up the ancestors.
  fs::permissions(folder, fs::perms(0757));
  EXPECT_FALSE(IsTrustedFile(file, euid, reason));
  EXPECT_NE(reason.find(folder.string()), std::string::npos) << reason;
  // A sticky folder passes as an ancestor only when root owns it.
  fs::permissions(folder, fs::perms(01777));
  // 01777 sets the sticky bit on a world-writable folder owned by the test's user, so the file
  // passes only when that user is root.
  EXPECT_EQ(IsTrustedFile(file, euid, reason), euid == 0) << reason;
  fs::permissions(folder, fs::perms(0755));

  // A path that does not exist is refused.
  EXPECT_FALSE(IsTrustedFile(dir / "missing", euid, reason));
}

TEST(PathTrustTest, FilesOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir("kestrune-trust");
  const fs::path file = dir / "program";
  WriteFile(file, "x");
  fs::permissions(file, fs::perms(0755));
  std::string reason;
  EXPECT_TRUE(IsTrustedFile(file, 0, reason)) << reason;
  // Once the file belongs to another uid, the same expected owner is refused and the reason names
  // the new owner.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(IsTrustedFile(file, 0, reason));
  EXPECT_NE(reason.find("owned by uid 65534"), std::string::npos) << reason;
  EXPECT_TRUE(IsTrustedFile(file, 65534, reason)) << "the service's own user may own it";
}

TEST(PathTrustTest, LinksMustLeadToATrustedFile) {
  TempDir dir("kestrune-trust");
  const uid_t euid = ::geteuid();
  const fs::path open_folder = dir / "open";
  WriteFile(open_folder / "program", "x");
  fs::permissions(open_folder, fs::perms(0777));
  fs::create_symlink(open_folder / "program", dir / "link");
  std::string reason;
  EXPECT_FALSE(IsTrustedFile(dir / "link", euid, reason));
  EXPECT_NE(reason.find("open"), std::string::npos) << reason;
}

TEST(PathTrustTest, PrivateFolderIsARealOwnedFolderNobodyElseCanWrite) {
  TempDir dir("kestrune-trust");
  const uid_t euid = ::geteuid();
  const fs::path folder = dir / "cache";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  std::string reason;
  EXPECT_TRUE(IsPrivateFolder(folder, euid, reason)) << reason;
  fs::permissions(folder, fs::perms(0755));
  EXPECT_TRUE(IsPrivateFolder(folder, euid, reason)) << "readable by others is fine";
  fs::permissions(folder, fs::perms(0770));
  EXPECT_FALSE(IsPrivateFolder(folder, euid, reason));
  fs::permissions(folder, fs::perms(0700));
  EXPECT_FALSE(IsPrivateFolder(folder, euid + 1, reason)) << "even root-owned is not ours";

  fs::create_directory_symlink(folder, dir / "link");
  // A link to the passing folder is still refused, so the check judges the link itself.
  EXPECT_FALSE(IsPrivateFolder(dir / "link", euid, reason));
  EXPECT_NE(reason.find("not a real directory"), std::string::npos) << reason;
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(IsPrivateFolder(dir / "file", euid, reason));
}

}  // namespace
}  // namespace kestrune::platform
