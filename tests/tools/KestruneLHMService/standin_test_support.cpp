#include "tests/tools/KestruneLHMService/standin_test_support.h"

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/platform/process/child_process.h"
#include "LHMService/integration/lhm_pipe_transport.h"
#include "LHMService/integration/lhm_service_loader.h"


namespace kestrune::lhm_standin::testing {
namespace fs = std::filesystem;
using kestrune::testing::FixturePath;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;

namespace {

// Energy added on each advance; over the one-second clock step in TwoSamples this is 15 J per
// second, which is 15 W.
constexpr std::uint64_t kRaplStepUj = 15'000'000;
// Core k gains kBusyTicksBase + 10 * (k % 9) busy ticks out of kTicksPerSecond, and the rest as
// idle ticks. For example, core 3 gets 40 busy and 60 idle ticks, which is 40% load; loads cycle
// from 10% to 90%.
constexpr std::uint64_t kBusyTicksBase = 10;
constexpr int kTicksPerSecond = 100;

// Splits on runs of whitespace, so padding and empty fields disappear.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Replaces the first word with `head`. For example, Join({"cpu","1","2"}, "cpu ") gives "cpu  1
// 2", which keeps the aggregate line's double space.
std::string Join(const std::vector<std::string>& words, std::string_view head) {
  std::string line(head);
  for (std::size_t i = 1; i < words.size(); ++i) line += " " + words[i];
  return line;
}

// Adds busy ticks to field 1 (user) and idle ticks to field 4 (idle) of each per-core line; other
// fields are untouched. Lines with four or fewer words pass through unchanged. A missing file is a
// no-op.
void AdvanceProcStat(const fs::path& file) {
  if (!fs::exists(file)) return;
  std::istringstream in(ReadFile(file));
  std::vector<std::string> lines;
  std::uint64_t total_busy = 0, total_idle = 0;
  std::size_t total_line = 0;
  for (std::string line; std::getline(in, line);) {
    auto words = Words(line);
    if (!words.empty() && words[0].rfind("cpu", 0) == 0 && words.size() > 4) {
      if (words[0] == "cpu") {
        total_line = lines.size();
      } else {
        // The core index comes from the name after "cpu". stoi throws if that suffix does not
        // start with a digit.
        const int k = std::stoi(words[0].substr(3));
        const std::uint64_t busy = kBusyTicksBase + 10 * static_cast<std::uint64_t>(k % 9);
        words[1] = std::to_string(std::stoull(words[1]) + busy);
        words[4] = std::to_string(std::stoull(words[4]) + (kTicksPerSecond - busy));
        total_busy += busy;
        total_idle += kTicksPerSecond - busy;
        line = Join(words, words[0]);
      }
    }
    lines.push_back(line);
  }
  // The aggregate line is rewritten only after the loop, because its increments are the sums over
  // all the core lines that follow it.
  auto total = Words(lines[total_line]);
  total[1] = std::to_string(std::stoull(total[1]) + total_busy);
  total[4] = std::to_string(std::stoull(total[4]) + total_idle);
  lines[total_line] = Join(total, "cpu ");
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  WriteFile(file, text);
}

// Wraps like a hardware counter. For example, an energy of range − 5,000,000 becomes 10,000,000.
void AdvanceRapl(const fs::path& zone) {
  if (!fs::exists(zone / "energy_uj")) return;
  const std::uint64_t energy = std::stoull(ReadFile(zone / "energy_uj"));
  const std::uint64_t range = std::stoull(ReadFile(zone / "max_energy_range_uj"));
  std::uint64_t next = energy + kRaplStepUj;
  if (next > range) next -= range;
  WriteFile(zone / "energy_uj", std::to_string(next) + "\n");
}

// A directory that cannot be iterated ends the loop silently, as does any error during iteration.
void AdvanceBlockStats(const fs::path& block) {
  std::error_code ec;
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path stat = it->path() / "stat";
    if (!fs::exists(stat)) continue;
    auto words = Words(ReadFile(stat));
    // The empty first word makes the indexes 1-based, matching the field numbers of a block stat
    // line.
    words.insert(words.begin(), "");
    // With 512-byte sectors, these increments are 1 MiB read and 2 MiB written per second, and 250
    // ms of io_ticks is 25% busy.
    words[3] = std::to_string(std::stoull(words[3]) + 2048);   // read sectors
    words[7] = std::to_string(std::stoull(words[7]) + 4096);   // written sectors
    words[10] = std::to_string(std::stoull(words[10]) + 250);  // io_ticks
    WriteFile(stat, Join(words, "") + "\n");
  }
}

}  // namespace

