/*
 * Installs and inspects the fake test programs. It copies built helpers from BinaryDir and writes
 * a generated .conf beside each one. It parses the logs and record files those helpers write, and
 * scans /proc for live copies of a program and for zombie children of this process. The fixture
 * checks the /proc results at tear-down so that nothing outlives a test.
 */
#include "tests/fakes/fake_companion_setup.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace fs = std::filesystem;

fs::path FakeCompanionProgram() { return BinaryDir() / "bin" / "kestrune_fake_lhm_companion"; }
fs::path ClientHostProgram() { return BinaryDir() / "bin" / "kestrune_lhm_client_host"; }
fs::path StandInCompanionProgram() { return BinaryDir() / "bin" / "LHM" / "KestruneLHMService"; }

namespace {

// Copies a test program to `destination` (mode 0755) with its behaviour in
// "<destination>.conf", one "<key><separator><value>" line per entry.
void InstallProgram(const fs::path& program, const fs::path& destination,
                    const std::map<std::string, std::string>& config, const std::string& separator) {
  fs::create_directories(destination.parent_path());
  // overwrite_existing lets a test reinstall over an earlier copy. The copy is then made
  // executable.
  fs::copy_file(program, destination, fs::copy_options::overwrite_existing);
  fs::permissions(destination, fs::perms(0755));
  std::string text;
  for (const auto& [key, value] : config) text += key + separator + value + "\n";
  WriteFile(destination.string() + ".conf", text);
}

}  // namespace

void InstallFakeCompanion(const fs::path& destination, const std::map<std::string, std::string>& config) {
  InstallProgram(FakeCompanionProgram(), destination, config, "=");
}

fs::path FakeSmartctlProgram() { return BinaryDir() / "bin" / "kestrune_fake_smartctl"; }

void InstallFakeSmartctl(const fs::path& destination, const std::map<std::string, std::string>& plan) {
  InstallProgram(FakeSmartctlProgram(), destination, plan, " => ");
}

std::vector<FakeSmartctlRun> ReadFakeSmartctlRuns(const fs::path& program) {
  std::vector<FakeSmartctlRun> runs;
  // Lines before the first "run", "end" lines and unknown lines are all skipped.
  std::istringstream lines(ReadFile(program.string() + ".log"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "run") {
      runs.emplace_back();
    } else if (runs.empty() || line == "end") {
      continue;
    } else if (line.rfind("arg ", 0) == 0) {
      runs.back().args.push_back(line.substr(4));
    } else if (line.rfind("env ", 0) == 0) {
      runs.back().environment.push_back(line.substr(4));
    } else if (line.rfind("fd ", 0) == 0) {
      // For "fd 3 /dev/null", blank is 4, the number is "3" and the target is "/dev/null". With no
      // second blank, the target is empty and the rest of the line is read as the number.
      const std::size_t blank = line.find(' ', 3);
      runs.back().descriptors[std::atoi(line.substr(3, blank - 3).c_str())] =
          blank == std::string::npos ? std::string() : line.substr(blank + 1);
    }
  }
  return runs;
}

std::vector<FakeRecord> ReadFakeRecords(const fs::path& record_file) {
  const std::string text = ReadFile(record_file);
  std::vector<FakeRecord> records;
  std::size_t at = 0;
  // The length is taken verbatim, so the bytes may hold colons or newlines. "-1:overlap\n" becomes
  // an overlap record with no bytes.
  while (at < text.size()) {
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    const long length = std::strtol(text.substr(at, colon - at).c_str(), nullptr, 10);
    if (length < 0) {
      records.push_back({true, {}});
      at = text.find('\n', colon) + 1;
      continue;
    }
    records.push_back({false, text.substr(colon + 1, static_cast<std::size_t>(length))});
    // Skips the bytes and their newline. For "5:hello\n" starting at 0, the colon is at 1, so the
    // next record starts at 1+1+5+1 = 8.
    at = colon + 1 + static_cast<std::size_t>(length) + 1;
  }
  return records;
}

std::vector<int> ProcessesRunning(const fs::path& program) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // A process whose exe link cannot be read, such as a zombie, is left out. The match is an
    // exact path comparison, so a relative or non-canonical path matches nothing.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe == program) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<int> UnreapedChildren() {
  std::vector<int> pids;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<comm>) <state> <ppid> ..."; comm may hold spaces.
    const std::string stat = ReadFile(entry.path() / "stat");
    // rfind finds the last ')', because comm may itself contain ')'. The text after it is "
    // <state> <ppid> ...".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    // State "Z" marks a zombie, and it counts only when its parent is this process.
    if (state == "Z" && ppid == self) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace kestrune::testing
