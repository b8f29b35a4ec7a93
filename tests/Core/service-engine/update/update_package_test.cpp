// Package digests and unpacking into a work folder, over temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Core/platform/trust/sha256.h"
#include "Core/service-engine/update/update_manager.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;
using kestrune::testing::ZipBuilder;

// SHA-256 of "abc".
constexpr const char* kAbcDigestHex =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Two hex digits per byte; a lone trailing digit is ignored because the loop needs both, so "ba7"
// gives the single byte 0xBA.
std::string HexToBytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Every path below `root`, relative to it, sorted; files as "name=content".
std::vector<std::string> TreeOf(const fs::path& root) {
  std::vector<std::string> entries;
  // Folders are listed too, without "=", so an empty folder still shows.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string item = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file()) item += "=" + ReadFile(entry.path());
    entries.push_back(item);
  }
  // Sorted so the result does not depend on directory iteration order.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Packages are written under temp/cache; staging_ lies under temp/work and is not made beforehand,
// so ExtractPackage has to create it.
class UpdatePackageTest : public ::testing::Test {
 protected:
  fs::path Package(const std::string& name, const std::string& content) {
    const fs::path path = rig_.temp / "cache" / name;
    WriteFile(path, content);
    return path;
  }

  kestrune::testing::UpdateTestRig rig_;
  UpdateManager manager_{rig_.Services()};
  kestrune::testing::UpdateLogCapture log_;
  fs::path staging_ = rig_.temp / "work" / "stage";
};

// One digest row: digest holds raw bytes as a manifest would, and lines lists the expected log
// output as "LEVEL text".
struct DigestCase {
  const char* name;
  std::string id;
  std::string digest;  // the manifest's bytes
  bool package_present;
  std::string content;
  bool accepted;
  std::vector<std::string> lines;

  friend void PrintTo(const DigestCase& row, std::ostream* out) { *out << row.name; }
};

class UpdateDigestTable : public UpdatePackageTest,
                          public ::testing::WithParamInterface<DigestCase> {};

TEST_P(UpdateDigestTable, AcceptsOnlyAMatchingThirtyTwoByteDigest) {
  const DigestCase& row = GetParam();
  kestrune::update::Component component;
  component.set_id(row.id);
  component.set_name(kestrune::update::UI);
  component.set_sha256(row.digest);
  const fs::path package = rig_.temp / "cache" / "ui.zip";
  if (row.package_present) WriteFile(package, row.content);

  // The captured lines are compared exactly, so any extra log line fails the row.
  EXPECT_EQ(manager_.ValidateSha256(component, package), row.accepted);
  EXPECT_EQ(log_.Lines(), row.lines);
}

// Only a 32-byte digest is compared with the file; a mismatch or missing package is refused
// without a log line, while a wrong length, including 64 hex characters, logs a warning naming the
// id, or the label UI when the id is empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateDigestTable,
    ::testing::Values(
        DigestCase{"Match", "ui-1", HexToBytes(kAbcDigestHex), true, "abc", true, {}},
        DigestCase{"OneByteChanged", "ui-1", HexToBytes(kAbcDigestHex), true, "abd", false, {}},
        DigestCase{"PackageMissing", "ui-1", HexToBytes(kAbcDigestHex), false, "", false, {}},
        // Without a digest the package is refused, even when it is present.
        DigestCase{"EmptyDigest",
                   "ui-1",
                   "",
                   true,
                   "abc",
                   false,
                   {"WARN Component ui-1 has invalid SHA256 length"}},
        DigestCase{"DigestAsHexText",
                   "ui-1",
                   kAbcDigestHex,
                   true,
                   "abc",
                   false,
                   {"WARN Component ui-1 has invalid SHA256 length"}},
        DigestCase{"NoIdNamesTheComponent",
                   "",
                   "",
                   false,
                   "",
                   false,
                   {"WARN Component UI has invalid SHA256 length"}}));

TEST_F(UpdatePackageTest, DigestCoversTheWholeFile) {
  // Many read blocks long, so that a change in the last byte is seen.
  std::string content(100000, 'k');
  kestrune::update::Component component;
  component.set_id("big");
  component.set_sha256(HexToBytes(kestrune::platform::Sha256(std::span(
      reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))));
  EXPECT_TRUE(manager_.ValidateSha256(component, Package("big.bin", content)));
  content.back() = 'l';
  EXPECT_FALSE(manager_.ValidateSha256(component, Package("big.bin", content)));
  // A folder at the package's name is no package.
  EXPECT_FALSE(manager_.ValidateSha256(component, rig_.temp / "cache"));
}

