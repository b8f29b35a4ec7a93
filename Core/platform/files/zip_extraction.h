#pragma once

#include <filesystem>
#include <string>

namespace kestrune::platform {

// Unpacks the zip archive `zip` into `destination`, in-process, confined to
// that folder. Only the zip format is read. Every entry is checked before
// anything of it is written:
//   - it must be a regular file or a folder; any other kind (a symbolic
//     link, a device, a socket, a hard link) fails the whole extraction.
//     (libarchive's zip reader itself gives a FIFO's mode the regular-file
//     type, so such an entry lands as an ordinary file);
//   - its UTF-8 name must be non-empty and relative and hold no ".."
//     component ("." components are dropped), and its join with the
//     destination must lie strictly below the destination.
// Folders and entries with any execute bit get mode 0755, other files
// 0644, whatever the archive or the umask says; set-id and sticky bits
// never land, nor owners, ACLs, extended attributes or file flags.
// Modification times are kept. Folders the archive implies without naming
// them are made with 0755 too. Files already in the destination are
// overwritten.
//
// Returns true when every entry was written. On the first failure it
// returns false with a reason in `error` (when given): libarchive's text, or
// ours for an entry refused here. What was written before the failure stays,
// so the destination must be a fresh staging folder made by the caller,
// which removes it with everything in it when this fails; nothing outside it
// is written.
//
// Threading: reentrant, no shared state. (libarchive's disk writer reads the
// process umask by setting it and putting it back as it starts.)
bool ExtractZipConfined(const std::filesystem::path& zip,
                        const std::filesystem::path& destination, std::string* error);

}  // namespace kestrune::platform
