#include "Core/platform/files/zip_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

// The disk writer resolves relative names against the process's working
// folder, which every thread shares, so it is given absolute names below the
// destination's real path instead. That rules out its "no absolute paths"
// guard; absolute entry names are refused before the writer sees them (see
// ConfinedZipEntryPath). Its symlink guard then checks every component from
// the root, and a link above the destination cannot stand in its way since
// the real path holds none. Owners, ACLs, extended attributes and file flags
// are never asked for.
constexpr int kZipDiskWriteFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME;
constexpr std::size_t kZipReadBlockBytes = 64 * 1024;
constexpr mode_t kZipFolderMode = 0755;
constexpr mode_t kZipExecutableMode = 0755;
constexpr mode_t kZipPlainFileMode = 0644;

struct ZipReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct ZipDiskWriterFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct ZipEntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using ZipReader = std::unique_ptr<archive, ZipReaderFree>;
using ZipDiskWriter = std::unique_ptr<archive, ZipDiskWriterFree>;
using ZipEntry = std::unique_ptr<archive_entry, ZipEntryFree>;

std::string ZipLibraryErrorText(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown archive error");
}

bool FailZipExtraction(std::string* error, std::string reason) {
  if (error != nullptr) *error = std::move(reason);
  return false;
}

// The entry's name as a relative path with "." and empty components dropped;
// nothing, with the reason in `refusal`, when the name is empty, absolute or
// climbs with "..". The destination-relative form is what the entry may
// touch, so it is decided here, before libarchive sees the entry.
std::optional<fs::path> ConfinedZipEntryPath(std::string_view name, std::string& refusal) {
  if (name.empty()) {
    refusal = "An archive entry has an empty name";
    return std::nullopt;
  }
  std::string quoted = "'";
  quoted.append(name).append("'");
  if (name.front() == '/') {
    refusal = "Archive entry " + quoted + " has an absolute path";
    return std::nullopt;
  }
  fs::path relative;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      refusal = "Archive entry " + quoted + " climbs out of its folder with '..'";
      return std::nullopt;
    }
    if (!component.empty() && component != ".") relative /= fs::path(std::string(component));
    start = end + 1;
  }
  if (relative.empty()) {
    refusal = "Archive entry " + quoted + " names no file or folder";
    return std::nullopt;
  }
  return relative;
}

// True when `path` lies strictly below `folder`, compared by components.
bool IsStrictlyInsideZipDestination(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Writes `entry`'s header, its data when it is a file, and finishes it.
bool WriteZipEntryToDisk(archive* reader, archive* writer, archive_entry* entry, bool with_data,
                         std::string* error) {
  if (archive_write_header(writer, entry) != ARCHIVE_OK) {
    return FailZipExtraction(error, ZipLibraryErrorText(writer));
  }
  if (with_data) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(reader, &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return FailZipExtraction(error, ZipLibraryErrorText(reader));
      if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
        return FailZipExtraction(error, ZipLibraryErrorText(writer));
      }
    }
  }
  if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
    return FailZipExtraction(error, ZipLibraryErrorText(writer));
  }
  return true;
}

// Makes the folders above `relative` that were not written yet, with mode
// 0755: libarchive would make them with 0777 less the umask.
bool WriteZipParentFolders(archive* reader, archive* writer, const fs::path& root,
                           const fs::path& relative, std::set<fs::path>& written_folders,
                           std::string* error) {
  fs::path parent;
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    parent /= *it;
    if (!written_folders.insert(parent).second) continue;
    ZipEntry folder(archive_entry_new());
    if (!folder) return FailZipExtraction(error, "Out of memory for an archive entry");
    archive_entry_copy_pathname(folder.get(), (root / parent).c_str());
    archive_entry_set_filetype(folder.get(), AE_IFDIR);
    archive_entry_set_perm(folder.get(), kZipFolderMode);
    if (!WriteZipEntryToDisk(reader, writer, folder.get(), false, error)) return false;
  }
  return true;
}

}  // namespace

bool ExtractZipConfined(const fs::path& zip, const fs::path& destination, std::string* error) {
  std::error_code ec;
  const fs::path root = fs::canonical(destination, ec);
  if (ec || !fs::is_directory(root, ec)) {
    return FailZipExtraction(error, "Extraction folder '" + destination.native() + "' is not a folder");
  }

  int open_error = 0;
  std::optional<OpenedFile> file = OpenRegularFile(zip, open_error);
  if (!file) {
    return FailZipExtraction(error, "Cannot open archive '" + zip.native() + "': " + SystemErrorText(open_error));
  }

  ZipReader reader(archive_read_new());
  ZipDiskWriter writer(archive_write_disk_new());
  if (!reader || !writer) return FailZipExtraction(error, "Out of memory for the archive reader");
  if (archive_read_support_format_zip(reader.get()) != ARCHIVE_OK) {
    return FailZipExtraction(error, ZipLibraryErrorText(reader.get()));
  }
  if (archive_write_disk_set_options(writer.get(), kZipDiskWriteFlags) != ARCHIVE_OK) {
    return FailZipExtraction(error, ZipLibraryErrorText(writer.get()));
  }
  if (archive_read_open_fd(reader.get(), file->fd.get(), kZipReadBlockBytes) != ARCHIVE_OK) {
    return FailZipExtraction(error, ZipLibraryErrorText(reader.get()));
  }

  std::set<fs::path> written_folders;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return FailZipExtraction(error, ZipLibraryErrorText(reader.get()));

    const char* utf8_name = archive_entry_pathname_utf8(entry);
    if (utf8_name == nullptr || !IsValidUtf8(utf8_name)) {
      return FailZipExtraction(error, "An archive entry's name is not valid UTF-8");
    }
    const std::string_view name(utf8_name);
    const mode_t type = archive_entry_filetype(entry);
    const bool is_folder = type == AE_IFDIR;
    if ((type != AE_IFREG && !is_folder) || archive_entry_hardlink(entry) != nullptr) {
      return FailZipExtraction(error, "Archive entry '" + std::string(name) + "' is not a regular file or folder");
    }
    std::string refusal;
    const std::optional<fs::path> relative = ConfinedZipEntryPath(name, refusal);
    if (!relative) return FailZipExtraction(error, refusal);
    const fs::path target = (root / *relative).lexically_normal();
    if (!IsStrictlyInsideZipDestination(target, root)) {
      return FailZipExtraction(error, "Archive entry '" + std::string(name) + "' leaves the extraction folder");
    }

    if (!WriteZipParentFolders(reader.get(), writer.get(), root, *relative, written_folders, error)) {
      return false;
    }
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    archive_entry_copy_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, is_folder ? kZipFolderMode
                                            : (executable ? kZipExecutableMode : kZipPlainFileMode));
    if (is_folder) written_folders.insert(*relative);
    if (!WriteZipEntryToDisk(reader.get(), writer.get(), entry, !is_folder, error)) return false;
  }
  // Folder modes and times are set as the writer closes.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return FailZipExtraction(error, ZipLibraryErrorText(writer.get()));
  }
  return true;
}

}  // namespace kestrune::platform
