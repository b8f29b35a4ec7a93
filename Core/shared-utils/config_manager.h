#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/platform/base/elevation.h"
#include "Core/platform/base/environment.h"
#include "Core/shared-utils/config_settings.h"

namespace Kestrune {

// Owns the configuration file "kestrune.conf": chooses its folder, creates it
// from the canonical template when it is missing, parses it into raw string
// values (keys upper-cased, values trimmed, last occurrence wins), converts
// those into the typed ConfigSettings with range checks, and rewrites the
// whole file in canonical order with updates merged in.
//
// File grammar, one line at a time (LF-terminated; a trailing CR is
// dropped): blank lines and lines whose first non-blank character is "#" are
// skipped; otherwise the text before the first "=" is the key and the rest is
// the value, both trimmed; lines without "=" or with an empty key are
// skipped. A value that does not parse or lies outside its range is ignored
// silently and the field keeps its default; a component log level's instead
// follows LOG_LEVEL, as GLOBAL does. A key the file lacks keeps its default,
// which is the value the canonical rewrite writes for it.
//
// The rewrite goes to "kestrune.conf.tmp" in the same folder, is flushed to
// disk and then renamed over the file, so a crash or a full disk never leaves
// a cut file. Updates holding a line break or NUL, or keys that would not
// read back as the same key, are refused as a whole.
//
// The process-wide instance is ConfigManager::Instance(); tests construct
// their own with a fake environment and elevation probe.
//
// Threading: every public operation may be called from any thread. mutex_
// (recursive, so Reload can run Initialize under it) guards every data
// member and is held for the whole of each operation, file reads and writes
// included; log lines are written while it is held (the logger never calls
// back into the configuration). GetSettings returns a copy taken under the
// lock, so a reader always sees one complete record, never one that a
// concurrent load has replaced in part.
class ConfigManager {
 public:
  // Where the running executable lives; nothing when that is unknown.
  using ExecutablePathSource = std::function<std::optional<std::filesystem::path>()>;

  // `executable_path` lets tests stand in for the executable's location, the
  // default folder of Initialize("").
  explicit ConfigManager(
      const kestrune::platform::Environment& environment = kestrune::platform::SystemEnvironment(),
      const kestrune::platform::ElevationProbe& elevation =
          kestrune::platform::SystemElevationProbe(),
      ExecutablePathSource executable_path = {});

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // The one manager of the process (real environment and elevation probe).
  static ConfigManager& Instance();

  // Chooses `folder` (or, when empty, the executable's folder, else the
  // current folder), creates "kestrune.conf" there from the template when it
  // is missing and loads it. A failed load is logged and still counts as
  // initialised. Does nothing once initialised.
  // Throws std::filesystem::filesystem_error when testing for the file fails
  // for another reason than its absence (a symlink loop, say); the manager
  // then stays uninitialised and the caller may try another folder.
  void Initialize(const std::filesystem::path& folder);

  // Loads the file again and returns whether it could be read. Before
  // initialisation it runs Initialize("") and returns true (and lets its
  // exception through).
  bool Reload();

  // The raw value of `key` (any letter case) from the last load.
  std::optional<std::string> GetString(std::string_view key) const;

  // GetString converted like strtol into a 32-bit signed number: leading
  // white space, an optional sign, digits; trailing text ignored. Nothing
  // when the key is missing, has no digits or overflows.
  std::optional<std::int32_t> GetInt(std::string_view key) const;

  // A copy of the typed settings of the last successful load (the defaults
  // before the first one).
  ConfigSettings GetSettings() const;

  // Rewrites the file in canonical order with `updates` merged into the
  // values of the last load and of every rewrite since (keys trimmed and
  // upper-cased, values written unchanged), so two rewrites before a Reload
  // both keep their updates. The values take effect at the next Reload.
  // Returns false, logs a warning and leaves the file untouched when an
  // update is refused or the write fails.
  bool WriteCanonicalConfig(const std::unordered_map<std::string, std::string>& updates);

 private:
  bool LoadFromDisk();
  void ApplyValues();
  void CreateDefaultConfig();

  const kestrune::platform::Environment& environment_;
  const kestrune::platform::ElevationProbe& elevation_;
  const ExecutablePathSource executable_path_;

  mutable std::recursive_mutex mutex_;
  bool initialized_ = false;                               // guarded by mutex_
  std::filesystem::path config_dir_;                       // guarded by mutex_
  std::filesystem::path config_path_;                      // guarded by mutex_
  std::unordered_map<std::string, std::string> values_;    // guarded by mutex_
  // What the file holds as this manager last read or wrote it: the base
  // every rewrite merges its updates into.
  std::unordered_map<std::string, std::string> file_values_;  // guarded by mutex_
  ConfigSettings settings_;                                // guarded by mutex_
};

}  // namespace Kestrune
