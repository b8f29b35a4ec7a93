#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// Reads `path` to end of file, at most `max_bytes`. Never trusts st_size,
// which is 0 for /proc files. Nothing when the file is missing, not a
// regular readable file, or a read fails. The open never blocks: a FIFO or
// a device at the path (or a link to one) is refused at once. Links are
// followed, so this is for files under a host root that the kernel or the
// system wrote, not for paths another process names.
std::optional<std::string> ReadTextFile(const std::filesystem::path& path,
                                        std::size_t max_bytes);

// The same read, telling why it failed: the open's or read's errno, EISDIR
// for a folder, EINVAL for anything else that is not a regular file; 0 on
// success.
std::optional<std::string> ReadTextFile(const std::filesystem::path& path,
                                        std::size_t max_bytes, int& error_number);

// The same read, ending early once `stop` has been read: the result runs at
// least to the end of the first `stop` (when the file has one) and may hold
// a little more, up to the end of the chunk it came in. For kernel files
// that build their text per record while being read, such as cpuinfo.
std::optional<std::string> ReadTextFileUntil(const std::filesystem::path& path,
                                             std::size_t max_bytes, std::string_view stop);

// The same read for a kernel file that hands its whole text to one read
// (a file of one record, such as /proc/<pid>/stat, statm or status): a read
// that returns less than it asked for ends it, which spares the read that
// would only find the end. Not for files that give their text record by
// record (net/tcp, mounts), where each read ends at a record and a short
// read is no end.
std::optional<std::string> ReadSingleRecordFile(const std::filesystem::path& path,
                                                std::size_t max_bytes);

// A regular file opened for reading by a path that someone else names (the
// image path of another process, say): the open neither blocks nor follows
// a final symbolic link, and only a regular file is accepted, so a FIFO, a
// device or a link planted at the name cannot stall or flood the reader.
// `size` is the file's size at open; readers stop there.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` as above. Nothing when it cannot be opened; `error_number`
// is then the errno (ELOOP for a link, EISDIR for a folder, EINVAL for any
// other kind that is not a regular file).
std::optional<OpenedFile> OpenRegularFile(const std::filesystem::path& path, int& error_number);
std::optional<OpenedFile> OpenRegularFile(const std::filesystem::path& path);

// Reads an opened file from its current position to end of file, at most
// `max_bytes`, as ReadTextFile reads; for a caller that checks the open
// file (its owner, its mode) before it trusts the text. Nothing when a read
// fails, `error_number` then being its errno (0 on success).
std::optional<std::string> ReadOpenedFile(const OpenedFile& file, std::size_t max_bytes,
                                          int& error_number);

// Moves `from` to `to`, replacing `to`. When a rename is not possible (for
// instance across file systems) it copies with overwrite and removes the
// source. Returns false and sets `ec` when both ways failed; the source is
// then left in place.
bool MoveFileReplacing(const std::filesystem::path& from,
                       const std::filesystem::path& to, std::error_code& ec);

// The system's text for an errno value, e.g. "Is a directory".
std::string SystemErrorText(int error_number);

// Writes all of `content` to `fd`, resuming after short writes and
// interruptions. Returns 0 or the errno of the write that failed.
int WriteAll(int fd, std::string_view content);

// Creates `path` with `mode` (O_EXCL, never following a symlink) and writes
// `content`, synced to disk. Returns 0 or the errno (EEXIST when the file is
// there already); a file that could not be written completely is removed.
int CreateFileExclusive(const std::filesystem::path& path, std::string_view content,
                        unsigned mode);

// Writes `content` to a fresh temporary file "<path>.<pid>.<n>.tmp" beside
// `path` (mode `mode`, created with O_EXCL and O_NOFOLLOW), syncs it,
// renames it over `path` and syncs the folder, so readers see the old or the
// new file, never a cut one, and a reported success survives a power loss.
// Safe for concurrent writers of the same path: each uses its own temporary
// name. Before writing it removes the temporary files of `path` whose pid is
// no longer alive (left by a crash); a live writer's file is never touched.
// Returns 0 or the errno; on a failure before the rename no temporary file
// is left. A failure of the folder sync is returned too, although the new
// file is then already in place.
int ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                          unsigned mode);
// The same, telling whether the temporary file could be created at all
// (false: the failure was the create itself, as when the folder is
// missing or not writable).
int ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                          unsigned mode, bool& temporary_created);

// Removes the regular files and symbolic links (never what a link points
// to) named like `pattern` (fnmatch) directly in `folder`. The folder is
// opened with O_NOFOLLOW and skipped unless it is a real directory owned by
// root or `euid`, so a user-made folder or link cannot steer the removal.
// Returns how many entries were removed; failures are ignored.
int RemoveMatchingFiles(const std::filesystem::path& folder, const char* pattern, uid_t euid);

}  // namespace kestrune::platform
