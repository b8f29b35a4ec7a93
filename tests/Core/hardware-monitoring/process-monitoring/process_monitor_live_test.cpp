// The process views of this machine, read through the hardware monitor's
// process operations exactly as the telemetry collector reads them. Real
// clock and real processes; registered to run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/gpu/drm_client_source.h"
#include "Core/platform/base/elevation.h"
#include "Core/platform/base/process.h"
#include "LHMService/integration/ilhm_wrapper.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid that carries the "System interrupts" row, asserted at the end of the first test.
constexpr std::uint32_t kInterruptsPid = 4294967295u;
// Large enough that no view is cut short, so Find sees every row.
constexpr std::uint64_t kAllRows = 100000;
constexpr auto kUpdateInterval = 250ms;
// One list refresh (2 s) plus one update, with room for a loaded machine.
constexpr auto kGoneWithin = 2s + kUpdateInterval + 1s;
// How long a test waits for its expectations to settle under a real clock.
constexpr auto kSettleWithin = 15s;
// The holder child is started with this size and must show at least this much in all three memory
// figures.
constexpr std::uint64_t kHeldMiB = 100;

// A companion that never connects: this test needs only the process side.
class AbsentCompanion final : public ILHMWrapper {
 public:
  // Returning false leaves the hardware monitor without a companion; only its process views are
  // used here.
  bool Initialize() override { return false; }
  void Shutdown() override {}
  void Refresh() override {}
  AllSensorData GetAllSensors() const override { return {}; }
  std::vector<LHMSensorData> GetCpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetGpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetMemorySensors() override { return {}; }
  std::vector<LHMSensorData> GetStorageSensors() override { return {}; }
  std::vector<LHMSensorData> GetMotherboardSensors() override { return {}; }
  bool IsConnected() const override { return false; }
};

// Puts the program path in front of the arguments as argv[0] and runs the child with an
// environment from EnvironmentWith and the temporary directory as its working directory. A failed
// spawn is recorded as a test failure, and the default child is still returned.
platform::ChildProcess Start(const fs::path& program, std::vector<std::string> args) {
  platform::SpawnRequest request;
  request.program = program;
  request.argv = std::move(args);
  request.argv.insert(request.argv.begin(), program.string());
  request.envp = platform::EnvironmentWith({});
  request.working_directory = fs::temp_directory_path();
  platform::ChildProcess child;
  EXPECT_EQ(platform::ChildProcess::Spawn(request, child), 0) << program;
  return child;
}

// Compares as unsigned, so a negative pid such as the interrupts pid cast to int still matches its
// row; returns a copy of the row.
std::optional<ProcessInfo> Find(const std::vector<ProcessInfo>& rows, int pid) {
  for (const auto& row : rows) {
    if (row.pid == static_cast<std::uint32_t>(pid)) return row;
  }
  return std::nullopt;
}

class ProcessMonitorLiveTest : public ::testing::Test {
 protected:
  ProcessMonitorLiveTest() {
    HardwareMonitorOptions options;
    // The stop token is ignored; each request gets a companion that never connects.
    options.create_lhm_wrapper = [](std::stop_token) {
      return std::make_unique<AbsentCompanion>();
    };
    monitor_ = std::make_unique<HardwareMonitor>(std::move(options));
  }
  // Kills each child and waits for it, which reaps it, before the monitor is destroyed; a test
  // that ended early leaves no zombies behind.
  ~ProcessMonitorLiveTest() override {
    for (auto& child : children_) {
      child.Kill();
      child.WaitForExit(5s);
    }
    monitor_.reset();
  }

  // The returned reference is only good until the next push_back moves the vector, so callers read
  // pid() at once.
  platform::ChildProcess& Spawn(const fs::path& program, std::vector<std::string> args) {
    children_.push_back(Start(program, std::move(args)));
    return children_.back();
  }

