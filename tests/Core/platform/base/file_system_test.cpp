#include "Core/platform/base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "Core/platform/files/host_root.h"
#include "Core/platform/base/process.h"
#include "tests/support/fake_environment.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;

TEST(FileSystemTest, HostRootMapsOntoFixtureTree) {
  const HostRoot host(FixturePath("host/minimal"));
  EXPECT_EQ(host.Path("/proc/loadavg"), FixturePath("host/minimal") / "proc/loadavg");
  auto text = ReadTextFile(host.Path("/proc/loadavg"), 4096);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(std::count(text->begin(), text->end(), ' '), 4);

  EXPECT_EQ(HostRoot().Path("/proc/stat"), fs::path("/proc/stat"));
  FakeEnvironment env{{"KESTRUNE_HOST_ROOT", "/fixtures/a"}};
  EXPECT_EQ(HostRoot::FromEnvironment(env).Path("/sys/class"), fs::path("/fixtures/a/sys/class"));
  EXPECT_EQ(HostRoot::FromEnvironment(FakeEnvironment{}).Root(), fs::path("/"));
}

TEST(FileSystemTest, ReadsZeroSizeProcFileInFull) {
  // /proc files report a size of 0; the reader must not trust it.
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  auto status = ReadTextFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_NE(status->find("VmPeak:"), std::string::npos);  // well past the start
}

TEST(FileSystemTest, ReadTextFileCapsAndFailures) {
  TempDir tmp;
  kestrune::testing::WriteFile(tmp / "f.txt", "0123456789");
  EXPECT_EQ(ReadTextFile(tmp / "f.txt", 4), "0123");
  EXPECT_EQ(ReadTextFile(tmp / "f.txt", 100), "0123456789");
  EXPECT_FALSE(ReadTextFile(tmp / "missing.txt", 100).has_value());
  EXPECT_FALSE(ReadTextFile(tmp.path(), 100).has_value());

  // The errno form says why; success clears it.
  int error = -1;
  EXPECT_EQ(ReadTextFile(tmp / "f.txt", 100, error), "0123456789");
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(ReadTextFile(tmp.path(), 100, error).has_value());
  EXPECT_EQ(error, EISDIR);
  EXPECT_FALSE(ReadTextFile(tmp / "missing.txt", 100, error).has_value());
  EXPECT_EQ(error, ENOENT);

  // A FIFO would block the open for good and a device would read to the
  // cap: both, and a link to a device, are refused at once.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero-link");
  for (const fs::path& path : {tmp / "fifo", fs::path("/dev/zero"), tmp / "zero-link"}) {
    EXPECT_FALSE(ReadTextFile(path, 1 << 20).has_value()) << path;
    EXPECT_FALSE(ReadTextFile(path, 1 << 20, error).has_value()) << path;
    EXPECT_EQ(error, EINVAL) << path;
  }
}

TEST(FileSystemTest, ReadTextFileUntilStopsAfterTheMarker) {
  TempDir tmp;
  // Blocks larger than one read chunk: the result ends within the chunk
  // that holds the first marker, so the later blocks are never read.
  const std::string block(5000, 'a');
  kestrune::testing::WriteFile(tmp / "f.txt", block + "\n\n" + block + "\n\n" + block + "\n\n" + block);
  const auto first = ReadTextFileUntil(tmp / "f.txt", 1 << 20, "\n\n");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->substr(0, block.size() + 2), block + "\n\n");
  EXPECT_LT(first->size(), 2 * block.size());
  // A marker split across two chunks is still found.
  const std::string split(4095, 'b');
  kestrune::testing::WriteFile(tmp / "split.txt", split + "\n\n" + std::string(9000, 'c'));
  EXPECT_EQ(ReadTextFileUntil(tmp / "split.txt", 1 << 20, "\n\n")->size(), 8192u);
  // No marker: to the cap or the end; a missing file: nothing.
  EXPECT_EQ(ReadTextFileUntil(tmp / "split.txt", 10, "\n\n"), std::string(10, 'b'));
  EXPECT_EQ(ReadTextFileUntil(tmp / "f.txt", 1 << 20, "zz")->size(), 4 * block.size() + 6);
  EXPECT_FALSE(ReadTextFileUntil(tmp / "missing", 100, "\n\n").has_value());
}

TEST(FileSystemTest, ReadSingleRecordFileReadsWholeFilesAndKernelRecords) {
  TempDir tmp;
  // A file gives full chunks until its end: only a short read ends it, so
  // files of a chunk and more are read whole, as ReadTextFile reads them.
  const struct {
    std::size_t size;
    std::size_t cap;
    std::size_t read;
  } cases[] = {
      {0, 100, 0},        {10, 100, 10},       {10, 4, 4},
      {4096, 8192, 4096}, {4097, 8192, 4097},  {10000, 1 << 20, 10000},
      {10000, 8192, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, cap " << c.cap);
    std::string text(c.size, 'x');
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);
    kestrune::testing::WriteFile(tmp / "f", text);
    const auto read = ReadSingleRecordFile(tmp / "f", c.cap);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text.substr(0, c.read));
    EXPECT_EQ(*read, ReadTextFile(tmp / "f", c.cap));
  }
  // A kernel record arrives whole: the same lines as a read to the end.
  const auto status = ReadSingleRecordFile("/proc/self/status", 1 << 16);
  const auto to_end = ReadTextFile("/proc/self/status", 1 << 16);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(to_end.has_value());
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_EQ(std::count(status->begin(), status->end(), '\n'),
            std::count(to_end->begin(), to_end->end(), '\n'));
  // What ReadTextFile refuses, it refuses.
  EXPECT_FALSE(ReadSingleRecordFile(tmp / "missing", 100).has_value());
  EXPECT_FALSE(ReadSingleRecordFile(tmp.path(), 100).has_value());
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadSingleRecordFile(tmp / "fifo", 100).has_value());
}