HostFixture::HostFixture(std::string_view tree) {
  // copy_symlinks keeps links as links, which sysfs-style trees rely on.
  fs::copy(FixturePath(fs::path("host") / tree), root(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

HostFixture::HostFixture() = default;

// Each advancer skips what is absent, so a tree with only proc files still advances.
void HostFixture::AdvanceCounters() {
  AdvanceProcStat(root() / "proc/stat");
  AdvanceRapl(root() / "sys/class/powercap/intel-rapl:0");
  AdvanceBlockStats(root() / "sys/block");
}

std::pair<HostSample, HostSample> HostFixture::TwoSamples() {
  HostSampler sampler(platform::HostRoot(root()), clock_);
  // Rescan runs before the first Sample so that the sampler knows which files to read.
  sampler.Rescan();
  HostSample first = sampler.Sample();
  AdvanceCounters();
  clock_.Advance(std::chrono::seconds(1));
  HostSample second = sampler.Sample();
  return {std::move(first), std::move(second)};
}

// Logical CPUs list every core's first thread before any siblings. For example, with 2 packages, 2
// cores and 2 threads, cpu 5 has slot 1 (package 0, core 1) and cpu 2 has slot 2 (package 1, core
// 0). Every core line is identical and the aggregate line is all zeros. The meminfo values give
// 75% memory load.
void BuildSmtTree(const fs::path& root, int packages, int cores, int threads) {
  const int logical = packages * cores * threads;
  std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  std::string cpuinfo;
  for (int cpu = 0; cpu < logical; ++cpu) {
    const int core_slot = cpu % (packages * cores);  // siblings come after all first threads
    const int package = core_slot / cores;
    const int core_id = core_slot % cores;
    stat += "cpu" + std::to_string(cpu) + " 1000 0 500 9000 10 0 5 0 0 0\n";
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\nmodel name\t: Intel(R) Xeon(R) Platinum 8592+\n\n";
    const fs::path base = root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu));
    WriteFile(base / "topology/physical_package_id", std::to_string(package) + "\n");
    WriteFile(base / "topology/core_id", std::to_string(core_id) + "\n");
    WriteFile(base / "cpufreq/scaling_cur_freq", std::to_string(2000000 + cpu * 1000) + "\n");
  }
  WriteFile(root / "proc/stat", stat);
  WriteFile(root / "proc/cpuinfo", cpuinfo);
  WriteFile(root / "proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: 250000 kB\n");
  WriteFile(root / "sys/devices/system/cpu/online", "0-" + std::to_string(logical - 1) + "\n");
  for (int package = 0; package < packages; ++package) {
    const std::string device = "coretemp." + std::to_string(package);
    const std::string hwmon = "hwmon" + std::to_string(package);
    const fs::path chip = root / "sys/devices/platform" / device / "hwmon" / hwmon;
    WriteFile(chip / "name", "coretemp\n");
    WriteFile(chip / "temp1_label", "Package id " + std::to_string(package) + "\n");
    // Temperatures are in millidegrees. Each package gets temp1, and core c gets temp(c+2) with
    // label "Core c".
    WriteFile(chip / "temp1_input", std::to_string(60000 + package * 1000) + "\n");
    for (int core = 0; core < cores; ++core) {
      const std::string n = std::to_string(core + 2);
      WriteFile(chip / ("temp" + n + "_label"), "Core " + std::to_string(core) + "\n");
      WriteFile(chip / ("temp" + n + "_input"), std::to_string(40000 + core * 100 + package * 10) + "\n");
    }
    // These links mirror the sysfs layout, so a scan of sys/class/hwmon resolves back to the
    // platform device.
    fs::create_directory_symlink("../../../" + device, chip / "device");
    fs::create_directories(root / "sys/class/hwmon");
    fs::create_directory_symlink("../../devices/platform/" + device + "/hwmon/" + hwmon,
                                 root / "sys/class/hwmon" / hwmon);
  }
}

namespace {

// Hands one reply to the client as if the companion had sent it.
class ReplyTransport final : public hardware::LHMPipeTransport {
 public:
  explicit ReplyTransport(std::string reply) : reply_(std::move(reply)) {}
  // Open hands out a fixed value that the other methods ignore.
  int Open() override { return 7; }
  std::uint32_t Write(int, std::string_view, std::chrono::milliseconds) override { return hardware::kPipeOk; }
  std::uint32_t ReadOnce(int, char* buffer, std::size_t capacity, std::chrono::milliseconds,
                         std::size_t& bytes_read) override {
    // Nothing is consumed: every read copies again from the start of the reply, truncated to
    // `capacity`.
    bytes_read = std::min(capacity, reply_.size());
    std::copy_n(reply_.data(), bytes_read, buffer);
    return hardware::kPipeOk;
  }
  std::optional<platform::PeerCredentials> Peer(int) override {
    // Reports this process's own ids, so the client's peer check sees a same-user peer.
    return platform::PeerCredentials{::getpid(), ::geteuid(), ::getegid()};
  }
  void Close(int) override {}

 private:
  std::string reply_;
};

}  // namespace

hardware::AllSensorData ParseWithClient(const std::string& reply) {
  hardware::LHMServiceWrapperOptions options;
  options.transport = std::make_shared<ReplyTransport>(reply);
  hardware::LHMServiceWrapper client(std::move(options));
  // EXPECT rather than ASSERT, so GetAllSensors still runs and returns whatever it can after a
  // failed connect.
  EXPECT_TRUE(client.ConnectPipe());
  return client.GetAllSensors();
}

fs::path StandinPath() { return kestrune::testing::BinaryDir() / "bin" / "LHM" / "KestruneLHMService"; }

StandinProcess::StandinProcess(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& environment,
                               std::optional<uid_t> run_as_uid) {
  std::vector<std::string> env_strings = platform::EnvironmentWith(environment);
  std::vector<char*> envp;
  // The char pointers point into env_strings and argv_strings, which must stay alive until spawn
  // or exec has run.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{StandinPath().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (!run_as_uid) {
    const int rc = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
    return;
  }
  // Only async-signal-safe calls between fork and exec.
  const uid_t uid = *run_as_uid;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Groups are dropped first and uid is changed last, because after setuid the process can no
    // longer change its groups. The uid is also used as the gid. Exit code 126 marks a failed drop
    // and 127 a failed exec, and WaitForExit reports each.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

StandinProcess::~StandinProcess() {
  // A child whose exit has already been observed has been reaped, so it is neither signalled nor
  // waited for again.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Polls every 2 ms without blocking. A timeout of zero checks once.
std::optional<int> StandinProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by a signal reports 128 plus the signal number; SIGKILL gives 137. The
      // result is cached and returned on later calls.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void StandinProcess::Signal(int signal_number) const {
  // Does nothing once the exit has been seen, so a reaped pid is never signalled.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signal_number);
}

}  // namespace kestrune::lhm_standin::testing
