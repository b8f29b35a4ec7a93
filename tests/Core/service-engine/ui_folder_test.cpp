// The web-UI folder operations over small trees and the data-root paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/service-engine/program_data_path.h"
#include "Core/service-engine/ui_folder.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::service::CopyUiTree;
using kestrune::service::NormalizeUiAssets;
using kestrune::service::ProgramDataPath;
using kestrune::service::ResolveUiFolderCopy;
using kestrune::service::ValidateUiFolder;
using kestrune::testing::CaptureLogSink;
using kestrune::testing::FakeElevationProbe;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::ReadFile;
using kestrune::testing::SourceDir;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

// Captures the process logger's lines for one test.
class UiFolderTest : public ::testing::Test {
 protected:
  // The sink is attached for the fixture's lifetime and detached in the destructor, before log_ is
  // destroyed, so each test sees only its own lines.
  UiFolderTest() { Logger::Instance().AttachSink(&log_); }
  ~UiFolderTest() override { Logger::Instance().DetachSink(&log_); }

  // Keeps only service_main lines of one level, in the order they were logged.
  std::vector<std::string> Lines(LogLevel level) const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) {
      if (entry.level == level && entry.category == LogCategory::service_main) {
        texts.push_back(entry.text);
      }
    }
    return texts;
  }

  TempDir dir_;
  CaptureLogSink log_;
};

struct ValidateCase {
  const char* name;
  std::optional<std::string> index_html;  // nothing: no index.html
  std::vector<std::string> assets;
  bool expected;
};

// Lets gtest name a failing row by its name and not by its bytes.
void PrintTo(const ValidateCase& row, std::ostream* out) { *out << row.name; }

class ValidateUiFolderTest : public UiFolderTest,
                             public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateUiFolderTest, NeedsTwoReferencedAssetsThatExist) {
  const ValidateCase& row = GetParam();
  // A row whose index_html is empty writes no index.html.
  if (row.index_html) WriteFile(dir_ / "index.html", *row.index_html);
  for (const auto& asset : row.assets) WriteFile(dir_ / "assets" / asset, "x");
  EXPECT_EQ(ValidateUiFolder(dir_.path()), row.expected);
}

