/*
 * Checks LogCrash, which writes each message to standard error as "[CRASH] " plus the text and
 * appends it with a date-time stamp to a log file in the folder that CrashLogDir sets up. An
 * exception adds " - Exception: " followed by its text. The second test shows that the
 * standard-error line is still written when the file cannot be opened.
 */
#include "Bridge/browser/grpc-server/log_crash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "tests/Bridge/browser/grpc-server/crash_log_dir.h"
#include "tests/Bridge/browser/grpc-server/text_pattern.h"

namespace kestrune::service {
namespace {

TEST(LogCrashTest, AppendsTimedLinesAndMirrorsThemToStandardError) {
  testing::CrashLogDir dir;
  ::testing::internal::CaptureStderr();
  LogCrash("Failed to initialize hardware monitor");
  const std::runtime_error error("port in use");
  LogCrash("Exception in GrpcServer::Start", &error);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err,
            "[CRASH] Failed to initialize hardware monitor\n"
            "[CRASH] Exception in GrpcServer::Start - Exception: port in use\n");
  EXPECT_TRUE(testing::MatchesPattern(
      dir.Contents(),
      "[####-##-## ##:##:##] Failed to initialize hardware monitor\n"
      "[####-##-## ##:##:##] Exception in GrpcServer::Start - Exception: port in use\n"))
      << dir.Contents();

  struct stat st {};
  ASSERT_EQ(::stat(dir.LogPath().c_str(), &st), 0);
  // Masking with ~0640 keeps only permission bits beyond owner read-write and group read, so a
  // file created as 0644 leaves 0004 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << "no more than owner read-write, group read";
}

TEST(LogCrashTest, UnwritableFolderStillReachesStandardError) {
  testing::CrashLogDir dir;
  // A folder in the file's place makes the open fail.
  std::filesystem::create_directory(dir.LogPath());
  ::testing::internal::CaptureStderr();
  LogCrash("Failed to start gRPC server on 127.0.0.1:1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[CRASH] Failed to start gRPC server on 127.0.0.1:1\n");
}

}  // namespace
}  // namespace kestrune::service
