// The running service in headless Chromium: the browser script drives the
// first-run form, the stand-in UI, the routes and the stream from the
// service's own origin, hostile pages of another origin that try to change
// and to read what the service holds, and finally the stop route, after
// which the service must end cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Core/platform/service/service_control_codes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::e2e::ServiceRunner;
using std::chrono::seconds;

bool BrowserAvailable() {
  std::error_code ec;
  if (!fs::exists("/usr/bin/chromium", ec) || !fs::exists("/usr/bin/chromedriver", ec)) {
    return false;
  }
  return kestrune::testing::RunProgram("/usr/bin/python3", {"-c", "import selenium"}, {})
             .exit_code == 0;
}

TEST(BrowserE2eTest, FirstRunLiveUiForeignOriginAndStopInAHeadlessBrowser) {
  if (!BrowserAvailable()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing";
  ServiceRunner runner;
  ASSERT_EQ(runner.RunFromShell().exit_code, 0);
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  const pid_t pid = runner.ServicePid();
  // The setup page shows once the identity row is written.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (kestrune::e2e::HttpRequest(port, "GET", "/").value_or(kestrune::e2e::HttpAnswer{})
             .body.find("Kestrune - Setup") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no setup page";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kestrune::testing::TempDir work{"kestrune-browser"};

  const auto script = kestrune::testing::RunProgram(
      "/usr/bin/python3",
      {(kestrune::testing::SourceDir() / "tests" / "e2e" / "browser_check.py").string(),
       std::to_string(port), (runner.Product() / "config" / "kestrune.conf").string(),
       work.path().string()},
      {{"HOME", work.path().string()}, {"http_proxy", std::nullopt},
       {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
       {"HTTPS_PROXY", std::nullopt}});
  EXPECT_EQ(script.exit_code, 0) << script.output;

  // The stop from the service's own page ends the service cleanly.
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 0);
  EXPECT_EQ(runner.Query().status.current_state, kestrune::platform::kServiceStopped);
}

}  // namespace
