/*
 * Gives tests disposable folders and small file helpers. TempDir creates a unique folder with
 * mkdtemp and deletes its tree on destruction, and WriteFile and ReadFile move whole files as
 * bytes. TemporaryFilesBeside lists leftover temporary files next to a target, and the path
 * functions resolve the build-time source and binary folders.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrune::testing {
namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in pattern in place, so afterwards pattern holds the created
  // folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Owner permissions are added only to real folders, not to links. Failures are collected in ec
    // rather than thrown, and removal is still attempted afterwards.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // In blocks: streaming the buffer into a string stream goes a few bytes
  // at a time, which takes seconds for a sanitizer build's 100-MB program.
  std::string content;
  std::string block(1 << 16, '\0');
  // read fails on the last partial block, but gcount still reports its bytes, so the tail is kept:
  // a 70000-byte file gives 65536 bytes and then 4464.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    content.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return content;
}

std::vector<std::string> TemporaryFilesBeside(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  const std::string suffix = ".tmp";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test requires at least one character between prefix and suffix: for target a, the
    // name a..tmp is skipped and a.x.tmp is kept.
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

fs::path SourceDir() { return fs::path(KESTRUNE_SOURCE_DIR_DEFAULT); }

fs::path BinaryDir() { return fs::path(KESTRUNE_BINARY_DIR_DEFAULT); }

fs::path FixturePath(const fs::path& relative) {
  return SourceDir() / "tests" / "fixtures" / relative;
}

}  // namespace kestrune::testing
