// Serving the web user interface from its folder.
#include <gtest/gtest.h>

#include <string>

#include "tests/Bridge/browser/http-server/http_server_harness.h"

namespace kestrune::testing {
namespace {

// The body every case that resolves to the UI index must return.
constexpr char kStaticIndex[] = "<!DOCTYPE html><title>Kestrune</title>";

// Start writes the fixture before the server starts, so files a test writes earlier are served.
// LOGO.PNG in the first test is written after Start and is still served, so files are read at
// request time.
class StaticFilesTest : public ::testing::Test {
 protected:
  void Start() {
    WriteUiFixture(ui.path());
    harness.Start(ui.path());
  }
  TempDir ui{"kestrune-ui"};
  HttpServerHarness harness;
};

// The table fixes these rules. Paths without an extension and folders fall back to the index. A
// missing file with an extension gives 404. Hashed index bundles under /assets resolve whatever
// the hash, other names do not, and file name case matters.
TEST_F(StaticFilesTest, ResolvesPagesAssetsAliasesAndFallBacks) {
  Start();
  WriteFile(ui.path() / "LOGO.PNG", "BIG");
  std::filesystem::create_directories(ui.path() / "docs");
  const struct {
    std::string target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html", kStaticIndex},
      {"/index.html", 200, "text/html", kStaticIndex},
      {"/settings/display", 200, "text/html", kStaticIndex},
      {"/missing.png", 404, "text/plain", "Not Found"},
      {"/assets/index-abc123.js", 200, "application/javascript", "console.log('ui');"},
      {"/assets/index-0ld0ld.js", 200, "application/javascript", "console.log('ui');"},
      {"/assets/index-0ld0ld.css", 200, "text/css", "body{}"},
      {"/assets/other-0ld0ld.js", 404, "text/plain", "Not Found"},
      {"/assets/nodash.js", 404, "text/plain", "Not Found"},
      {"/index.js", 404, "text/plain", "Not Found"},
      {"/kestrune-icon.png", 200, "image/x-icon", "ICO"},
      {"/kestrune-logo.png", 200, "image/png", "PNG"},
      {"/LOGO.PNG", 200, "image/png", "BIG"},
      {"/logo.png", 404, "text/plain", "Not Found"},
      {"/docs", 200, "text/html", kStaticIndex},
      {"/docs/", 200, "text/html", kStaticIndex},
      {"/kestrune.png", 404, "text/plain", "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = harness.Get(c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Content-Type"), c.type);
    EXPECT_EQ(answer.body, c.body);
  }
}

// /index.js and /react-vendor.js are looked up under assets/. No /index.css exists there, so it
// gives 404.
TEST_F(StaticFilesTest, TheAssetAliasesFindBundlesUnderAssets) {
  WriteFile(ui.path() / "assets" / "index.js", "aliased");
  WriteFile(ui.path() / "assets" / "react-vendor.js", "vendor");
  Start();
  EXPECT_EQ(harness.Get("/index.js").body, "aliased");
  EXPECT_EQ(harness.Get("/react-vendor.js").body, "vendor");
  EXPECT_EQ(harness.Get("/index.css").status, 404);
}

// A folder is not served as a file, even when its name ends like one.
TEST_F(StaticFilesTest, AFolderNamedLikeAFileIsAbsent) {
  std::filesystem::create_directories(ui.path() / "folder.png");
  Start();
  EXPECT_EQ(harness.Get("/folder.png").status, 404);
}

// With no UI folder every file path gives 404, the index and the fallback for extensionless paths
// included.
TEST_F(StaticFilesTest, AnEmptyWebRootServesNoFiles) {
  harness.Start();
  const HttpAnswer index = harness.Get("/");
  EXPECT_EQ(index.status, 404);
  EXPECT_EQ(index.body, "Not Found");
  EXPECT_EQ(harness.Get("/settings").status, 404);
  // The first-run route falls back to its built-in page.
  const HttpAnswer first_run = harness.Get("/first-run");
  EXPECT_EQ(first_run.status, 200);
  EXPECT_NE(first_run.body.find("<title>Kestrune - Setup</title>"), std::string::npos);
}

// A first-run.html in the UI folder replaces the built-in setup page.
TEST_F(StaticFilesTest, TheUiFolderMayShipItsOwnFirstRunPage) {
  WriteFile(ui.path() / "first-run.html", "custom setup");
  Start();
  EXPECT_EQ(harness.Get("/first-run").body, "custom setup");
}

}  // namespace
}  // namespace kestrune::testing