TEST(FileSystemTest, MoveFileReplacingReplacesAndReportsFailure) {
  TempDir tmp;
  kestrune::testing::WriteFile(tmp / "a", "new");
  kestrune::testing::WriteFile(tmp / "b", "old");
  std::error_code ec;
  EXPECT_TRUE(MoveFileReplacing(tmp / "a", tmp / "b", ec));
  EXPECT_EQ(kestrune::testing::ReadFile(tmp / "b"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a"));

  // A folder in the way defeats both the rename and the copy; the source stays.
  fs::create_directories(tmp / "dir" / "inner");
  EXPECT_FALSE(MoveFileReplacing(tmp / "b", tmp / "dir", ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(kestrune::testing::ReadFile(tmp / "b"), "new");
}

TEST(FileSystemTest, ProcessIdentity) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "kestrune_platform_tests");
  EXPECT_TRUE(fs::equivalent(*exe, kestrune::testing::BinaryDir() / "bin" /
                                       "kestrune_platform_tests"));
  EXPECT_GT(CurrentProcessId(), 0);
  EXPECT_EQ(SystemErrorText(EISDIR), "Is a directory");
}

// The clean-up of left-over temporary files in a folder a user may have
// made: only matching regular files and links go, never a folder, never a
// link's target, and nothing at all through a linked or foreign folder.
TEST(FileSystemTest, RemoveMatchingFilesTakesOnlyMatchingFilesAndLinks) {
  const TempDir volume{"kestrune-cleanup"};
  const fs::path folder = volume.path() / "Kestrune";
  const fs::path keep = volume.path() / "keep.txt";
  const auto populate = [&] {
    fs::create_directories(folder / "Kestrune_bench_dir.tmp");
    kestrune::testing::WriteFile(folder / "Kestrune_bench_1.tmp", "x");
    kestrune::testing::WriteFile(folder / "other.tmp", "x");
    kestrune::testing::WriteFile(keep, "target");
    fs::create_symlink(keep, folder / "Kestrune_bench_link.tmp");
  };
  populate();
  EXPECT_EQ(RemoveMatchingFiles(folder, "Kestrune_bench_*.tmp", ::geteuid()), 2);
  EXPECT_FALSE(fs::exists(folder / "Kestrune_bench_1.tmp"));
  EXPECT_FALSE(fs::is_symlink(folder / "Kestrune_bench_link.tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "Kestrune_bench_dir.tmp"));
  EXPECT_TRUE(fs::exists(folder / "other.tmp"));
  EXPECT_EQ(kestrune::testing::ReadFile(keep), "target");

  // The folder itself a link to one full of matching files: nothing goes.
  const fs::path elsewhere = volume.path() / "elsewhere";
  fs::create_directories(elsewhere);
  kestrune::testing::WriteFile(elsewhere / "Kestrune_bench_2.tmp", "x");
  const fs::path linked = volume.path() / "Linked";
  fs::create_symlink(elsewhere, linked);
  EXPECT_EQ(RemoveMatchingFiles(linked, "Kestrune_bench_*.tmp", ::geteuid()), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "Kestrune_bench_2.tmp"));
  EXPECT_EQ(RemoveMatchingFiles(volume.path() / "missing", "Kestrune_bench_*.tmp", ::geteuid()), 0);

  // A folder owned by someone other than root or the service is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  ASSERT_EQ(::chown(elsewhere.c_str(), 4242, 4242), 0);
  EXPECT_EQ(RemoveMatchingFiles(elsewhere, "Kestrune_bench_*.tmp", 1000), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "Kestrune_bench_2.tmp"));
  EXPECT_EQ(RemoveMatchingFiles(elsewhere, "Kestrune_bench_*.tmp", 4242), 1);
}

}  // namespace
}  // namespace kestrune::platform

namespace kestrune::platform {
namespace {

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileAtomicallyTest, RemovesOnlyTheTargetsTemporaryFilesOfDeadWriters) {
  testing::TempDir folder;
  const std::string dead = std::to_string(testing::ReapedChildPid());
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"data.bin." + dead + ".0.tmp", false},
      {"data.bin." + dead + ".17.tmp", false},
      {"data.bin." + own + ".5.tmp", true},  // a live writer's file
      {"other.bin." + dead + ".0.tmp", true},
      {"data.bin.tmp", true},
      {"data.bin." + dead + ".x.tmp", true},
      {"data.bin." + dead + ".0.tmp.old", true},
      {"data.bin.0000000000000000001.0.tmp", true},  // 19 digits: not a pid we wrote
  };
  for (const Case& c : cases) testing::WriteFile(folder / c.name, "left over");
  const auto target = folder / "data.bin";
  testing::WriteFile(target, "old");

  ASSERT_EQ(ReplaceFileAtomically(target, "new", 0600), 0);

  EXPECT_EQ(testing::ReadFile(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(folder / c.name), c.stays) << c.name;
  }
  std::vector<std::string> expected = {"data.bin"};
  for (const Case& c : cases) {
    if (c.stays) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries(folder.path()), expected);
}

TEST(ReplaceFileAtomicallyTest, AFolderAtTheTargetFailsAndLeavesNoTemporaryFile) {
  testing::TempDir folder;
  const auto target = folder / "data.bin";
  std::filesystem::create_directory(target);
  testing::WriteFile(target / "inside", "kept");

  const int error = ReplaceFileAtomically(target, "new", 0600);

  EXPECT_NE(error, 0);
  EXPECT_EQ(testing::ReadFile(target / "inside"), "kept");
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"data.bin"});
}

}  // namespace
}  // namespace kestrune::platform
