#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Core/platform/base/elevation.h"
#include "Core/platform/base/environment.h"

namespace Kestrune::CHE {

// Where the analysis engine keeps its model files, and where older
// versions left them.
//
// Threading: every function may be called from any thread.

// The folder of the running executable; empty when it cannot be read.
std::filesystem::path GetExecutableDirectory();

// <product folder>/che_ai, created (mode 0700) on every call; without any
// data root, "che_ai" beside the executable. Creation errors are ignored:
// the loaders and savers then fail on their own.
std::filesystem::path GetCheAiDirectory(
    const kestrune::platform::Environment& env = kestrune::platform::SystemEnvironment(),
    const kestrune::platform::ElevationProbe& elevation =
        kestrune::platform::SystemElevationProbe());

// The model folder joined with `file_name`, as UTF-8 text.
std::string GetCheAiFilePath(
    const std::string& file_name,
    const kestrune::platform::Environment& env = kestrune::platform::SystemEnvironment(),
    const kestrune::platform::ElevationProbe& elevation =
        kestrune::platform::SystemElevationProbe());

// <product folder>/database, or empty without a data root.
std::filesystem::path LegacyProgramDataDatabaseDirectory(
    const kestrune::platform::Environment& env = kestrune::platform::SystemEnvironment(),
    const kestrune::platform::ElevationProbe& elevation =
        kestrune::platform::SystemElevationProbe());

// <executable folder>/database, or empty when the executable's folder is
// unknown.
std::filesystem::path LegacyExeDatabaseDirectory();

// The folders one model file is looked for in, in order.
struct ModelFolders {
  std::filesystem::path model;               // the model folder
  std::filesystem::path legacy_program_data;  // may be empty
  std::filesystem::path legacy_exe;           // may be empty
};

// The model folder and both legacy folders of this process.
ModelFolders CurrentModelFolders();

// The four log texts of one model file: loaded from the model folder, from
// each legacy folder, or from nowhere.
struct ModelFileTexts {
  const char* from_model_folder;
  const char* from_program_data;
  const char* from_exe;
  const char* fresh;
};

// Where a model file was loaded from.
enum class ModelFileSource { kModelFolder, kProgramDataLegacy, kExeLegacy, kNone };

// Loads `file_name` with `load` from the model folder, else from the first
// legacy folder whose file exists and loads, which is then copied into the
// model folder (the copy's outcome is ignored). A legacy folder is tried
// only when it is absolute: a relative or empty one would read whatever
// the process's current folder holds. Logs the matching DEBUG text.
ModelFileSource ResolveModelFile(const std::string& file_name,
                                 const std::function<bool(const std::string&)>& load,
                                 const ModelFolders& folders, const ModelFileTexts& texts);

}  // namespace Kestrune::CHE