// A folder counts as valid only with two or more non-empty names after "/assets/" in index.html,
// all present in assets. A name ends at a quote, "?", a space or the end of the text. In
// "EmptyNamesDoNotCount" only a.js counts, so one name is too few. In "OneAssetMissing" b.js is
// referenced but absent.
INSTANTIATE_TEST_SUITE_P(
    Rows, ValidateUiFolderTest,
    ::testing::Values(
        ValidateCase{"TwoReferences",
                     R"(<script src="/assets/index-a1.js"></script><link href='/assets/index-b2.css'>)",
                     {"index-a1.js", "index-b2.css"}, true},
        ValidateCase{"OneReference", R"(<script src="/assets/index-a1.js"></script>)",
                     {"index-a1.js"}, false},
        ValidateCase{"EmptyNamesDoNotCount",
                     R"(<a href="/assets/">x</a><a href='/assets/'>y</a><b src="/assets/a.js">)",
                     {"a.js"}, false},
        ValidateCase{"QueryPartIsNotPartOfTheName",
                     R"(<script src="/assets/index-abc.js?v=3"></script> /assets/b.css x)",
                     {"index-abc.js", "b.css"}, true},
        ValidateCase{"NameRunsToTheEndOfTheText", "/assets/a.js /assets/b.js", {"a.js", "b.js"},
                     true},
        ValidateCase{"OneAssetMissing", R"("/assets/a.js" "/assets/b.js" "/assets/c.js")",
                     {"a.js", "c.js"}, false},
        ValidateCase{"NoIndexHtml", std::nullopt, {"a.js", "b.js"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiFolderTest, FileSystemErrorCountsAsNotValidAndIsLogged) {
  // A symlink loop fails with ELOOP, even for root.
  fs::create_symlink("index.html", dir_ / "index.html");
  EXPECT_FALSE(ValidateUiFolder(dir_.path()));
  const auto errors = Lines(LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("UI folder check failed: "));

  // The copy into such a folder is refilled from the installation.
  const fs::path exe = dir_ / "bin";
  WriteFile(exe / "ui" / "index.html", R"("/assets/index-1.js" "/assets/index-1.css")");
  WriteFile(exe / "ui" / "assets" / "index-1.js", "js");
  WriteFile(exe / "ui" / "assets" / "index-1.css", "css");
  // The installation's <exe>/ui holds a valid UI, so the broken copy is refilled and its path is
  // returned.
  EXPECT_EQ(ResolveUiFolderCopy(exe, dir_.path()), dir_.path());
}

TEST_F(UiFolderTest, StandInUiOfTheRepositoryIsValid) {
  EXPECT_TRUE(ValidateUiFolder(SourceDir() / "tools" / "web-ui"));
}

struct NormalizeCase {
  const char* name;
  // File name in assets -> age in seconds (larger is older).
  std::map<std::string, int> files;
  // Fixed name -> the file whose content it must hold afterwards (empty: absent).
  std::map<std::string, std::string> expected;
};

void PrintTo(const NormalizeCase& row, std::ostream* out) { *out << row.name; }

class NormalizeUiAssetsTest : public UiFolderTest,
                              public ::testing::WithParamInterface<NormalizeCase> {};

TEST_P(NormalizeUiAssetsTest, CopiesTheNewestBundleUnderItsFixedName) {
  const NormalizeCase& row = GetParam();
  // Each file's age is set as its modification time, now minus the row's seconds.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& [file, age] : row.files) {
    WriteFile(dir_ / "assets" / file, file);
    fs::last_write_time(dir_ / "assets" / file, now - std::chrono::seconds(age));
  }
  NormalizeUiAssets(dir_.path());
  for (const auto& [fixed, source] : row.expected) {
    const fs::path path = dir_ / "assets" / fixed;
    if (source.empty()) {
      EXPECT_FALSE(fs::exists(path)) << fixed;
    } else {
      EXPECT_EQ(ReadFile(path), source) << fixed;
    }
  }
}

// The newest matching bundle by modification time is copied to the fixed name, and a fixed name
// already present is kept. "indexer.css" becomes index.css, while "indexer.js" does not become
// index.js, because scripts need "index-". react-vendor bundles get a fixed name of their own.
INSTANTIATE_TEST_SUITE_P(
    Rows, NormalizeUiAssetsTest,
    ::testing::Values(
        NormalizeCase{"NewestOfTwoBundles",
                      {{"index-a.js", 20}, {"index-b.js", 10}},
                      {{"index.js", "index-b.js"}}},
        NormalizeCase{"ExistingFixedNameIsKept",
                      {{"index.js", 100}, {"index-new.js", 1}},
                      {{"index.js", "index.js"}}},
        NormalizeCase{"StyleSheet", {{"index-a.css", 5}}, {{"index.css", "index-a.css"}}},
        NormalizeCase{"StyleRuleHasNoDash", {{"indexer.css", 5}}, {{"index.css", "indexer.css"}}},
        NormalizeCase{"ScriptRuleNeedsTheDash",
                      {{"indexer.js", 5}},
                      {{"index.js", ""}}},
        NormalizeCase{"VendorBundle",
                      {{"react-vendor-x1.js", 5}, {"index-1.js", 5}},
                      {{"react-vendor.js", "react-vendor-x1.js"}, {"index.js", "index-1.js"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiFolderTest, NormalizeLogsEachRenamedBundle) {
  WriteFile(dir_ / "assets" / "index-standin.js", "js");
  NormalizeUiAssets(dir_.path());
  // One INFO line for each bundle given a fixed name.
  EXPECT_THAT(Lines(LogLevel::INFO),
              ::testing::ElementsAre("Normalized UI asset: index-standin.js -> index.js"));
  // A missing folder is passed over without an error line.
  NormalizeUiAssets(dir_ / "no-such-folder");
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

// The refill sources of the data root's UI copy, in order: <exe>/ui,
// <exe>/../ui, <exe>/dist.
TEST_F(UiFolderTest, RefillTakesTheFirstSourceWithAnIndexPage) {
  // <exe>/ui is absent at first, so <exe>/../ui is taken before <exe>/dist.
  const fs::path exe = dir_ / "install" / "bin";
  const fs::path ui = dir_ / "data" / "Kestrune" / "ui";
  const auto make_ui = [](const fs::path& root, const std::string& tag) {
    WriteFile(root / "index.html", R"("/assets/index.js" "/assets/index.css" )" + tag);
    WriteFile(root / "assets" / ("index-" + tag + ".js"), tag);
    WriteFile(root / "assets" / ("index-" + tag + ".css"), tag);
  };
  make_ui(exe / ".." / "ui", "parent");
  make_ui(exe / "dist", "dist");

  EXPECT_EQ(ResolveUiFolderCopy(exe, ui), ui);
  EXPECT_THAT(ReadFile(ui / "index.html"), ::testing::EndsWith("parent"));
  // index.js exists only because the copy's assets were normalized after the refill: the source
  // has index-parent.js.
  EXPECT_EQ(ReadFile(ui / "assets" / "index.js"), "parent");
  EXPECT_TRUE(ValidateUiFolder(ui));
  // Only one source is copied; nothing from dist is mixed in.
  EXPECT_FALSE(fs::exists(ui / "assets" / "index-dist.js"));

  // A valid copy is left as it is.
  make_ui(exe / "ui", "own");
  // The copy is valid, so it is not refilled from the now present <exe>/ui.
  ResolveUiFolderCopy(exe, ui);
  EXPECT_FALSE(fs::exists(ui / "assets" / "index-own.js"));
}

TEST_F(UiFolderTest, NothingToCopyStillNormalizes) {
  const fs::path ui = dir_ / "ui";
  WriteFile(ui / "assets" / "index-z.js", "z");
  // No refill source exists under bin, so the given path comes back unchanged.
  EXPECT_EQ(ResolveUiFolderCopy(dir_ / "bin", ui), ui);
  EXPECT_EQ(ReadFile(ui / "assets" / "index.js"), "z");
  // Normalizing gave index.js, but without index.html the copy is still not valid.
  EXPECT_FALSE(ValidateUiFolder(ui));
}

TEST_F(UiFolderTest, CopyKeepsTheTreeAndFilesTheSourceLacks) {
  WriteFile(dir_ / "src" / "index.html", "new");
  WriteFile(dir_ / "src" / "assets" / "deep" / "a.js", "a");
  fs::create_directories(dir_ / "src" / "empty");
  WriteFile(dir_ / "dst" / "index.html", "old");
  WriteFile(dir_ / "dst" / "kept.txt", "kept");

  CopyUiTree(dir_ / "src", dir_ / "dst");
  EXPECT_EQ(ReadFile(dir_ / "dst" / "index.html"), "new");
  EXPECT_EQ(ReadFile(dir_ / "dst" / "assets" / "deep" / "a.js"), "a");
  EXPECT_EQ(ReadFile(dir_ / "dst" / "kept.txt"), "kept");
  // Empty source folders are not copied.
  EXPECT_FALSE(fs::exists(dir_ / "dst" / "empty"));

  // A missing source logs one error.
  CopyUiTree(dir_ / "missing", dir_ / "dst");
  const auto errors = Lines(LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to copy UI files: "));
}

TEST(ProgramDataPathTest, JoinsLevelsUnderTheDataRoot) {
  FakeElevationProbe user(false);
  FakeElevationProbe root(true);
  const FakeEnvironment with_root{{"ProgramData", "/srv/data"}};
  const FakeEnvironment empty;

  // Both backslash and slash split levels, and a trailing separator adds no level.
  EXPECT_EQ(ProgramDataPath(L"Kestrune\\crash-dumps", with_root, user),
            fs::path("/srv/data/Kestrune/crash-dumps"));
  EXPECT_EQ(ProgramDataPath(L"Kestrune/ui\\", with_root, user), fs::path("/srv/data/Kestrune/ui"));
  // With no ProgramData, an elevated process uses /var/lib.
  EXPECT_EQ(ProgramDataPath(L"Kestrune", empty, root), fs::path("/var/lib/Kestrune"));
  // Without any data root: the current folder.
  EXPECT_EQ(ProgramDataPath(L"Kestrune\\config", empty, user),
            fs::current_path() / "Kestrune" / "config");
}

}  // namespace
