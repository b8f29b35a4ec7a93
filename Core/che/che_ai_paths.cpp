/*
 * Finds the folder that holds the analysis engine's model files and the two older "database"
 * folders, and loads a model file from the first of them that yields one. The model folder sits
 * under the platform's product folder when there is one, otherwise beside the executable.
 * ResolveModelFile tries the model folder first, then the product-folder legacy folder, then the
 * executable legacy folder, through a caller-supplied loader. A legacy file that loads is copied
 * into the model folder, so later calls find it there first.
 */
#include "Core/che/che_ai_paths.h"

#include <optional>
#include <system_error>

#include "Core/che/che_log.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/process.h"

namespace Kestrune::CHE {

namespace {

namespace fs = std::filesystem;

// A legacy file worth trying: its folder is absolute and the file exists.
bool IsLegacyCandidate(const fs::path& folder, const fs::path& file) {
  // An empty folder joined with "model.bin" gives the bare relative name "model.bin", which would
  // resolve against the current folder.
  if (folder.empty() || !folder.is_absolute()) return false;
  std::error_code ec;
  // The error_code overload turns a permission or I/O error into false instead of an exception.
  return fs::exists(file, ec);
}

}  // namespace

fs::path GetExecutableDirectory() {
  const std::optional<fs::path> executable = kestrune::platform::ExecutablePath();
  // With no executable path, callers get relative results such as "che_ai" or an empty legacy
  // folder.
  if (!executable) return {};
  return executable->parent_path();
}

fs::path GetCheAiDirectory(const kestrune::platform::Environment& env,
                           const kestrune::platform::ElevationProbe& elevation) {
  std::error_code ec;
  if (const auto product = kestrune::platform::ProductFolder(env, elevation)) {
    const fs::path folder = *product / "che_ai";
    // The error is dropped: the folder is returned even when it could not be created.
    kestrune::platform::CreateFolders(folder, *product, ec);
    return folder;
  }
  const fs::path folder = GetExecutableDirectory() / "che_ai";
  // A relative folder, which is what an unknown executable path gives, is not created, so nothing
  // appears in the current folder.
  if (folder.is_absolute()) fs::create_directories(folder, ec);
  return folder;
}

std::string GetCheAiFilePath(const std::string& file_name,
                             const kestrune::platform::Environment& env,
                             const kestrune::platform::ElevationProbe& elevation) {
  return (GetCheAiDirectory(env, elevation) / file_name).string();
}

fs::path LegacyProgramDataDatabaseDirectory(const kestrune::platform::Environment& env,
                                            const kestrune::platform::ElevationProbe& elevation) {
  if (const auto product = kestrune::platform::ProductFolder(env, elevation)) {
    return *product / "database";
  }
  return {};
}

fs::path LegacyExeDatabaseDirectory() {
  const fs::path exe = GetExecutableDirectory();
  if (exe.empty()) return {};
  return exe / "database";
}

ModelFolders CurrentModelFolders() {
  // Uses the system environment and elevation probe; creates the model folder as a side effect.
  return {GetCheAiDirectory(), LegacyProgramDataDatabaseDirectory(), LegacyExeDatabaseDirectory()};
}

ModelFileSource ResolveModelFile(const std::string& file_name,
                                 const std::function<bool(const std::string&)>& load,
                                 const ModelFolders& folders, const ModelFileTexts& texts) {
  const fs::path target = folders.model / file_name;
  if (load(target.string())) {
    LogChe(LogLevel::DEBUG, texts.from_model_folder);
    return ModelFileSource::kModelFolder;
  }
  // The array's order is the search order: the product-folder legacy copy wins over the one beside
  // the executable.
  const struct {
    const fs::path& folder;
    const char* text;
    ModelFileSource source;
  } legacy[] = {
      {folders.legacy_program_data, texts.from_program_data, ModelFileSource::kProgramDataLegacy},
      {folders.legacy_exe, texts.from_exe, ModelFileSource::kExeLegacy},
  };
  for (const auto& candidate : legacy) {
    const fs::path file = candidate.folder / file_name;
    // The existence test comes first, so `load` is never called for an absent legacy file.
    if (!IsLegacyCandidate(candidate.folder, file) || !load(file.string())) continue;
    LogChe(LogLevel::DEBUG, candidate.text);
    std::error_code ec;
    // The copy's error is ignored and the legacy source is still returned; if it failed, the next
    // call loads from the legacy folder again.
    fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    return candidate.source;
  }
  LogChe(LogLevel::DEBUG, texts.fresh);
  return ModelFileSource::kNone;
}

}  // namespace Kestrune::CHE
