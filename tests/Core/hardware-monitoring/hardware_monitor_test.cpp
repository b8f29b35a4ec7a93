// The hardware monitor: its CPU counters over fixture trees, the companion
// start on its own thread and the status it reports, the sensor cycle, and
// the process forwarders.
#include "Core/hardware-monitoring/hardware_monitor.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Core/hardware-monitoring/cpu_model_knowledge.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/platform/cpu/cpu_info.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/cpu/cpuid.h"
#include "Core/platform/gpu/drm_card.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/net/pipe_path.h"
#include "Core/platform/process/process_watch.h"
#include "LHMService/integration/lhm_process_record.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "tests/Core/hardware-monitoring/fake_lhm_wrapper.h"
#include "tests/fakes/companion_test_fixture.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware::testing {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::CpuTicks;
using kestrune::testing::HostTreeCopy;
using kestrune::testing::ProcStatText;
using kestrune::testing::Eventually;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The status text once the companion has failed or been switched off; several tests compare
// against it.
constexpr const char* kNotAvailable = "LibreHardwareMonitor not available (PDH fallback active)";

// --- CPU counters over fixture trees ---------------------------------------

class CpuCountersTest : public ::testing::Test {
 protected:
  // Lets the fake clock move during construction and collection.
  void SetUp() override { clock_.SetAutoAdvance(true); }

  // An Impl over `tree` without samplers and without a companion client.
  std::unique_ptr<HardwareMonitor::Impl> Build(const HostTreeCopy& tree) {
    HardwareMonitorOptions options;
    options.host_root = tree.Root();
    options.clock = &clock_;
    options.create_samplers = false;
    // The factory returns null, so no companion client exists and only the counters are exercised.
    options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
    return std::make_unique<HardwareMonitor::Impl>(std::move(options));
  }

  // The value every core counter reads after one more collection.
  static std::vector<double> CoreLoads(HardwareMonitor::Impl& impl) {
    // Collect reads /proc/stat once more. Each load is the busy share of the ticks added since the
    // collection made when the Impl was built.
    impl.pdh_query->Collect();
    std::vector<double> loads;
    for (auto counter : impl.core_counters) loads.push_back(HardwareMonitor::Impl::ReadPdhDouble(counter));
    return loads;
  }

  kestrune::testing::FakeClock clock_;
};

TEST_F(CpuCountersTest, SmtMachineWatchesTheFirstThreadOfEveryCore) {
  // Only the first thread of each core gets a counter, so the four siblings are never read.
  HostTreeCopy tree("intel-smt");  // 8 CPUs, cpu0-3 first threads, cpu4-7 siblings
  std::map<int, CpuTicks> zero;
  for (int cpu = 0; cpu < 8; ++cpu) zero[cpu] = {0, 0};
  // Every counter starts from zero ticks, so the percents after the next collection equal the
  // later tick values directly.
  tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
  auto impl = Build(tree);
  ASSERT_NE(impl->pdh_query, nullptr);
  EXPECT_EQ(impl->core_count, 4);
  EXPECT_EQ(impl->core_counters.size(), 4u);
  EXPECT_EQ(impl->last_core_usage, std::vector<double>(4, 0.0));
  EXPECT_EQ(impl->last_core_frequencies.size(), 4u);

  // Kernel cpu k busy k*10 %, so each counter shows which cpu it reads.
  std::map<int, CpuTicks> later;
  // Kernel cpu k gets k*10 busy ticks and 100-k*10 idle ticks. For example, cpu 3 has 30 busy of
  // 100, which reads 30 %.
  for (int cpu = 0; cpu < 8; ++cpu) later[cpu] = {static_cast<std::uint64_t>(cpu * 10), 100 - cpu * 10u};
  // The total line has 40 busy of 100, so the total counter reads 40 %.
  tree.Write("/proc/stat", ProcStatText({40, 60}, later));
  EXPECT_EQ(CoreLoads(*impl), (std::vector<double>{0.0, 10.0, 20.0, 30.0}));  // Windows positions 0, 2, 4, 6
  EXPECT_DOUBLE_EQ(HardwareMonitor::Impl::ReadPdhDouble(impl->cpu_total_counter), 40.0);

  std::vector<double> clocks;
  for (auto counter : impl->core_freq_counters) clocks.push_back(HardwareMonitor::Impl::ReadPdhDouble(counter));
  EXPECT_EQ(clocks, (std::vector<double>{3300.0, 3310.0, 3320.0, 3330.0})) << "cpufreq of cpu0-3";
}

