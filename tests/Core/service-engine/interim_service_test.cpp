// Runs the built KestruneService against a temporary data root and checks
// what a first start leaves behind: the canonical configuration and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::testing::BinaryDir;
using kestrune::testing::FixturePath;
using kestrune::testing::ReadFile;
using kestrune::testing::RunProgram;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

// Each test gets a fresh temporary folder that stands in for ProgramData; the service writes under
// its Kestrune subfolder.
class InterimServiceTest : public ::testing::Test {
 protected:
  kestrune::testing::ProgramResult Run() {
    // Runs the built service with no arguments, ProgramData set to the temporary folder, and
    // DEV_VERBOSE_CONSOLE and KESTRUNE_EVENTLOG_FILE removed from its environment.
    return RunProgram(BinaryDir() / "bin" / "KestruneService", {},
                      {{"ProgramData", data_.path().string()},
                       {"DEV_VERBOSE_CONSOLE", std::nullopt},
                       {"KESTRUNE_EVENTLOG_FILE", std::nullopt}});
  }
  fs::path Product() const { return data_.path() / "Kestrune"; }
  fs::path Config() const { return Product() / "config" / "kestrune.conf"; }
  std::string MainLog() const { return ReadFile(Product() / "log" / "service_main.log"); }

  TempDir data_;
};

// A first start with no configuration must exit with 0 and print the warning and the
// configuration's path. It must write a configuration identical to the fixture and create
// log/archived. It must log the warning as [date time.ms] [WARN] [service_main] [main.cpp:N] text.
TEST_F(InterimServiceTest, FirstStartWritesCanonicalConfigAndWarnLine) {
  const auto result = Run();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("Service host not wired yet; exiting."), std::string::npos);
  EXPECT_NE(result.output.find(Config().string()), std::string::npos);

  EXPECT_EQ(ReadFile(Config()), ReadFile(FixturePath("config/kestrune.conf")));
  EXPECT_TRUE(fs::is_directory(Product() / "log" / "archived"));

  EXPECT_THAT(MainLog(),
              ::testing::ContainsRegex(
                  R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )"
                  R"(\[WARN\] \[service_main\] \[main\.cpp:[0-9]+\] )"
                  R"(Service host not wired yet; exiting\.)"));
}

// The old file holds a comment, a lowercase http_port and an unknown key. The rewrite must match
// the fixture except that HTTP_PORT=8123 becomes 8130 on the same line. The old comment must be
// gone, and the unknown key must be uppercased and appended under the custom-overrides heading.
TEST_F(InterimServiceTest, RewriteKeepsTemplatePositionAndCustomKeys) {
  WriteFile(Config(), "# old comment\nhttp_port=8130\nmy_custom_key=42\n");
  ASSERT_EQ(Run().exit_code, 0);

  std::string expected = ReadFile(FixturePath("config/kestrune.conf"));
  const std::string default_port = "HTTP_PORT=8123\n";
  const auto at = expected.find(default_port);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, default_port.size(), "HTTP_PORT=8130\n");
  expected += "\n# === Custom overrides preserved from previous versions ===\nMY_CUSTOM_KEY=42\n";
  EXPECT_EQ(ReadFile(Config()), expected);
}

// LOG_LEVEL=ERROR in the configuration must take effect before the WARN line is logged, so the
// main log never holds it.
TEST_F(InterimServiceTest, LogLevelErrorSuppressesTheWarning) {
  WriteFile(Config(), "LOG_LEVEL=ERROR\n");
  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(MainLog().find("Service host not wired yet"), std::string::npos) << MainLog();
}

}  // namespace
