/*
 * Checks where program data goes and how its folders are created. ProgramDataFolder reads
 * variables from a FakeEnvironment and elevation from a FakeElevationProbe. ProductFolder is that
 * result with Kestrune appended, or nothing when there is no result. CreateFolders builds a path
 * and sets the mode of each new level by whether it lies under the given product folder; the tests
 * read the modes back through stat.
 */
#include "Core/platform/files/data_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeElevationProbe;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::TempDir;

// Keeps the permission bits together with setuid, setgid and sticky. On a failed stat it reports
// the path and returns 0 from the zeroed struct.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataFoldersTest, ProgramDataFolderTable) {
  const fs::path cwd = fs::current_path();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool root;
    std::optional<fs::path> expected;
  } cases[] = {
      {"set", {{"ProgramData", "/srv/data"}}, false, fs::path("/srv/data")},
      {"set_as_root", {{"ProgramData", "/srv/data"}}, true, fs::path("/srv/data")},
      {"relative", {{"ProgramData", "rel/data"}}, false, cwd / "rel/data"},
      {"empty_as_root", {{"ProgramData", ""}}, true, fs::path("/var/lib")},
      {"unset_as_root", {{"HOME", "/home/u"}}, true, fs::path("/var/lib")},
      {"xdg", {{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}, false, fs::path("/x/share")},
      {"xdg_relative", {{"XDG_DATA_HOME", "x/share"}, {"HOME", "/home/u"}}, false,
       fs::path("/home/u/.local/share")},
      {"home", {{"HOME", "/home/u"}}, false, fs::path("/home/u/.local/share")},
      {"nothing", {}, false, std::nullopt},
      {"empty_home", {{"HOME", ""}}, false, std::nullopt},
  };
  // The table gives the order of choice. ProgramData wins when set, made absolute against the
  // working directory, elevated or not. As root, an empty or unset ProgramData gives /var/lib.
  // Otherwise an absolute XDG_DATA_HOME is used, then HOME plus .local/share. A relative
  // XDG_DATA_HOME counts as unset, and an empty HOME gives nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    FakeElevationProbe probe(c.root);
    EXPECT_EQ(ProgramDataFolder(env, probe), c.expected);
    auto product = ProductFolder(env, probe);
    if (c.expected) {
      EXPECT_EQ(product, *c.expected / "Kestrune");
    } else {
      EXPECT_FALSE(product.has_value());
    }
  }
}

TEST(DataFoldersTest, CreateFoldersSetsModesRegardlessOfUmask) {
  TempDir tmp;
  const fs::path product = tmp / "Kestrune";
  const mode_t old_umask = ::umask(0077);  // would narrow "ui" without chmod
  std::error_code ec;
  // The product folder does not exist yet, so this first call creates it along with log and
  // archived.
  EXPECT_TRUE(CreateFolders(product / "log" / "archived", product, ec)) << ec.message();
  EXPECT_TRUE(CreateFolders(product / "ui", product, ec)) << ec.message();
  ::umask(0);  // would widen private folders without chmod
  EXPECT_TRUE(CreateFolders(product / "config", product, ec)) << ec.message();
  ::umask(old_umask);

  // New levels under the product folder get 0700 and ui gets 0755, whatever the umask was when
  // each one was made.
  EXPECT_EQ(ModeOf(product), 0700u);
  EXPECT_EQ(ModeOf(product / "log"), 0700u);
  EXPECT_EQ(ModeOf(product / "log" / "archived"), 0700u);
  EXPECT_EQ(ModeOf(product / "config"), 0700u);
  EXPECT_EQ(ModeOf(product / "ui"), 0755u);
}

TEST(DataFoldersTest, ExistingFoldersKeepTheirModeAndOutsideLevelsGetDefault) {
  TempDir tmp;
  const fs::path product = tmp / "outer" / "Kestrune";
  ASSERT_TRUE(fs::create_directories(product / "database"));
  ::chmod((product / "database").c_str(), 0750);
  ::chmod(product.c_str(), 0711);
  std::error_code ec;
  // Only the new sub folder gets a mode set; database and the product folder keep 0750 and 0711.
  ASSERT_TRUE(CreateFolders(product / "database" / "sub", product, ec)) << ec.message();
  EXPECT_EQ(ModeOf(product / "database"), 0750u);
  EXPECT_EQ(ModeOf(product), 0711u);
  EXPECT_EQ(ModeOf(product / "database" / "sub"), 0700u);

  const mode_t old_umask = ::umask(022);
  // This path lies outside the product folder, so it gets the usual default: 0777 less umask 022
  // is 0755.
  ASSERT_TRUE(CreateFolders(tmp / "elsewhere" / "deep", product, ec));
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(tmp / "elsewhere" / "deep"), 0755u);
}

TEST(DataFoldersTest, CreateFoldersReportsAFileInTheWay) {
  TempDir tmp;
  kestrune::testing::WriteFile(tmp / "Kestrune" / "log", "not a folder");
  std::error_code ec;
  // The regular file at log stops creation and sets ec.
  EXPECT_FALSE(CreateFolders(tmp / "Kestrune" / "log" / "archived", tmp / "Kestrune", ec));
  EXPECT_TRUE(ec);
  // An empty target path is refused as well.
  EXPECT_FALSE(CreateFolders(fs::path(), tmp / "Kestrune", ec));
}

}  // namespace
}  // namespace kestrune::platform