TEST_F(CpuCountersTest, WithoutTopologyTheCoresAreEstimated) {
  struct Case {
    int logical;
    int cores;
    std::vector<double> loads;  // cpu k busy k*10 %, so the loads name the cpus
  };
  // With 6 logical CPUs and no topology, 3 cores are estimated. Their counters read cpus 0, 2 and
  // 4, so the loads are 0, 20 and 40.
  const Case cases[] = {
      {1, 1, {0.0}},
      {6, 3, {0.0, 20.0, 40.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    HostTreeCopy tree;
    std::map<int, CpuTicks> zero;
    std::map<int, CpuTicks> later;
    std::string cpuinfo;
    for (int cpu = 0; cpu < c.logical; ++cpu) {
      zero[cpu] = {0, 0};
      later[cpu] = {static_cast<std::uint64_t>(cpu * 10), 100 - cpu * 10u};
      // Gives each processor a "cpu MHz" of 1000 plus its number; with no cpufreq in this tree,
      // that is where the core clocks are read.
      cpuinfo += "processor\t: " + std::to_string(cpu) + "\ncpu MHz\t\t: " + std::to_string(1000 + cpu) + ".000\n\n";
    }
    tree.Write("/proc/stat", ProcStatText({0, 0}, zero));
    tree.Write("/proc/cpuinfo", cpuinfo);
    auto impl = Build(tree);
    EXPECT_EQ(impl->core_count, c.cores);
    // 10 busy of 100 for the total line.
    tree.Write("/proc/stat", ProcStatText({10, 90}, later));
    EXPECT_EQ(CoreLoads(*impl), c.loads);
    for (std::size_t i = 0; i < c.loads.size(); ++i) {
      // The stride is logical/cores, so core i reads cpu 2i in the six-CPU case and cpu 0 in the
      // one-CPU case.
      const int cpu = static_cast<int>(i) * (c.logical / c.cores);
      EXPECT_DOUBLE_EQ(HardwareMonitor::Impl::ReadPdhDouble(impl->core_freq_counters[i]), 1000.0 + cpu)
          << "cpuinfo clock of cpu" << cpu;
    }
  }
}

TEST_F(CpuCountersTest, WithoutProcStatTheQueryStaysClosed) {
  // The "minimal" tree has no /proc/stat, so no query is opened and there are no cores.
  HostTreeCopy tree("minimal");
  auto impl = Build(tree);
  EXPECT_EQ(impl->pdh_query, nullptr);
  EXPECT_EQ(impl->core_count, 0);
  EXPECT_TRUE(impl->core_counters.empty());
  EXPECT_TRUE(impl->last_core_usage.empty());
  // Reading an unset counter, or null, gives 0 rather than failing.
  EXPECT_DOUBLE_EQ(HardwareMonitor::Impl::ReadPdhDouble(impl->cpu_total_counter), 0.0);
  EXPECT_DOUBLE_EQ(HardwareMonitor::Impl::ReadPdhDouble(nullptr), 0.0);
}

// --- The companion start and the sensor cycle with a fake client ----------

class MonitorTest : public CompanionTest {
 protected:
  void SetUp() override {
    CompanionTest::SetUp();
    // The DEBUG sensor lines are what Count and Logged look for in these tests.
    Logger::Instance().SetComponentLevel(LogCategory::sensors, LogLevel::DEBUG);
  }
  void TearDown() override {
    Logger::Instance().SetComponentLevel(LogCategory::sensors, std::nullopt);
    CompanionTest::TearDown();
  }

  HardwareMonitorOptions FakeClientOptions() {
    HardwareMonitorOptions options;
    // The fake wrapper reads and changes state_, and the fixture's fast clock keeps start and
    // refresh timing short.
    options.clock = &fast_clock_;
    options.create_samplers = false;
    options.create_lhm_wrapper = [this](std::stop_token token) {
      return std::make_unique<FakeLHMWrapper>(state_, std::move(token));
    };
    return options;
  }

  // A real client of a fake companion installed as candidate 1.
  HardwareMonitorOptions CompanionOptions(milliseconds deadline = milliseconds(2000)) {
    // Unlike the fake-client options, this one sets no clock.
    HardwareMonitorOptions options;
    options.create_samplers = false;
    options.create_lhm_wrapper = [this, deadline](std::stop_token token) {
      LHMServiceWrapperOptions client = Options();
      client.stop_token = std::move(token);
      // Bounds each exchange. SlowCompanionTimesOut relies on the 2000 ms default being shorter
      // than its companion's 5000 ms reply delay.
      client.exchange_deadline = deadline;
      return std::make_unique<LHMServiceWrapper>(std::move(client));
    };
    return options;
  }

  static bool WaitReady(const HardwareMonitor& monitor, milliseconds timeout = milliseconds(10000)) {
    return Eventually([&] { return monitor.GetLHMStatus().ready; }, timeout);
  }
  // The status leaves "initializing" before the start thread's first
  // refresh, so the end of the thread is its last line.
  bool WaitStartEnded(const HardwareMonitor& monitor) const {
    // Waits for both the status change and the start thread's final log line, since the status
    // changes first.
    return Eventually(
        [&] {
          return !monitor.GetLHMStatus().initializing &&
                 Count("DEBUG [LHM] LHM initialization completed") +
                         Count("DEBUG [LHM] LHM initialization failed") >
                     0;
        },
        milliseconds(10000));
  }

  // Counts the captured lines that begin with the prefix, which catches duplicates that Logged
  // would not.
  int Count(const std::string& prefix) const {
    int count = 0;
    for (const auto& line : Lines()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  FakeLHMState state_;
};

TEST_F(MonitorTest, StatusFollowsTheStartThread) {
  // While the state is closed the fake's start blocks, which keeps the monitor in "initializing"
  // until Open.
  state_.Close();
  HardwareMonitor monitor(FakeClientOptions());
  LHMStatus status = monitor.GetLHMStatus();
  EXPECT_TRUE(status.initializing);
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.status_text, "LibreHardwareMonitor initializing...");
  // Only one start thread ever runs.
  monitor.ImplForTest()->InitializeLHMAsync();

  // Opening the state lets the single blocked start finish.
  state_.Open();
  ASSERT_TRUE(WaitStartEnded(monitor));
  status = monitor.GetLHMStatus();
  EXPECT_FALSE(status.initializing);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.status_text, "LibreHardwareMonitor ready");
  // Exactly one refresh, made by the start thread once the client is ready.
  EXPECT_EQ(state_.refreshes.load(), 1) << "one refresh right after the start";
  EXPECT_TRUE(Logged("DEBUG [LHM] LHM initialization completed; sensors now available"));
  EXPECT_EQ(state_.created.load(), 1);
  // The extra InitializeLHMAsync call started nothing new: there is still one "Starting" line and
  // one created client.
  EXPECT_EQ(Count("DEBUG [LHM] Starting asynchronous LHM initialization..."), 1);
}

TEST_F(MonitorTest, RefreshRunsAtMostEveryHalfSecond) {
  HardwareMonitor monitor(FakeClientOptions());
  ASSERT_TRUE(WaitStartEnded(monitor));
  // From here on only explicit Advance calls move the clock, so the 500 ms boundary can be tested
  // exactly.
  fast_clock_.SetAutoAdvance(false);
  HardwareMonitor::Impl& impl = *monitor.ImplForTest();
  // The start thread's refresh is still the only one, because this call falls inside its interval.
  impl.UpdateLHMData();
  EXPECT_EQ(state_.refreshes.load(), 1);
  // 499 ms is just short of the interval; the extra 1 ms below reaches 500 ms and triggers the
  // second refresh.
  fast_clock_.Advance(milliseconds(499));
  impl.UpdateLHMData();
  EXPECT_EQ(state_.refreshes.load(), 1);
  fast_clock_.Advance(milliseconds(1));
  impl.UpdateLHMData();
  EXPECT_EQ(state_.refreshes.load(), 2);
}

TEST_F(MonitorTest, FailedStartLeavesNoClientAndCyclesDoNothing) {
  // The fake's start reports failure.
  state_.initialize_result = false;
  HardwareMonitor monitor(FakeClientOptions());
  ASSERT_TRUE(WaitStartEnded(monitor));
  const LHMStatus status = monitor.GetLHMStatus();
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.status_text, kNotAvailable);
  EXPECT_EQ(Count("DEBUG [LHM] LHM initialization failed - running with PDH only"), 1);
  // The failed client is dropped, so later cycles neither exchange nor log.
  EXPECT_FALSE(monitor.ImplForTest()->lhm_client_present.load());

  log_.Clear();
  monitor.StartSensorCycle();
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(state_.exchanges.load(), 0);
}

TEST_F(MonitorTest, ExchangeExceptionSwitchesTheCompanionOffAndKeepsTheSnapshot) {
  // A single CPU reading makes it visible whether the snapshot is kept or emptied.
  state_.reply.cpu.push_back({"CPU Total", "", "", "Load", 5.0, 0.0, 0.0});
  HardwareMonitor monitor(FakeClientOptions());
  ASSERT_TRUE(WaitReady(monitor));
  monitor.StartSensorCycle();
  ASSERT_EQ(monitor.ImplForTest()->GetCachedSensorData().cpu.size(), 1u);

  // From now on every exchange throws, with the message "boom".
  state_.throw_on_exchange = true;
  monitor.StartSensorCycle();
  EXPECT_TRUE(Logged("WARN [LHM] Exception during StartSensorCycle: boom; disabling LHM temporarily"));
  EXPECT_EQ(monitor.GetLHMStatus().status_text, kNotAvailable);
  // After the exception the previous snapshot is kept, not emptied.
  EXPECT_EQ(monitor.ImplForTest()->GetCachedSensorData().cpu.size(), 1u);
  monitor.StartSensorCycle();
  // One exchange succeeded and one threw; the third cycle made none.
  EXPECT_EQ(state_.exchanges.load(), 2) << "no exchange once switched off";
}

TEST_F(MonitorTest, DestructionShutsTheClientDownAfterTheStartThreadEnded) {
  // The start stays blocked, so destruction must end it through the stop token.
  state_.Close();
  {
    HardwareMonitor monitor(FakeClientOptions());
    ASSERT_TRUE(monitor.GetLHMStatus().initializing);
  }  // the stop request ends the blocked start
  // A client whose start never finished is not shut down.
  EXPECT_EQ(state_.shutdowns.load(), 0) << "a client that did not start is discarded";
  state_.Open();
  {
    HardwareMonitor monitor(FakeClientOptions());
    ASSERT_TRUE(WaitReady(monitor));
  }
  // A started client is shut down exactly once when the monitor is destroyed.
  EXPECT_EQ(state_.shutdowns.load(), 1);
}

TEST_F(MonitorTest, UpdateProcessesWithoutProcessMonitorThrows) {
  // With no samplers there is no process monitor to forward to.
  HardwareMonitor monitor(FakeClientOptions());
  log_.Clear();
  try {
    monitor.UpdateProcesses();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Hardware monitor or process monitor is null");
  }
  EXPECT_TRUE(Logged("DEBUG [HardwareMonitor] pImpl or process_monitor is null!"));
  // The getters return empty results without a process monitor, while UpdateProcesses throws.
  EXPECT_TRUE(monitor.GetTopProcesses(0, 10).empty());
  EXPECT_TRUE(monitor.GetTopDiskProcesses(10).empty());
  EXPECT_TRUE(monitor.GetTopNetworkProcesses(10).empty());
}

TEST_F(MonitorTest, UnknownProcessKindsGiveTheCpuView) {
  HardwareMonitorOptions options = FakeClientOptions();
  // With samplers on, the process monitor is built over the real host, so there are rows to
  // compare.
  options.create_samplers = true;
  HardwareMonitor monitor(std::move(options));
  ASSERT_NE(monitor.ImplForTest()->process_monitor, nullptr);
  auto pids = [&](int kind) {
    std::vector<std::uint32_t> result;
    for (const auto& row : monitor.GetTopProcesses(kind, 1000)) result.push_back(row.pid);
    return result;
  };
  const auto cpu = pids(0);
  ASSERT_FALSE(cpu.empty());
  // Kinds 3 and -1 are unknown and give the same rows as kind 0, the CPU view.
  EXPECT_EQ(pids(3), cpu);
  EXPECT_EQ(pids(-1), cpu);
  // A count of 0 yields no rows, and kind 2 with count 1 yields exactly one.
  EXPECT_EQ(monitor.GetTopProcesses(0, 0).size(), 0u);
  EXPECT_EQ(monitor.GetTopProcesses(2, 1).size(), 1u);
  EXPECT_NO_THROW(monitor.UpdateProcesses());
}

// --- With companion processes ----------------------------------------------

TEST_F(MonitorTest, MissingCompanionMeansFallbackAndSilentCycles) {
  // No companion is installed here, so the start fails with "not found".
  HardwareMonitor monitor(CompanionOptions());
  ASSERT_TRUE(WaitStartEnded(monitor));
  EXPECT_EQ(monitor.GetLHMStatus().status_text, kNotAvailable);
  EXPECT_TRUE(Logged("INFO LHM service executable not found"));
  log_.Clear();
  monitor.StartSensorCycle();
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(monitor.ImplForTest()->GetCachedSensorData().cpu.empty());
}

TEST_F(MonitorTest, DestroyingTheMonitorWhileTheCompanionNeverListensIsQuick) {
  // The companion process starts but never opens its endpoint, which keeps the start retrying its
  // connection.
  Install(Candidate1(), {{"never_listen", "1"}});
  auto monitor = std::make_unique<HardwareMonitor>(CompanionOptions());
  ASSERT_TRUE(Eventually([&] { return !kestrune::testing::ProcessesRunning(Candidate1()).empty(); },
                        milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(500));  // inside the connect attempts
  const auto started = steady_clock::now();
  // Destruction must cancel those attempts within 3 s instead of waiting them out.
  monitor.reset();
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(Logged("INFO [LHM] Companion start cancelled"));
}

TEST_F(MonitorTest, KilledCompanionSwitchesTheStatusAtTheNextCycle) {
  Install(Candidate1());
  HardwareMonitor monitor(CompanionOptions());
  ASSERT_TRUE(WaitReady(monitor));
  monitor.StartSensorCycle();
  ASSERT_EQ(monitor.ImplForTest()->GetCachedSensorData().cpu.size(), 1u);

  // The ids recorded by the start name the one companion it launched.
  const auto ids = RecordedLHMProcessIds();
  ASSERT_EQ(ids.size(), 1u);
  auto watch = platform::WatchProcess(static_cast<int>(ids[0]));
  ASSERT_TRUE(watch.pidfd.valid());
  // Kills the companion, then waits until it shows up as an unreaped child, which means it has
  // died.
  ASSERT_EQ(platform::KillThroughPidfd(watch.pidfd.get()), 0);
  ASSERT_TRUE(Eventually([] { return !kestrune::testing::UnreapedChildren().empty(); }, milliseconds(5000)));

  // The next cycle hits the broken pipe, empties the snapshot and logs the disconnect exactly
  // once.
  monitor.StartSensorCycle();
  EXPECT_EQ(monitor.GetLHMStatus().status_text, kNotAvailable);
  EXPECT_EQ(Count("WARN [LHM] Companion pipe disconnected; disabling LHM temporarily"), 1);
  EXPECT_TRUE(monitor.ImplForTest()->GetCachedSensorData().cpu.empty());
}

TEST_F(MonitorTest, CompanionThatDiesAfterThreeRepliesEmptiesTheSnapshot) {
  // The companion exits after its third reply, so the fourth cycle finds the pipe closed.
  Install(Candidate1(), {{"die_after", "3"}});
  HardwareMonitor monitor(CompanionOptions());
  ASSERT_TRUE(WaitReady(monitor));
  for (int cycle = 0; cycle < 3; ++cycle) {
    monitor.StartSensorCycle();
    EXPECT_EQ(monitor.ImplForTest()->GetCachedSensorData().cpu.size(), 1u) << cycle;
  }
  ASSERT_TRUE(Eventually([] { return !kestrune::testing::UnreapedChildren().empty(); }, milliseconds(5000)));
  monitor.StartSensorCycle();
  EXPECT_TRUE(monitor.ImplForTest()->GetCachedSensorData().cpu.empty());
  EXPECT_EQ(Count("WARN [LHM] Companion pipe disconnected; disabling LHM temporarily"), 1);
  EXPECT_EQ(monitor.GetLHMStatus().status_text, kNotAvailable);
}

TEST_F(MonitorTest, SlowCompanionTimesOutAndIsNotAskedAgain) {
  // The companion delays each reply by 5 s, so the 2 s exchange deadline ends the request first.
  Install(Candidate1(), {{"reply_after_ms", "5000"}, {"record", Temp("records").string()}});
  HardwareMonitor monitor(CompanionOptions());
  ASSERT_TRUE(WaitReady(monitor));
  const auto started = steady_clock::now();
  monitor.StartSensorCycle();
  // The deadline plus some margin; a cycle that waited for the reply would take 5 s.
  EXPECT_LT(steady_clock::now() - started, milliseconds(2500));
  const AllSensorData snapshot = monitor.ImplForTest()->GetCachedSensorData();
  EXPECT_TRUE(snapshot.cpu.empty() && snapshot.memory.empty());
  // After the timeout the client is disconnected and the snapshot stays empty.
  EXPECT_FALSE(monitor.ImplForTest()->lhm_wrapper->IsConnected());
  EXPECT_EQ(monitor.GetLHMStatus().status_text, kNotAvailable);

  monitor.StartSensorCycle();
  const auto records = kestrune::testing::ReadFakeRecords(Temp("records"));
  // Only the timed-out request reached the companion; the second cycle sent nothing.
  EXPECT_EQ(records.size(), 1u) << "later cycles make no traffic";
}

TEST_F(MonitorTest, FileSystemErrorDuringTheStartIsContained) {
  fs::create_directories(E());
  // The self-referencing link makes any lookup through that path fail with a filesystem error.
  fs::create_symlink("LHM", E() / "LHM");  // a loop where the candidate folder should be
  HardwareMonitor monitor(CompanionOptions());
  ASSERT_TRUE(WaitStartEnded(monitor));
  EXPECT_EQ(monitor.GetLHMStatus().status_text, kNotAvailable);
  const auto lines = Lines();
  // The error is logged as a failed start and the status falls back, instead of the exception
  // escaping the start thread.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("INFO [LHM] Companion start failed: ", 0) == 0;
  }));
}

