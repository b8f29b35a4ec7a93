#include "tests/fakes/fake_companion_setup.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace fs = std::filesystem;

fs::path FakeCompanionProgram() { return BinaryDir() / "bin" / "kestrune_fake_lhm_companion"; }
fs::path ClientHostProgram() { return BinaryDir() / "bin" / "kestrune_lhm_client_host"; }
fs::path StandInCompanionProgram() { return BinaryDir() / "bin" / "LHM" / "KestruneLHMService"; }

void InstallFakeCompanion(const fs::path& destination, const std::map<std::string, std::string>& config) {
  fs::create_directories(destination.parent_path());
  fs::copy_file(FakeCompanionProgram(), destination, fs::copy_options::overwrite_existing);
  fs::permissions(destination, fs::perms(0755));
  std::string text;
  for (const auto& [key, value] : config) text += key + "=" + value + "\n";
  WriteFile(destination.string() + ".conf", text);
}

std::vector<FakeRecord> ReadFakeRecords(const fs::path& record_file) {
  const std::string text = ReadFile(record_file);
  std::vector<FakeRecord> records;
  std::size_t at = 0;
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
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrune::testing