  // Updates every 250 ms until `done` holds or `limit` passed.
  bool UpdateUntil(std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
    // The update comes before the check, so done always sees fresh views, and at least one update
    // runs even if the limit has already passed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      monitor_->UpdateProcesses();
      if (done()) return true;
      // The deadline is checked after done, so an update made just before the limit still counts.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kUpdateInterval);
    }
  }

  // The memory view is asked for with 2; view 1 is read further down only when there is no GPU.
  std::vector<ProcessInfo> Cpu() const { return monitor_->GetTopProcesses(0, kAllRows); }
  std::vector<ProcessInfo> Memory() const { return monitor_->GetTopProcesses(2, kAllRows); }

  std::unique_ptr<HardwareMonitor> monitor_;
  std::vector<platform::ChildProcess> children_;
};

TEST_F(ProcessMonitorLiveTest, ChildrenAppearRankAndLeave) {
  const fs::path load_child = testing::BinaryDir() / "bin" / "kestrune_process_load_child";
  ASSERT_TRUE(fs::exists(load_child));
  ASSERT_TRUE(fs::exists("/usr/bin/sleep"));
  testing::TempDir disguise;
  // A copy of sleep named svchost.exe under a temporary folder, so the monitor's name check marks
  // it suspicious.
  const fs::path fake_host = disguise / "svchost.exe";
  fs::copy_file("/usr/bin/sleep", fake_host);

  const int sleeper = Spawn("/usr/bin/sleep", {"30"}).pid();
  const int spinner = Spawn(load_child, {"spin"}).pid();
  const int holder = Spawn(load_child, {"hold", std::to_string(kHeldMiB)}).pid();
  const int host = Spawn(fake_host, {"30"}).pid();

  const std::string own_name = platform::ExecutablePath()->filename().string();
  const int online = platform::CpuTopologyReader().Read().online_count;
  // The share of the machine that one busy thread fills; with 8 online CPUs it is 12.5%, so the
  // spinner must show between 6.25 and 13.75.
  const double one_thread = 100.0 / std::max(online, 1);

  // Every expectation at once, on one set of views.
  std::string failure;
  // All conditions sit in one predicate, so passing means they held together on the same update;
  // failure keeps the last reason for the assert message.
  const bool settled = UpdateUntil(kSettleWithin, [&] {
    const auto cpu = Cpu();
    const auto memory = Memory();
    const auto sleep_row = Find(cpu, sleeper);
    const auto spin_row = Find(cpu, spinner);
    const auto hold_row = Find(memory, holder);
    const auto host_row = Find(cpu, host);
    if (!sleep_row || !spin_row || !hold_row || !host_row) {
      failure = "a child is missing";
      return false;
    }
    // The busy child ranks above its idle siblings. Whether it also ranks
    // first on the machine depends on what else runs there (another test,
    // a build), so that is not asked.
    const auto rank = [&cpu](int pid) {
      return std::find_if(cpu.begin(), cpu.end(),
                          [pid](const ProcessInfo& r) { return r.pid == static_cast<std::uint32_t>(pid); });
    };
    // Iterator order is rank order in the CPU view; all four rows were found above, so none of
    // these is end().
    if (rank(spinner) > rank(sleeper) || rank(spinner) > rank(host)) {
      failure = "spinner ranks below an idle sibling";
      return false;
    }
    if (spin_row->cpu_percent < one_thread * 0.5 || spin_row->cpu_percent > one_thread * 1.1) {
      failure = "spinner at " + std::to_string(spin_row->cpu_percent);
      return false;
    }
    // The holder touched every page, so its total, private and private working-set figures must
    // each reach the held size.
    if (hold_row->memory_mb < kHeldMiB || hold_row->private_memory_mb < kHeldMiB ||
        hold_row->private_working_set_mb < kHeldMiB) {
      failure = "holder at " + std::to_string(hold_row->memory_mb);
      return false;
    }
    return true;
  });
  ASSERT_TRUE(settled) << failure;

  const auto cpu = Cpu();
  const auto memory = Memory();
  const auto sleep_row = Find(cpu, sleeper);
  EXPECT_EQ(sleep_row->name, "sleep");
  EXPECT_EQ(sleep_row->executable_path, "/usr/bin/sleep");
  // The children are spawned by the test binary itself, so the sleeper's parent name is this
  // executable's file name.
  EXPECT_EQ(sleep_row->parent_name, own_name);

  const auto in_memory_view = [&](int pid) {
    return std::find_if(memory.begin(), memory.end(), [&](const ProcessInfo& r) {
      return r.pid == static_cast<std::uint32_t>(pid);
    });
  };
  // Earlier in the memory view means more memory, so the holder must come before the sleeper.
  EXPECT_LT(in_memory_view(holder), in_memory_view(sleeper));

  // rfind at position 0 tests for the prefix; the text after it is not checked.
  EXPECT_EQ(Find(cpu, host)->name.rfind("?????? SUSPICIOUS: svchost.exe", 0), 0u)
      << Find(cpu, host)->name;

  const auto idle = Find(cpu, 0);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->name, "System Idle Process");
  EXPECT_EQ(idle->executable_path, "");
  ASSERT_TRUE(Find(cpu, static_cast<int>(kInterruptsPid)).has_value());
  EXPECT_EQ(Find(cpu, static_cast<int>(kInterruptsPid))->name, "System interrupts");
  // The idle entry appears in the CPU view only, never in the memory view.
  EXPECT_FALSE(Find(memory, 0).has_value());

  EXPECT_TRUE(monitor_->GetTopDiskProcesses(kAllRows).empty());
  int drm_error = 0;
  // The GPU view must be empty only when no DRM adapter is listed; with an adapter it is not
  // checked.
  if (platform::DrmClientSource().ListAdapters(drm_error).empty()) {
    EXPECT_TRUE(monitor_->GetTopProcesses(1, kAllRows).empty());  // no GPU with client figures
  }
  // The network view holds only rows with traffic or at least one connection.
  for (const auto& row : monitor_->GetTopNetworkProcesses(kAllRows)) {
    EXPECT_TRUE(row.network_total_recv_bytes > 0 || row.network_total_send_bytes > 0 ||
                row.connections_count > 0)
        << row.pid;
  }
  for (const auto& row : cpu) {
    EXPECT_EQ(row.gpu_data_source, "PDH") << row.pid;
    EXPECT_TRUE(row.state == "SAFE" || row.state == "CHECKING" || row.state == "SUSPICIOUS")
        << row.pid << " " << row.state;
    EXPECT_EQ(row.state, row.trust_verdict) << row.pid;
    EXPECT_EQ(row.uptime_seconds, 0u) << row.pid;
  }
  EXPECT_EQ(sleep_row->state, "SAFE");
  // The row limit is honored: 5 gives exactly five rows, and 0 gives none.
  EXPECT_EQ(monitor_->GetTopProcesses(0, 5).size(), 5u);
  EXPECT_TRUE(monitor_->GetTopProcesses(0, 0).empty());

  // Killed but not reaped: zombies have ended and leave every view.
  for (auto& child : children_) ASSERT_EQ(child.Kill(), 0);
  const std::vector<int> pids = {sleeper, spinner, holder, host};
  // A zombie has to leave within one list refresh plus one update, with a second of slack: 3.25 s
  // in all.
  const bool gone = UpdateUntil(kGoneWithin, [&] {
    for (const auto& view : {Cpu(), Memory()}) {
      for (const int pid : pids) {
        if (Find(view, pid)) return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(gone);
}

TEST_F(ProcessMonitorLiveTest, NetworkRowsShowEndpointsOfListenersAndDatagramSenders) {
  const fs::path load_child = testing::BinaryDir() / "bin" / "kestrune_process_load_child";
  // Neither child is connected to; each holds only its own socket on 127.0.0.1.
  const int listener = Spawn(load_child, {"listen"}).pid();
  const int datagrams = Spawn(load_child, {"udp"}).pid();
  std::optional<ProcessInfo> listen_row;
  std::optional<ProcessInfo> udp_row;
  EXPECT_TRUE(UpdateUntil(kSettleWithin, [&] {
    const auto network = monitor_->GetTopNetworkProcesses(kAllRows);
    listen_row = Find(network, listener);
    udp_row = Find(network, datagrams);
    return listen_row && udp_row;
  }));
  for (const auto& row : {listen_row, udp_row}) {
    ASSERT_TRUE(row.has_value());
    EXPECT_GE(row->connections_count, 1u) << row->pid;
    // Nothing connected to the listener; the kernel counts no UDP bytes.
    EXPECT_EQ(row->network_bytes_per_sec, 0.0) << row->pid;
    EXPECT_EQ(row->network_total_send_bytes, 0u) << row->pid;
    EXPECT_EQ(row->network_total_recv_bytes, 0u) << row->pid;
    EXPECT_EQ(row->name, "kestrune_process_load_child");
  }
}

// The median of `values` (not empty).
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For an even count this takes the upper middle value: {1, 2, 3, 4} gives 3.
  return values[values.size() / 2];
}

TEST_F(ProcessMonitorLiveTest, APacedSenderShowsItsBytesAndTheListenerWhatItReceived) {
  // Skipped rather than failed on an unprivileged run.
  if (!platform::IsElevated()) GTEST_SKIP() << "needs root: per-process bytes are read as root";
  constexpr std::uint64_t kPace = 4 * 1024 * 1024;  // bytes per second
  constexpr int kSeconds = 10;
  // The same integer arithmetic as the child: 4194304 / 50 = 83886 bytes per tick, times 50 ticks
  // times 10 s gives 41943000 bytes.
  constexpr std::uint64_t kWritten = kPace / 50 * 50 * kSeconds;
  const fs::path load_child = testing::BinaryDir() / "bin" / "kestrune_process_load_child";
  const testing::TempDir folder("kestrune-paced-send");
  // The child writes the port file through a rename, so once the file exists it is complete.
  const int listener = Spawn(load_child, {"listen", (folder / "port").string()}).pid();

  // Before any connection the listener shows its endpoint and no bytes.
  std::optional<ProcessInfo> listen_row;
  ASSERT_TRUE(UpdateUntil(kSettleWithin, [&] {
    listen_row = Find(monitor_->GetTopNetworkProcesses(kAllRows), listener);
    // Waits both for the listener's row and for the port file before the port is read.
    return listen_row.has_value() && fs::exists(folder / "port");
  }));
  EXPECT_GE(listen_row->connections_count, 1u);
  EXPECT_EQ(listen_row->network_bytes_per_sec, 0.0);
  EXPECT_EQ(listen_row->network_total_recv_bytes, 0u);
  // The file ends in a newline, which is cut off before the port is passed to the sender.
  const std::string port = testing::ReadFile(folder / "port");
  ASSERT_FALSE(port.empty());

  const auto started = std::chrono::steady_clock::now();
  const int sender = Spawn(load_child, {"send", port.substr(0, port.find('\n')),
                                        std::to_string(kPace), std::to_string(kSeconds)})
                         .pid();
  // Rates while the sender sends (leaving out its first and last second).
  std::vector<double> send_rates;
  std::uint32_t sender_connections = 0;
  // Sampling stops a second before the sender stops writing, and samples from the first 2 s are
  // dropped, so only steady-rate readings count.
  while (std::chrono::steady_clock::now() < started + std::chrono::seconds(kSeconds - 1)) {
    monitor_->UpdateProcesses();
    const auto row = Find(monitor_->GetTopNetworkProcesses(kAllRows), sender);
    if (row && std::chrono::steady_clock::now() > started + 2s) {
      send_rates.push_back(row->network_send_bytes_per_sec);
      sender_connections = std::max(sender_connections, row->connections_count);
    }
    std::this_thread::sleep_for(kUpdateInterval);
  }
  ASSERT_FALSE(send_rates.empty());
  // The median must be within a quarter of the pace: 4194304 bytes per second, give or take
  // 1048576.
  EXPECT_NEAR(Median(send_rates), static_cast<double>(kPace), 0.25 * kPace);
  EXPECT_GE(sender_connections, 1u);

  // After the send, while the sender still holds its connection, the
  // totals are exactly what was written; the listener may count the
  // sender's FIN as one more byte.
  std::optional<ProcessInfo> sender_row;
  // The sender keeps its connection open for 3 s after writing, which leaves a window to read
  // exact totals while both ends still exist.
  EXPECT_TRUE(UpdateUntil(kSettleWithin, [&] {
    const auto network = monitor_->GetTopNetworkProcesses(kAllRows);
    sender_row = Find(network, sender);
    listen_row = Find(network, listener);
    return sender_row && listen_row && sender_row->network_total_send_bytes == kWritten &&
           listen_row->network_total_recv_bytes >= kWritten;
  }));
  ASSERT_TRUE(sender_row && listen_row);
  EXPECT_EQ(sender_row->network_total_send_bytes, kWritten);
  EXPECT_GE(listen_row->network_total_recv_bytes, kWritten);
  // The listener may count at most one byte more than was written.
  EXPECT_LE(listen_row->network_total_recv_bytes, kWritten + 1);
}

TEST_F(ProcessMonitorLiveTest, ACopyInTheTemporaryFolderIsJudgedSuspicious) {
  testing::CaptureLogSink log;
  Logger::Instance().AttachSink(&log);
  // /var/tmp matches the temporary-folder rule wherever TMPDIR points.
  char folder_template[] = "/var/tmp/kestrune-trust-XXXXXX";
  // mkdtemp fills in the X characters of the template in place, so the folder path is read from
  // the array afterwards.
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  const fs::path copy = folder / "k";
  fs::copy_file("/usr/bin/sleep", copy);
  const int suspect = Spawn(copy, {"30"}).pid();
  const int original = Spawn("/usr/bin/sleep", {"30"}).pid();

  std::optional<ProcessInfo> first;
  ASSERT_TRUE(UpdateUntil(kSettleWithin, [&] {
    first = Find(Cpu(), suspect);
    return first.has_value();
  }));
  // On first sight the copy is already flagged with the temporary-folder reason while its verdict
  // is still pending.
  EXPECT_EQ(first->state, "CHECKING");
  EXPECT_EQ(first->trust_reason, "Running from temporary folder - commonly used by malware");

  std::optional<ProcessInfo> judged;
  // Within 10 s the trust check moves it to SUSPICIOUS and its reason is cleared, while the
  // original sleep stays SAFE.
  EXPECT_TRUE(UpdateUntil(10s, [&] {
    judged = Find(Cpu(), suspect);
    return judged && judged->state == "SUSPICIOUS";
  })) << (judged ? judged->state : "gone");
  EXPECT_EQ(judged->trust_reason, "");
  EXPECT_EQ(Find(Cpu(), original)->state, "SAFE");

  bool logged = false;
  for (const auto& entry : log.Entries()) {
    // The security check logs that the copy has no version information, naming its full path.
    logged = logged || entry.text == "[SECURITY API] No version information found for: " +
                                         copy.string();
  }
  EXPECT_TRUE(logged);
  Logger::Instance().DetachSink(&log);
  // The children are killed and reaped before their folder is removed, then the list is cleared so
  // the destructor does not kill them a second time.
  for (auto& child : children_) {
    child.Kill();
    child.WaitForExit(5s);
  }
  children_.clear();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrune::hardware
