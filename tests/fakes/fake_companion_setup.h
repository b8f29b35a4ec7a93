#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrune::testing {

// The test programs of this folder and the real stand-in, as built.
std::filesystem::path FakeCompanionProgram();
std::filesystem::path ClientHostProgram();
std::filesystem::path StandInCompanionProgram();  // <bin>/LHM/KestruneLHMService

// Copies the fake companion to `destination` (mode 0755, folders created)
// and writes its behaviour to "<destination>.conf" (see
// fake_lhm_companion.cpp for the keys).
void InstallFakeCompanion(const std::filesystem::path& destination,
                          const std::map<std::string, std::string>& config = {});

// Copies the fake smartctl (tests/fakes/fake_smartctl.cpp) to
// `destination` (mode 0755, folders created) and writes its plan, one rule
// per entry ("<arguments>" or "*" -> actions), to "<destination>.conf".
std::filesystem::path FakeSmartctlProgram();
void InstallFakeSmartctl(const std::filesystem::path& destination,
                         const std::map<std::string, std::string>& plan);

// One run of a fake smartctl, from "<program>.log".
struct FakeSmartctlRun {
  std::vector<std::string> args;         // argv[0] left out
  std::vector<std::string> environment;  // "NAME=value"
  std::map<int, std::string> descriptors;  // open descriptor -> its target
};
std::vector<FakeSmartctlRun> ReadFakeSmartctlRuns(const std::filesystem::path& program);

// One record a fake companion received; `overlap` marks a request that
// arrived while another was still unanswered.
struct FakeRecord {
  bool overlap = false;
  std::string bytes;
};
std::vector<FakeRecord> ReadFakeRecords(const std::filesystem::path& record_file);

// Live processes whose executable is `program` (zombies have none).
std::vector<int> ProcessesRunning(const std::filesystem::path& program);
// Children of this process that ended and were never reaped.
std::vector<int> UnreapedChildren();

}  // namespace kestrune::testing
