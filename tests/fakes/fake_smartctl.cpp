// A stand-in for smartctl, for tests of the SMART runner. It answers each
// argument list from a plan in "<program>.conf" beside itself (the runner
// gives it a fixed environment, so the plan cannot come from there). One
// rule per line, "<arguments joined by one blank> => <actions>", or
// "* => <actions>" for every list without a rule of its own:
//   exit N        end with status N (default 0)
//   file PATH     print the bytes of PATH
//   text WORDS    print the rest of the line, "\n" read as a line feed
//   nul           print "{\"a\":1}", a NUL byte, then "garbage"
//   hang          print nothing and never end
//   flood         print without end
// A list with no rule at all prints nothing and ends with status 1.
//
// Every run appends to "<program>.log": a line "run", one "arg <text>" per
// argument (argv[0] left out), one "env <entry>" per environment entry, one
// "fd <n> <target>" per open descriptor, then "end".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> ReadPlan(const fs::path& program) {
  std::map<std::string, std::string> plan;
  std::istringstream lines(ReadAll(program.string() + ".conf"));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    plan[line.substr(0, arrow)] = line.substr(arrow + 4);
  }
  return plan;
}

void Log(const fs::path& program, const std::vector<std::string>& args) {
  std::string record = "run\n";
  for (const std::string& arg : args) record += "arg " + arg + "\n";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    record += std::string("env ") + *entry + "\n";
  }
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(fd.path(), link_error);
    if (target.filename() == "fd") continue;  // the listing itself
    record += "fd " + fd.path().filename().string() + " " + target.string() + "\n";
  }
  record += "end\n";
  // O_APPEND keeps records whole when runs overlap.
  const int out = ::open((program.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    (void)!::write(out, record.data(), record.size());
    ::close(out);
  }
}

void WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  std::vector<std::string> args(argv + 1, argv + argc);
  Log(program, args);

  std::string key;
  for (const std::string& arg : args) key += (key.empty() ? "" : " ") + arg;
  const auto plan = ReadPlan(program);
  auto rule = plan.find(key);
  if (rule == plan.end()) rule = plan.find("*");
  if (rule == plan.end()) return 1;

  int status = 0;
  std::istringstream actions(rule->second);
  std::string action;
  while (actions >> action) {
    if (action == "exit") {
      actions >> status;
    } else if (action == "file") {
      std::string path;
      actions >> path;
      WriteAll(ReadAll(path));
    } else if (action == "text") {
      std::string rest;
      std::getline(actions, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      for (std::size_t at = rest.find("\\n"); at != std::string::npos; at = rest.find("\\n", at + 1)) {
        rest.replace(at, 2, 1, '\n');
      }
      WriteAll(rest);
    } else if (action == "nul") {
      WriteAll(std::string("{\"a\":1}\0garbage", 15));
    } else if (action == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (action == "flood") {
      const std::string block(65536, 'x');
      for (;;) WriteAll(block);
    }
  }
  return status;
}