TEST_F(UpdatePackageTest, ZipOfAnyLetterCaseIsUnpacked) {
  // The name is upper case; the extension is still taken as a zip.
  const fs::path package =
      Package("UPDATE.ZIP", ZipBuilder()
                                .File("index.html", "<new>")
                                .Folder("assets")
                                .File("assets/app.js", "js", 04755)
                                .Build());
  ASSERT_TRUE(manager_.ExtractPackage(package, staging_));
  EXPECT_EQ(TreeOf(staging_),
            (std::vector<std::string>{"assets", "assets/app.js=js", "index.html=<new>"}));
  // Set-id bits never land; a program stays runnable.
  EXPECT_EQ(fs::status(staging_ / "assets" / "app.js").permissions(), fs::perms(0755));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(UpdatePackageTest, OtherFilesAreCopiedWhole) {
  // A tar archive is no zip: it lands as one file beside what is there.
  WriteFile(staging_ / "other.txt", "kept");
  WriteFile(staging_ / "ui.tar.gz", "old");
  const std::string tar = ZipBuilder().File("index.html", "<new>").BuildTarGz();
  // The tar lands as a file named after the package, replacing the old file of that name, while
  // other.txt stays.
  ASSERT_TRUE(manager_.ExtractPackage(Package("ui.tar.gz", tar), staging_));
  EXPECT_EQ(TreeOf(staging_), (std::vector<std::string>{"other.txt=kept", "ui.tar.gz=" + tar}));
}

TEST_F(UpdatePackageTest, FolderPackageRefillsTheDestination) {
  // A folder as the package: its tree replaces the destination's, so stale.html goes and
  // index.html is overwritten.
  const fs::path package = rig_.temp / "cache" / "ui";
  WriteFile(package / "index.html", "<new>");
  WriteFile(package / "css" / "site.css", "css");
  WriteFile(staging_ / "stale.html", "old");
  WriteFile(staging_ / "index.html", "<old>");
  ASSERT_TRUE(manager_.ExtractPackage(package, staging_));
  EXPECT_EQ(TreeOf(staging_),
            (std::vector<std::string>{"css", "css/site.css=css", "index.html=<new>"}));
}

TEST_F(UpdatePackageTest, FailureToWriteTheDestinationIsLogged) {
  // A file stands where the work folder should be, so the staging folder cannot be created.
  WriteFile(rig_.temp / "work", "a file where the folder should be");
  EXPECT_FALSE(manager_.ExtractPackage(Package("tool.bin", "x"), staging_));
  EXPECT_FALSE(manager_.ExtractPackage(Package("ui.zip", ZipBuilder().File("a", "b").Build()),
                                       staging_));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Each failure logs one ERROR line, and neither names the archive tools that the line for a
  // failed archive expansion mentions.
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("ERROR ExtractPackage failed: ")) << line;
    EXPECT_EQ(line.find("using PowerShell or tar"), std::string::npos) << line;
  }
}

// The ZipBuilder is kept unbuilt in the row and built when the test runs.
struct HostileCase {
  const char* name;
  ZipBuilder zip;

  friend void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }
};

class UpdateHostileZipTable : public UpdatePackageTest,
                              public ::testing::WithParamInterface<HostileCase> {};

TEST_P(UpdateHostileZipTable, IsRefusedWithBothLinesAndNothingOutside) {
  const fs::path package = Package("ui.zip", GetParam().zip.Build());
  EXPECT_FALSE(manager_.ExtractPackage(package, staging_));

  const auto lines = log_.Lines();
  // Two lines: the archive's own reason, then the overall expansion failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("ERROR Archive extraction failed for '" + package.string() +
                                   "': "))
      << lines[0];
  // The reason after the prefix must not be empty.
  EXPECT_GT(lines[0].size(), ("ERROR Archive extraction failed for '" + package.string() + "': ")
                                 .size());
  EXPECT_EQ(lines[1], "ERROR ExtractPackage failed: could not expand '" + package.string() +
                          "' using PowerShell or tar");
  // Nothing beside the staging folder: the work folder holds only it.
  std::vector<std::string> work;
  // Entries one step up from staging would land in the work folder; only stage may be there.
  for (const auto& entry : fs::directory_iterator(rig_.temp / "work")) {
    work.push_back(entry.path().filename());
  }
  EXPECT_EQ(work, std::vector<std::string>{"stage"});
  EXPECT_FALSE(fs::exists(rig_.temp / "x"));
}

// Each row tries to write outside staging or to make something other than a file or folder: parent
// steps, a link that is then written through, an absolute name, and a character device.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateHostileZipTable,
    ::testing::Values(HostileCase{"ParentStep", ZipBuilder().File("ok.txt", "a").File("../x", "b")},
                      HostileCase{"NestedParentSteps", ZipBuilder().File("a/../../x", "b")},
                      HostileCase{"LinkThenWriteThroughIt",
                                  ZipBuilder().Symlink("out", "..").File("out/x", "b")},
                      HostileCase{"AbsoluteName", ZipBuilder().File("/abs/x", "b")},
                      HostileCase{"Device", ZipBuilder().Special("null", S_IFCHR | 0666)}));

}  // namespace
}  // namespace Kestrune