TEST_F(MonitorTest, StatusSequenceWithTheStandInCompanion) {
  if (!fs::exists(kestrune::testing::StandInCompanionProgram())) GTEST_SKIP() << "stand-in not built";
  HardwareMonitorOptions options;
  options.create_samplers = false;  // the stand-in is found beside this test binary
  HardwareMonitor monitor(std::move(options));
  EXPECT_EQ(monitor.GetLHMStatus().status_text, "LibreHardwareMonitor initializing...");
  ASSERT_TRUE(WaitReady(monitor));
  EXPECT_EQ(monitor.GetLHMStatus().status_text, "LibreHardwareMonitor ready");
}

// One real cycle on this machine: the stand-in beside the test binary, the
// real counters and samplers, the test's temporary data root.
// What the cache-text rules make of <sys>/devices/system/cpu/cpu0/cache,
// in index order: an independent route to the leaf-4 data.
std::array<std::string, 3> CachesFromSysfs() {
  // Levels without a sysfs entry stay "N/A".
  std::array<std::string, 3> texts = {"N/A", "N/A", "N/A"};
  const platform::HostRoot root;
  for (const std::string& index : platform::ListFolder(root.Path("/sys/devices/system/cpu/cpu0/cache"))) {
    // Only the "index*" folders describe caches.
    if (index.rfind("index", 0) != 0) continue;
    const std::string folder = "/sys/devices/system/cpu/cpu0/cache/" + index;
    const auto level = platform::ReadIntegerAttribute(root.Path(folder + "/level"));
    const auto type = platform::ReadAttribute(root.Path(folder + "/type"));
    const auto size = platform::ReadAttribute(root.Path(folder + "/size"));  // "48K"
    // An entry missing its level, type or a non-empty size is skipped.
    if (!level || !type || !size || size->empty()) continue;
    // stol stops at the unit letter, so "48K" becomes 48.
    const auto kb = static_cast<std::int32_t>(std::stol(*size));
    if (*level == 1 && *type == "Data") {
      texts[0] = FormatCacheSize(kb) + " (Data)";
    } else if (*level == 1 && *type == "Instruction") {
      // Level-1 instruction and data sizes combine regardless of order. If the data entry came
      // first, the text becomes "<I> I + <D> (Data)"; otherwise the instruction text stands alone
      // until data overwrites it.
      texts[0] = texts[0] == "N/A" ? FormatCacheSize(kb) + " (Instruction)"
                                   : FormatCacheSize(kb) + " I + " + texts[0];
    } else if (*level == 1) {
      // A unified level-1 cache replaces any earlier level-1 text.
      texts[0] = FormatCacheSize(kb);
    } else if (*level == 2 || *level == 3) {
      // Level 2 goes to slot 1 and level 3 to slot 2.
      texts[*level - 1] = FormatCacheSize(kb);
    }
  }
  return texts;
}

