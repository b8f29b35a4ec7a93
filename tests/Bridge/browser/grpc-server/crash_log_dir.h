#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Bridge/browser/grpc-server/log_crash.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service::testing {

// Makes a fresh temporary folder the process's current directory (where the
// crash log goes) for its lifetime. Create it before the test starts any
// thread of its own.
class CrashLogDir {
 public:
  CrashLogDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~CrashLogDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  CrashLogDir(const CrashLogDir&) = delete;
  CrashLogDir& operator=(const CrashLogDir&) = delete;

  std::filesystem::path LogPath() const { return dir_.path() / kCrashLogFileName; }
  std::string Contents() const { return kestrune::testing::ReadFile(LogPath()); }

 private:
  std::filesystem::path previous_;
  kestrune::testing::TempDir dir_;
};

}  // namespace kestrune::service::testing
