#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Core/platform/base/clock.h"
#include "update_manifest.pb.h"

namespace Kestrune {

// Small helpers of the update code: its folders, unique work folders,
// emptying update folders, and the texts of URLs, registry values, messages
// and time stamps. None of them keeps state or takes a lock.
//
// Threading: every function may be called from any thread.

// The product's data folder (<data root>/Kestrune); without a data root,
// the executable's folder / "ProgramData". Creates nothing.
std::filesystem::path GetKestruneDataDir();

// The folder of the running program's file; the current folder when it
// cannot be read.
std::filesystem::path GetExecutableDir();

// The parent of `executable_dir`, or the folder itself when it has none.
std::filesystem::path InstallRootOf(const std::filesystem::path& executable_dir);

// InstallRootOf(GetExecutableDir()).
std::filesystem::path GetInstallRoot();

// A random number for the unique names of the update code (work folders,
// the updater's scope), from one generator of the process.
std::uint64_t NextUpdateRandom();

// Creates and returns a folder of 16 lower-case hex digits inside `base`
// (the base is created when missing), never one that existed before.
// Throws std::filesystem::filesystem_error when a status read or the
// creation fails, and std::runtime_error "Failed to allocate unique
// temporary directory" after 64 names that were taken.
std::filesystem::path MakeUniqueTempDirectory(const std::filesystem::path& base);

// As above, with the names drawn from `next_random` (tests).
std::filesystem::path MakeUniqueTempDirectory(const std::filesystem::path& base,
                                              const std::function<std::uint64_t()>& next_random);

// Removes every folder and regular file directly inside `folder` (links
// are left alone) and logs how many went. A missing folder: nothing,
// silently. Errors of the walk throw std::filesystem::filesystem_error.
void RemoveUpdateSubfolders(const std::filesystem::path& folder);

// Removes `folder` with everything in it, in up to 10 attempts; between two
// attempts the owner gets full rights on the tree's folders (links not
// followed) and the caller waits 100 ms on `clock`. True when it is gone.
bool RemoveDirectoryTree(const std::filesystem::path& folder,
                         const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());

// "text (detail)", or the text alone for an empty detail.
std::string AttachDetail(std::string_view text, std::string_view detail);

// "YYYY-MM-DDTHH:MM:SSZ" of 100-ns ticks since 1970-01-01 UTC.
std::string FormatUtcTimestamp(std::int64_t ticks);

// The same with the milliseconds, "YYYY-MM-DDTHH:MM:SS.mmmZ", when
// `with_milliseconds`: the form the store keeps the last update's time in.
std::string FormatUtcTimestamp(std::int64_t ticks, bool with_milliseconds);

// A to Z lowered; every other byte unchanged.
std::string ToLower(std::string text);

// True when `text` begins with `prefix`, ASCII case ignored; false for a
// null prefix or a text shorter than it.
bool StartsWithIgnoreCase(std::string_view text, const char* prefix);

// "Desktop", "Service", "LHM", "UI", "DLLS", "SMARTCTL", "Updater", or
// "UNKNOWN" for any other number.
std::string ComponentDisplayName(kestrune::update::ComponentName name);

// The bytes as lower-case hex text, two digits per byte.
std::string BytesToHex(const std::uint8_t* bytes, std::size_t size);
std::string BytesToHex(std::string_view bytes);

}  // namespace Kestrune
