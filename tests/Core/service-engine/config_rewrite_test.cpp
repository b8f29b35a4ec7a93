// The canonical rewrite of kestrune.conf that every start makes must not
// report success when the file cannot be written whole: with a file-size
// limit below the file's size it fails, says so, and leaves the file as it
// was.
#include <gtest/gtest.h>

#include <string>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;

// What the child reports through its exit code.
enum ChildResult { kRefused = 0, kReportedSuccess = 1, kNoWarning = 2, kFileChanged = 3 };

TEST(ConfigRewriteTest, FileSizeLimitMakesTheRewriteFailAndKeepsTheFile) {
  TempDir folder;
  kestrune::testing::FakeEnvironment environment;
  kestrune::testing::FakeElevationProbe elevation{false};
  Kestrune::ConfigManager config(environment, elevation, [] { return std::nullopt; });
  config.Initialize(folder.path());
  const auto file = folder.path() / "kestrune.conf";
  ASSERT_TRUE(config.WriteCanonicalConfig({{"HTTP_PORT", "8130"}}));
  const std::string before = ReadFile(file);
  ASSERT_GT(before.size(), 2048u);

  const auto child = kestrune::testing::RunWithFileSizeLimit(1024, [&] {
    kestrune::testing::CaptureLogSink sink;
    Logger::Instance().AttachSink(&sink);
    const bool written = config.WriteCanonicalConfig({{"HTTP_PORT", "8131"}});
    Logger::Instance().DetachSink(&sink);
    bool warned = false;
    for (const auto& entry : sink.Entries()) {
      warned |= entry.level == LogLevel::WARN &&
                entry.text.rfind("Failed to write configuration: ", 0) == 0;
    }
    int result = kRefused;
    if (written) {
      result = kReportedSuccess;
    } else if (!warned) {
      result = kNoWarning;
    } else if (ReadFile(file) != before) {
      result = kFileChanged;
    }
    return result;
  });
  ASSERT_EQ(child.signal, 0) << "child ended by signal " << child.signal;
  EXPECT_EQ(child.exit_code, kRefused);
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_TRUE(kestrune::testing::TemporaryFilesBeside(file).empty());
}

}  // namespace