void CheckRealCpuRecord(const CpuInfo& cpu, std::size_t cores) {
  const auto block = platform::CpuInfoReader().ReadFirstBlock();
  ASSERT_TRUE(block.has_value());
  const platform::CpuTopology topology = platform::CpuTopologyReader().Read();
  std::string name = block->model_name;
  EXPECT_EQ(cpu.name, name);
  EXPECT_EQ(cpu.threads, topology.online_count);
  // Physical cores come from the topology, or from the estimate when the topology reports none.
  EXPECT_EQ(cpu.cores, topology.physical_core_count > 0 ? topology.physical_core_count
                                                          : platform::EstimatedCoreCount(topology.online_count));
  // The stepping text is checked only when cpuinfo gives all three numbers.
  if (block->family && block->model && block->stepping) {
    EXPECT_EQ(cpu.stepping, "Family " + std::to_string(*block->family) + " Model " +
                                std::to_string(*block->model) + " Stepping " + std::to_string(*block->stepping));
  }
  EXPECT_EQ(cpu.core_usages.size(), static_cast<std::size_t>(cpu.cores));
  EXPECT_EQ(cpu.core_usages.size(), cores);
  for (const double usage : cpu.core_usages) {
    EXPECT_GE(usage, 0.0);
    EXPECT_LE(usage, 100.0);
  }
  EXPECT_EQ(cpu.data_source, 1);
  EXPECT_NE(cpu.c_states, "Unknown");
  EXPECT_NE(cpu.p_states, "Unknown");
  EXPECT_NE(cpu.turbo_boost_status, "Unknown");

  const auto& cpuid = platform::SystemCpuid();
  const std::string vendor = platform::CpuidVendor(cpuid);
  const std::string flags = kestrune::testing::ReadFile("/proc/cpuinfo");
  const bool hybrid = flags.find(" hybrid_cpu") != std::string::npos;
  const bool sysfs_caches = fs::exists("/sys/devices/system/cpu/cpu0/cache/index0");
  // An exact match with sysfs is required only on non-hybrid Intel machines that have cache
  // folders. Otherwise the cache texts are only required to be filled, and only when CPUID offers
  // cache information: on Intel, a cache leaf with a non-zero type field; on AMD, extended leaves
  // reaching 0x80000005.
  if (vendor == "GenuineIntel" && sysfs_caches && !hybrid) {
    const auto expected = CachesFromSysfs();
    EXPECT_EQ(cpu.l1_cache, expected[0]);
    EXPECT_EQ(cpu.l2_cache, expected[1]);
    EXPECT_EQ(cpu.l3_cache, expected[2]);
  } else if ((vendor == "GenuineIntel" && cpuid.Query(0, 0).eax >= 4 && (cpuid.Query(4, 0).eax & 0x1F) != 0) ||
             (vendor == "AuthenticAMD" && cpuid.Query(0x80000000, 0).eax >= 0x80000005)) {
    EXPECT_NE(cpu.l1_cache, "N/A");
    EXPECT_NE(cpu.l2_cache, "N/A");
    EXPECT_NE(cpu.l3_cache, "N/A");
  }
}

