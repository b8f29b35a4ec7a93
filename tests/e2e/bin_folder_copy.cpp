/*
 * Fills the temporary bin folder by copying four built programs and, recursively, the LHM and ui
 * folders. The built folder is resolved through fs::canonical, and any copy failure throws from
 * the constructor.
 */
#include "tests/e2e/bin_folder_copy.h"

namespace kestrune::e2e {

namespace fs = std::filesystem;

BinFolderCopy::BinFolderCopy() {
  const fs::path built = fs::canonical(testing::BinaryDir() / "bin");
  fs::create_directories(Bin());
  for (const char* program : {"KestruneService", "kestrune-sc", "KestruneUpdater", "Kestrune"}) {
    fs::copy_file(built / program, Bin() / program);
  }
  for (const char* folder : {"LHM", "ui"}) {
    fs::copy(built / folder, Bin() / folder, fs::copy_options::recursive);
  }
}

}  // namespace kestrune::e2e
