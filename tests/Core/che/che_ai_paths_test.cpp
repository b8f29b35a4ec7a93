/*
 * Tests where the model files are looked for and created. ResolveModelFile is driven with a fake
 * loader over three folders: the model folder, then the ProgramData legacy database folder, then
 * the exe legacy folder. The first file the loader accepts wins; an accepted legacy file is copied
 * into the model folder, and one log line taken from the given texts names the source. Other tests
 * cover skipping folders that are not absolute, the layout and 0700 mode of the model folder under
 * a fake ProgramData, and the start-up log of an engine that finds no saved models.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/che/che_ai_paths.h"
#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

namespace fs = std::filesystem;
using testing::CheLogCapture;

// One log text per outcome, in the order model folder, ProgramData legacy, exe legacy and none;
// each case expects exactly the matching text.
const ModelFileTexts kTexts{"from che_ai", "from ProgramData", "from exe", "fresh"};

// Creates the parent folders first, so a file can be placed in a legacy folder that does not exist
// yet.
void Write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loader that accepts files holding "good" and records every path it
// was given.
struct FakeLoader {
  std::vector<std::string> paths;
  // The path is recorded before the file is read, so rejected attempts appear in paths too.
  bool operator()(const std::string& path) {
    paths.push_back(path);
    return Read(path) == "good";
  }
};

TEST(ModelFileResolutionTest, TheModelFolderComesFirstAndALegacyFileMovesInOnce) {
  const struct {
    const char* name;
    const char* in_model;  // nullptr: no file there
    const char* in_program_data;
    const char* in_exe;
    ModelFileSource source;
    const char* text;
    const char* model_after;  // nullptr: still no file in the model folder
  } cases[] = {
      {"model folder and legacy", "good", "good", nullptr, ModelFileSource::kModelFolder,
       "from che_ai", "good"},
      {"only ProgramData legacy", nullptr, "good", nullptr, ModelFileSource::kProgramDataLegacy,
       "from ProgramData", "good"},
      {"only exe legacy", nullptr, nullptr, "good", ModelFileSource::kExeLegacy, "from exe",
       "good"},
      {"a rejected legacy file, then the next", nullptr, "bad", "good",
       ModelFileSource::kExeLegacy, "from exe", "good"},
      {"a rejected legacy file alone", nullptr, "bad", nullptr, ModelFileSource::kNone, "fresh",
       nullptr},
      {"nothing anywhere", nullptr, nullptr, nullptr, ModelFileSource::kNone, "fresh", nullptr},
  };
  // Each case gets its own temporary root, so files from one case never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::TempDir root("kestrune-models");
    // The folders are given in the order model, ProgramData legacy, exe legacy.
    const ModelFolders folders{root / "Kestrune" / "che_ai", root / "Kestrune" / "database",
                               root / "exe" / "database"};
    fs::create_directories(folders.model);
    if (c.in_model) Write(folders.model / "lstm_model.dat", c.in_model);
    if (c.in_program_data) Write(folders.legacy_program_data / "lstm_model.dat", c.in_program_data);
    if (c.in_exe) Write(folders.legacy_exe / "lstm_model.dat", c.in_exe);
    CheLogCapture log;
    FakeLoader loader;
    // std::ref makes the resolver call this loader rather than a copy.
    EXPECT_EQ(ResolveModelFile("lstm_model.dat", std::ref(loader), folders, kTexts), c.source);
    // Exactly one che_engine log line must be written per resolution.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.text});
    const fs::path model_file = folders.model / "lstm_model.dat";
    // A legacy file the loader rejected is never copied into the model folder.
    EXPECT_EQ(fs::exists(model_file), c.model_after != nullptr);
    // The legacy files stay where they were.
    if (c.in_program_data) {
      EXPECT_TRUE(fs::exists(folders.legacy_program_data / "lstm_model.dat"));
    }
    if (c.model_after) {
      // The next start finds it in the model folder.
      FakeLoader next;
      // After the copy, a second resolution stops at the model folder.
      EXPECT_EQ(ResolveModelFile("lstm_model.dat", std::ref(next), folders, kTexts),
                ModelFileSource::kModelFolder);
    }
  }
}

// Without a data root, a legacy folder would be relative: the file of that
// name in whatever folder the service runs in is never read.
TEST(ModelFileResolutionTest, AFolderThatIsNotAbsoluteIsNeverTried) {
  kestrune::testing::TempDir root("kestrune-models");
  Write(root / "lstm_model.dat", "good");
  // Both files hold "good", so the only way to get kNone is for the empty and relative legacy
  // folders never to be tried.
  Write(root / "database" / "lstm_model.dat", "good");
  const fs::path previous = fs::current_path();
  // The working folder is set to the root so that the empty and "database" folders would resolve
  // onto those two files, and it is restored before any expectation runs.
  fs::current_path(root.path());
  FakeLoader loader;
  const ModelFolders folders{root / "che_ai", fs::path(), fs::path("database")};
  const auto source = ResolveModelFile("lstm_model.dat", std::ref(loader), folders, kTexts);
  fs::current_path(previous);
  EXPECT_EQ(source, ModelFileSource::kNone);
  // Only the absolute model folder was offered to the loader.
  EXPECT_EQ(loader.paths, std::vector<std::string>{(root / "che_ai" / "lstm_model.dat").string()});
}

TEST(ModelFolderTest, TheModelFolderIsAPrivateFolderOfTheProduct) {
  kestrune::testing::TempDir root("kestrune-models");
  // ProgramData points at the temporary root, and the elevation probe reports not elevated.
  kestrune::testing::FakeEnvironment env{{"ProgramData", root.path().string()}};
  kestrune::testing::FakeElevationProbe elevation{false};
  const fs::path folder = GetCheAiDirectory(env, elevation);
  EXPECT_EQ(folder, root / "Kestrune" / "che_ai");
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(Database::testing::ModeOf(folder), 0700);
  EXPECT_EQ(GetCheAiFilePath("neural_network.dat", env, elevation),
            (root / "Kestrune" / "che_ai" / "neural_network.dat").string());
  EXPECT_EQ(LegacyProgramDataDatabaseDirectory(env, elevation), root / "Kestrune" / "database");

  kestrune::testing::FakeEnvironment no_root;
  // Without ProgramData the legacy folder is an empty path, which resolution then skips as not
  // absolute.
  EXPECT_EQ(LegacyProgramDataDatabaseDirectory(no_root, elevation), fs::path());
  EXPECT_EQ(LegacyExeDatabaseDirectory(), GetExecutableDirectory() / "database");
  EXPECT_TRUE(GetExecutableDirectory().is_absolute());
}

TEST(ModelFolderTest, AStartWithoutModelFilesSaysBothStartFresh) {
  Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  CheLogCapture log;
  kestrune::testing::FakeClock clock;
  CHEEngine::Services services;
  services.clock = &clock;
  CHEEngine engine(std::move(services));
  // Initialize gets null as its first argument and the opened handler as its second.
  ASSERT_TRUE(engine.Initialize(nullptr, &stack.handler));
  const auto lines = log.Lines();
  const std::vector<std::string> expected{
      "[CHE] Loading saved learning data (crash recovery mode)...",
      "[CHE] No previous learning data found - starting fresh",
      "[CHE] LSTM network initialized with config",
      "[CHE] No saved LSTM model found - starting fresh training",
      "[CHE] No saved neural network found - using fresh weights",
      "[SAVE_MANAGER] Initialized with CHE engine and database handler",
      "[CHE] Engine initialized successfully with v2 enhancements"};
  // Each expected line must appear after the one before it, with other lines allowed in between.
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << line;
  }
  // Initialize leaves the default model folder in place on disk.
  EXPECT_TRUE(fs::exists(GetCheAiDirectory()));
}

}  // namespace
}  // namespace Kestrune::CHE
