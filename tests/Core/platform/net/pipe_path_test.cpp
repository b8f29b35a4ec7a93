/*
 * Tests how a Windows-style pipe name maps to a Unix socket path under a "pipes" folder, and the
 * checks on that folder. PipeSocketPath takes either the base folder directly or an environment
 * whose ProgramData is the parent of a Kestrune folder; it returns either a path or a non-empty
 * error. EnsurePipesFolder creates missing levels at mode 0700 and refuses an existing folder with
 * another mode, or a symlink, without changing it. CheckPipesFolder also refuses non-directories
 * and folders owned by another uid, naming the reason in the error.
 */
#include "Core/platform/net/pipe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::TempDir;

// lstat reports a symlink's own mode instead of its target's. The 07777 mask keeps the permission,
// setuid, setgid and sticky bits and drops the file-type bits.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The explicit base argument is the Kestrune folder itself, while the environment form appends
// "/Kestrune" to ProgramData.
TEST(PipePathTest, MapsPipeNameIntoThePipesFolder) {
  const auto result = PipeSocketPath("\\\\.\\pipe\\KestruneLHMService", fs::path("/d/Kestrune"));
  ASSERT_TRUE(result.path.has_value()) << result.error;
  EXPECT_EQ(*result.path, fs::path("/d/Kestrune/pipes/KestruneLHMService"));
  EXPECT_TRUE(result.error.empty());

  FakeEnvironment env{{"ProgramData", "/short"}};
  EXPECT_EQ(PipeSocketPath("\\\\.\\pipe\\KestruneLHMService", env).path,
            fs::path("/short/Kestrune/pipes/KestruneLHMService"));
}

TEST(PipePathTest, RefusesBadNamesAndPathsLongerThanASocketAddress) {
  for (const char* bad : {"KestruneLHMService", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b",
                          "\\\\.\\PIPE\\x"}) {
    const auto result = PipeSocketPath(bad, fs::path("/d"));
    EXPECT_FALSE(result.path.has_value()) << bad;
    EXPECT_FALSE(result.error.empty()) << bad;
  }
  // "/" + 80 + "/pipes/" + 20 = 108 bytes: one too many.
  const fs::path deep = "/" + std::string(80, 'a');
  const auto too_long = PipeSocketPath("\\\\.\\pipe\\" + std::string(20, 'n'), deep);
  EXPECT_FALSE(too_long.path.has_value());
  EXPECT_NE(too_long.error.find("108 bytes"), std::string::npos) << too_long.error;
  // 107 bytes leave room for the terminating NUL in Linux's 108-byte sun_path, so a name one byte
  // shorter is accepted.
  EXPECT_TRUE(PipeSocketPath("\\\\.\\pipe\\" + std::string(19, 'n'), deep).path.has_value());
}

TEST(PipePathTest, CreatesPrivateFolderWithMissingParents) {
  TempDir root("pipes");
  const fs::path folder = root / "Kestrune/pipes";
  std::string error;
  ASSERT_TRUE(EnsurePipesFolder(folder, error)) << error;
  // Both levels created by the call get mode 0700, not just the last one.
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(root / "Kestrune"), 0700u);
  // A second call accepts what the first made.
  EXPECT_TRUE(EnsurePipesFolder(folder, error)) << error;
}

TEST(PipePathTest, RefusesUnsafeFoldersWithAReason) {
  TempDir root("pipes");
  std::string error;

  fs::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0750);
  EXPECT_FALSE(EnsurePipesFolder(root / "open", error));
  EXPECT_NE(error.find("mode 0750"), std::string::npos) << error;
  EXPECT_EQ(ModeOf(root / "open"), 0750u);  // refused, not repaired

  fs::create_directory(root / "real");
  ::chmod((root / "real").c_str(), 0700);
  // The link points at a 0700 directory, so the link itself is the only reason for the refusal.
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_FALSE(EnsurePipesFolder(root / "link", error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

  testing::WriteFile(root / "file", "x");
  EXPECT_FALSE(CheckPipesFolder(root / "file", error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;

  fs::create_directory(root / "foreign");
  ::chmod((root / "foreign").c_str(), 0700);
  // Giving a directory to another uid needs root, so the ownership case runs only when the test
  // runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(CheckPipesFolder(root / "foreign", error));
    EXPECT_NE(error.find("owned by uid 65534"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kestrune::platform