void CheckRealMemoryRecord(const MemoryInfo& memory, const AllSensorData& data) {
  // Skipped on machines with a firmware DMI table, because the "Unknown" module fields below
  // assume there is none.
  if (fs::exists("/sys/firmware/dmi/tables/DMI")) return;  // checked where the firmware has no table
  const auto meminfo = platform::MemInfoReader().Read();
  ASSERT_TRUE(meminfo && meminfo->Value("MemTotal") && meminfo->Value("MemAvailable"));
  const std::uint64_t total = *meminfo->Value("MemTotal");
  // MemTotal is in KiB, so shifting by 10 gives MiB.
  EXPECT_EQ(memory.total_mb, static_cast<std::int32_t>(total >> 10));
  const double available = static_cast<double>(*meminfo->Value("MemAvailable") >> 10);
  // A tolerance of 5 % plus 1 MiB allows for the available memory changing between the two reads.
  EXPECT_NEAR(memory.available_mb, available, available * 0.05 + 1);
  const auto mode = platform::ReadIntegerAttribute("/proc/sys/vm/overcommit_memory");
  // The page-file total is checked as RAM plus swap only when overcommit mode is not 2.
  if (mode != 2) {
    EXPECT_EQ(memory.page_file_total_mb,
              static_cast<std::int32_t>((total + meminfo->Value("SwapTotal").value_or(0)) >> 10));
  }
  EXPECT_EQ(memory.data_source, 2);
  EXPECT_TRUE(memory.modules.empty());
  EXPECT_EQ(memory.memory_type, "Unknown");
  EXPECT_EQ(memory.memory_speed, "Unknown");
  EXPECT_EQ(memory.memory_manufacturer, "Unknown");
  EXPECT_EQ(memory.memory_form_factor, "Unknown");
  EXPECT_GT(memory.committed_mb, 0);
  EXPECT_GT(memory.paged_pool_mb, 0);
  // After a sensor cycle the companion's load wins, close to the formula.
  for (const auto& reading : data.memory) {
    if (reading.type == "Load" && reading.name == "Memory") {
      EXPECT_DOUBLE_EQ(memory.utilization_percent, reading.value);
    }
  }
  const double formula = *platform::MemoryLoadPercent(*meminfo);
  // The companion's value and the meminfo formula may differ only by 5 points.
  EXPECT_NEAR(memory.utilization_percent, formula, 5.0);
}

