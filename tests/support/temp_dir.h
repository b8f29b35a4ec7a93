#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// A fresh folder under the system's temp folder, removed with its contents
// when the object is destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrune-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating parent folders), replacing the file.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Names of the atomic replace's temporary files of `target` beside it
// ("<name>.<anything>.tmp"), sorted; empty when there are none.
std::vector<std::string> TemporaryFilesBeside(const std::filesystem::path& target);

// The repository root and the build folder this test binary belongs to;
// executables are in BinaryDir() / "bin".
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// A fixture file or folder: <source>/tests/fixtures/<relative>.
std::filesystem::path FixturePath(const std::filesystem::path& relative);

}  // namespace kestrune::testing
