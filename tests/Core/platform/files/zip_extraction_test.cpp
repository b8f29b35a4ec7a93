#include "Core/platform/files/zip_extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using kestrune::testing::ZipBuilder;

// A staging folder with an empty sibling that hostile entries aim at.
class ZipExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(staging_);
    fs::create_directory(outside_);
  }

  bool Extract(const std::string& zip_bytes, std::string* error) {
    WriteFile(package_, zip_bytes);
    return ExtractZipConfined(package_, staging_, error);
  }

  static std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  static mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  // Nothing beside the staging folder changed.
  void ExpectNothingOutside() const {
    EXPECT_EQ(Names(tmp_.path()), (std::set<std::string>{"outside", "package.zip", "staging"}));
    EXPECT_TRUE(fs::is_empty(outside_));
  }

  TempDir tmp_;
  const fs::path staging_ = tmp_ / "staging";
  const fs::path outside_ = tmp_ / "outside";
  const fs::path package_ = tmp_ / "package.zip";
};

TEST_F(ZipExtractionTest, UnpacksTreeWithFixedModesWhateverTheArchiveOrUmaskSays) {
  struct Row {
    std::string name;  // as stored; a trailing "/" makes a folder
    unsigned stored_mode;
    std::string path;  // where it lands below the staging folder
    mode_t expected;
  };
  const std::vector<Row> rows = {
      {"bin/", 0700, "bin", S_IFDIR | 0755},
      {"bin/tool", 0700, "bin/tool", S_IFREG | 0755},
      {"bin/group-x", 0610, "bin/group-x", S_IFREG | 0755},
      {"bin/setuid", 04755, "bin/setuid", S_IFREG | 0755},
      {"setgid.txt", 02664, "setgid.txt", S_IFREG | 0644},
      {"index.html", 0600, "index.html", S_IFREG | 0644},
      {"world.txt", 0666, "world.txt", S_IFREG | 0644},
      {"sticky/", 01777, "sticky", S_IFDIR | 0755},
      {"./app/./notes//x.txt", 0644, "app/notes/x.txt", S_IFREG | 0644},
      // Folders only implied by a name get the folder mode too.
      {"deep/er/data.bin", 0644, "deep/er/data.bin", S_IFREG | 0644},
  };
  ZipBuilder zip;
  for (const Row& row : rows) {
    if (row.name.back() == '/') {
      zip.Folder(row.name, row.stored_mode);
    } else {
      zip.File(row.name, "content of " + row.path + std::string("\0\xff", 2), row.stored_mode);
    }
  }

  // A narrow umask would otherwise show in the folders the writer makes.
  const mode_t old_umask = ::umask(077);
  std::string error;
  const bool extracted = Extract(zip.Build(), &error);
  ::umask(old_umask);
  ASSERT_TRUE(extracted) << error;

  for (const Row& row : rows) {
    EXPECT_EQ(Mode(staging_ / row.path), row.expected) << row.name;
    if (S_ISREG(row.expected)) {
      EXPECT_EQ(ReadFile(staging_ / row.path), "content of " + row.path + std::string("\0\xff", 2));
    }
  }
  for (const char* implied : {"app", "app/notes", "deep", "deep/er"}) {
    EXPECT_EQ(Mode(staging_ / implied), S_IFDIR | 0755) << implied;
  }
  EXPECT_EQ(Names(staging_), (std::set<std::string>{"app", "bin", "deep", "index.html", "setgid.txt",
                                                    "sticky", "world.txt"}));
  struct stat st {};
  ASSERT_EQ(::stat((staging_ / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, ZipBuilder::kModificationTime);
  ExpectNothingOutside();
}

TEST_F(ZipExtractionTest, EmptyArchiveGivesEmptyFolder) {
  std::string error = "untouched";
  EXPECT_TRUE(Extract(ZipBuilder().Build(), &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(fs::is_empty(staging_));
  ExpectNothingOutside();
}

// Each archive begins with a harmless file and then holds one entry that
// would write outside the staging folder or plant something there. The whole
// extraction fails at that entry, before any of it is written.
TEST_F(ZipExtractionTest, HostileEntriesFailTheWholeExtractionBeforeTheyAreWritten) {
  const std::string outside = outside_.native();
  struct Row {
    std::string label;
    std::function<void(ZipBuilder&)> add;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"parent reference", [](ZipBuilder& z) { z.File("../outside/x", "x"); }, "'..'"},
      {"parent reference inside", [](ZipBuilder& z) { z.File("a/../../outside/x", "x"); }, "'..'"},
      {"parent reference folder", [](ZipBuilder& z) { z.Folder("a/b/../../../outside/"); }, "'..'"},
      {"absolute path", [&](ZipBuilder& z) { z.File(outside + "/x", "x"); }, "absolute"},
      {"link to an absolute folder, then a file through it",
       [&](ZipBuilder& z) { z.Symlink("link", outside).File("link/x", "x"); },
       "not a regular file or folder"},
      {"link to a relative folder, then a file through it",
       [](ZipBuilder& z) { z.Symlink("link", "../outside").File("link/x", "x"); },
       "not a regular file or folder"},
      {"character device", [](ZipBuilder& z) { z.Special("null", S_IFCHR | 0666); },
       "not a regular file or folder"},
      {"block device", [](ZipBuilder& z) { z.Special("disk", S_IFBLK | 0660); },
       "not a regular file or folder"},
      {"socket", [](ZipBuilder& z) { z.Special("socket", S_IFSOCK | 0777); },
       "not a regular file or folder"},
      {"name naming the folder itself", [](ZipBuilder& z) { z.Folder("./"); }, "names no file or folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(staging_);
    fs::create_directory(staging_);
    ZipBuilder zip;
    zip.File("first.txt", "harmless");
    row.add(zip);

    std::string error;
    EXPECT_FALSE(Extract(zip.Build(), &error));
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    EXPECT_EQ(Names(staging_), std::set<std::string>{"first.txt"});
    ExpectNothingOutside();
  }
}

// libarchive's zip reader takes a FIFO's mode for a regular file's, so such
// an entry lands as an empty ordinary file, never as a FIFO that would block
// whoever opens it.
TEST_F(ZipExtractionTest, FifoEntryLandsAsAnEmptyPlainFile) {
  std::string error;
  ASSERT_TRUE(Extract(ZipBuilder().Special("pipe", S_IFIFO | 0755).Build(), &error)) << error;
  EXPECT_EQ(Mode(staging_ / "pipe"), S_IFREG | 0755);
  EXPECT_EQ(ReadFile(staging_ / "pipe"), "");
  ExpectNothingOutside();
}

// Links already in the staging folder (which the caller makes fresh) are
// replaced by what the archive names there, never written through.
TEST_F(ZipExtractionTest, LinksAlreadyInTheFolderAreReplacedNotFollowed) {
  fs::create_directory_symlink(outside_, staging_ / "folder-link");
  fs::create_symlink(outside_ / "file", staging_ / "file-link");
  std::string error;
  ASSERT_TRUE(Extract(ZipBuilder().File("file-link", "f").File("folder-link/x", "x").Build(), &error))
      << error;
  EXPECT_EQ(Mode(staging_ / "file-link"), S_IFREG | 0644);
  EXPECT_EQ(Mode(staging_ / "folder-link"), S_IFDIR | 0755);
  EXPECT_EQ(ReadFile(staging_ / "folder-link/x"), "x");
  ExpectNothingOutside();
}

TEST_F(ZipExtractionTest, InputsThatAreNoReadableZipAreRefusedWithAReason) {
  ZipBuilder one_file;
  one_file.File("index.html", std::string(4096, 'u'));
  std::string stored = ZipBuilder(one_file).Stored().Build();
  const std::size_t data_at = stored.find(std::string(4096, 'u'));
  ASSERT_NE(data_at, std::string::npos);
  std::string flipped = stored;
  flipped[data_at + 2000] = 'v';
  const std::string built = one_file.Build();

  struct Row {
    std::string label;
    std::optional<std::string> bytes;  // nothing: no file at the path
    // A changed file is found out only at its end, once written, and a cut
    // archive only where it ends; the caller removes the staging folder.
    bool staging_stays_empty = true;
  };
  const std::vector<Row> rows = {
      {"gzip-compressed tar", one_file.BuildTarGz()},
      {"plain text", std::string("just some text\n")},
      {"zero bytes", std::string()},
      {"data changed after the digest", flipped, false},
      {"cut in half", built.substr(0, built.size() / 2), false},
      {"missing file", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(staging_);
    fs::create_directory(staging_);
    fs::remove(package_);
    if (row.bytes) WriteFile(package_, *row.bytes);

    std::string error;
    EXPECT_FALSE(ExtractZipConfined(package_, staging_, &error));
    EXPECT_FALSE(error.empty());
    if (row.staging_stays_empty) {
      EXPECT_TRUE(fs::is_empty(staging_));
    }
    EXPECT_TRUE(fs::is_empty(outside_));
  }
  // The unchanged archive is fine, and the error pointer may be null.
  fs::remove_all(staging_);
  fs::create_directory(staging_);
  EXPECT_TRUE(Extract(stored, nullptr));
  EXPECT_EQ(ReadFile(staging_ / "index.html"), std::string(4096, 'u'));
}

TEST_F(ZipExtractionTest, MissingDestinationIsRefused) {
  WriteFile(package_, ZipBuilder().File("a.txt", "a").Build());
  std::string error;
  EXPECT_FALSE(ExtractZipConfined(package_, tmp_ / "absent", &error));
  EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(tmp_ / "absent"));
  EXPECT_FALSE(ExtractZipConfined(package_, package_, &error));
}

}  // namespace
}  // namespace kestrune::platform
