#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::testing {

// Builds zip archives in memory through libarchive's writer, for the
// extraction and update tests. Entry names are stored exactly as given, so
// hostile ones ("../x", "/abs/x", a link followed by a file through it) can
// be written. Every entry carries the modification time kModificationTime.
//
// Threading: one thread.
class ZipBuilder {
 public:
  // 2024-03-05T07:08:10Z, even, so the zip's two-second DOS time holds it too.
  static constexpr std::int64_t kModificationTime = 1709622490;

  // A regular file; `mode` is the permission bits stored for it (set-id
  // bits included).
  ZipBuilder& File(std::string name, std::string content, unsigned mode = 0644);
  ZipBuilder& Folder(std::string name, unsigned mode = 0755);
  ZipBuilder& Symlink(std::string name, std::string target);
  // An entry of a kind the zip writer refuses (a FIFO, a device): written as
  // an empty regular file whose Unix mode in the central directory is then
  // replaced by `mode`, type bits included. Readers that seek to the central
  // directory take the mode from there.
  ZipBuilder& Special(std::string name, unsigned mode);
  // File data stored uncompressed, so a test can find and change it.
  ZipBuilder& Stored();

  // The zip archive's bytes.
  std::string Build() const;
  // The same entries as a gzip-compressed tar: an archive that is not a zip.
  std::string BuildTarGz() const;

 private:
  enum class Kind { kFile, kFolder, kSymlink, kSpecial };
  struct Entry {
    Kind kind;
    std::string name;
    std::string content;  // a link's target for kSymlink
    unsigned mode;
  };
  std::string Write(bool zip) const;

  std::vector<Entry> entries_;
  bool stored_ = false;
};

}  // namespace kestrune::testing
