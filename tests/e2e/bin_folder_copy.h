#pragma once

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kestrune::e2e {

// A copy of the built bin folder (KestruneService, kestrune-sc, the
// updater KestruneUpdater, the desktop stand-in Kestrune, LHM/ and ui/:
// without LHM/ the watchdog stops the service) in a temporary folder,
// for a test that puts programs beside the service (ServiceRunnerOptions::
// bin_dir). Removed with the object.
//
// Threading: the test's main thread.
class BinFolderCopy {
 public:
  BinFolderCopy();
  std::filesystem::path Bin() const { return install_.path() / "bin"; }

 private:
  testing::TempDir install_{"kestrune-bin"};
};

}  // namespace kestrune::e2e