TEST_F(MonitorTest, OneRealCycleOnThisMachine) {
  if (!fs::exists(kestrune::testing::StandInCompanionProgram())) GTEST_SKIP() << "stand-in not built";
  // Expected number of per-core load readings and core usages.
  const std::size_t cores = platform::CpuTopologyReader().Read().cores.size();
  auto endpoint = platform::PipeSocketPath(kLHMPipeName);
  ASSERT_TRUE(endpoint.path) << endpoint.error;
  int companion = 0;
  {
    HardwareMonitor monitor;
    ASSERT_TRUE(WaitReady(monitor, milliseconds(5000)));
    EXPECT_TRUE(monitor.IsInitialized());
    const auto ids = RecordedLHMProcessIds();
    ASSERT_EQ(ids.size(), 1u);
    companion = static_cast<int>(ids[0]);

    // The stand-in answers "INITIALIZING" for the CPU until its first rate.
    AllSensorData data;
    ASSERT_TRUE(Eventually(
        [&] {
          monitor.StartSensorCycle();
          data = monitor.ImplForTest()->GetCachedSensorData();
          return !data.cpu.empty();
        },
        milliseconds(5000)));
    std::size_t core_loads = 0;
    for (const auto& reading : data.cpu) {
      if (reading.type == "Load" && reading.name.rfind("CPU Core #", 0) == 0) {
        ++core_loads;
        EXPECT_GE(reading.value, 0.0);
        EXPECT_LE(reading.value, 100.0);
      }
    }
    EXPECT_EQ(core_loads, cores);
    EXPECT_TRUE(std::any_of(data.memory.begin(), data.memory.end(), [](const LHMSensorData& r) {
      return r.type == "Load" && r.name == "Memory";
    }));

    HardwareMonitor::Impl& impl = *monitor.ImplForTest();
    impl.pdh_query->Collect();
    const double total = HardwareMonitor::Impl::ReadPdhDouble(impl.cpu_total_counter);
    EXPECT_GE(total, 0.0);
    EXPECT_LE(total, 100.0);

    CheckRealCpuRecord(monitor.GetCpuInfo(), cores);
    CheckRealMemoryRecord(monitor.GetMemoryInfo(), data);
    // The not-detected GPU record is only expected on a machine with no DRM cards.
    if (platform::DrmReader().Scan().empty()) {
      const GpuInfo gpu = monitor.GetGpuInfo();
      EXPECT_EQ(gpu.name, "GPU Not Detected");
      EXPECT_FALSE(gpu.driver_installed);
      EXPECT_EQ(gpu.driver_status_message, "No GPU detected by LibreHardwareMonitor");
      EXPECT_EQ(gpu.data_source, 0);
    }
  }
  // Other tests (and services of the end-to-end tests) may run the same
  // program meanwhile; none of the companions may be this test's.
  for (const int pid :
       kestrune::testing::ProcessesRunning(kestrune::testing::StandInCompanionProgram())) {
    const std::string stat = kestrune::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    const std::string after = close == std::string::npos ? "" : stat.substr(close + 2);
    // In /proc/<pid>/stat, the state follows the closing parenthesis of the name, then the parent
    // pid. substr(close + 2) starts at the state, and the text after its space is the parent,
    // which must not be this process.
    EXPECT_NE(std::atoi(after.substr(after.find(' ') + 1).c_str()), ::getpid())
        << "companion " << pid << " of this test still runs";
  }
  EXPECT_FALSE(fs::exists(*endpoint.path)) << "the stand-in removes its socket on SHUTDOWN";
  // ESRCH shows that the companion this test started has exited.
  EXPECT_EQ(platform::WatchProcess(companion).error, ESRCH);
}

}  // namespace
}  // namespace kestrune::hardware::testing
