/*
 * Drives the process monitor's list refresh through the harness with a scripted table of init (1),
 * parent (10) and child (11). The tests check which processes are read again, how those that
 * cannot be opened or timed are kept or retried, how parent names and reused pids resolve, and
 * that a failed snapshot or a throw mid-walk leaves the earlier map in place. The service-host
 * helpers are tested too: the path check, the counter-list CPU match, and the decoration of
 * svchost rows with their services' names and paths from the fake service lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"
#include "tests/Core/hardware-monitoring/process-monitoring/process_monitor_harness.h"

namespace kestrune::testing {
namespace {

using hardware::ProcessMonitor;

class ProcessListRefreshTest : public ProcessMonitorHarness {
 protected:
  ProcessListRefreshTest() {
    source_.Set(1, Plain("init", 0));
    source_.Set(10, Plain("parent"));
    source_.Set(11, Plain("child", 10));
  }

  // Time enough for the next update to refresh the list.
  void RefreshNow() { AdvanceAndUpdate(2000); }
};

// One open and one path read after five refreshes: a process whose pid and start time are already
// known is carried over, not opened again.
TEST_F(ProcessListRefreshTest, KnownProcessIsNeverReadAgain) {
  CreateAndInitialize();
  for (int i = 0; i < 5; ++i) RefreshNow();
  const auto reads = source_.ReadsOf(11);
  EXPECT_EQ(reads.opens, 1);
  EXPECT_EQ(reads.paths, 1);
  EXPECT_EQ(Row(11)->executable_path, "/usr/bin/child");
}

// A process whose times cannot be read is left out of the map; since it stays unknown, it is
// opened again at every refresh until times arrive.
TEST_F(ProcessListRefreshTest, ProcessWithoutTimesIsRetriedAtEveryRefresh) {
  Process stubborn = Plain("stubborn");
  stubborn.times = std::nullopt;
  source_.Set(20, stubborn);
  CreateAndInitialize();
  EXPECT_FALSE(Row(20).has_value());
  const int opens = source_.ReadsOf(20).opens;

  RefreshNow();
  EXPECT_FALSE(Row(20).has_value());
  EXPECT_GT(source_.ReadsOf(20).opens, opens);

  source_.Edit(20, [](Process& p) { p.times = platform::ProcessTimes{}; });
  RefreshNow();
  ASSERT_TRUE(Row(20).has_value());
  EXPECT_EQ(Row(20)->name, "stubborn");
}

TEST_F(ProcessListRefreshTest, ProcessThatCannotBeOpenedIsKeptWithoutToken) {
  Process closed = Plain("closed");
  closed.failing_opens = 2;  // both opens fail; the one for the path succeeds
  closed.memory = platform::ProcessMemoryCounters{50 * kMiB, 20 * kMiB, 20 * kMiB};
  source_.Set(30, closed);
  Process sealed = Plain("sealed");
  sealed.failing_opens = 1000;
  source_.Set(31, sealed);
  CreateAndInitialize();
  AdvanceAndUpdate(1500);

  const auto row = Row(30);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->executable_path, "/usr/bin/closed");
  EXPECT_EQ(row->memory_mb, 0u);  // memory is read through the token only
  EXPECT_EQ(row->cpu_percent, 0.0);
  // Without a token no processor times are read, so CPU stays at zero.
  EXPECT_EQ(source_.ReadsOf(30).times, 0);

  ASSERT_TRUE(Row(31).has_value());
  EXPECT_EQ(Row(31)->name, "sealed");
  // Opens that never succeed leave the row with its snapshot name and no path.
  EXPECT_EQ(Row(31)->executable_path, "");
}

TEST_F(ProcessListRefreshTest, InterruptsPseudoEntryFollowsEveryRefresh) {
  CreateAndInitialize();
  for (int i = 0; i < 3; ++i) {
    // The interrupts pseudo row sits at kInterruptsPid, has no path and is put back after each
    // refresh.
    const auto row = Row(kInterruptsPid);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->name, "System interrupts");
    EXPECT_EQ(row->executable_path, "");
    RefreshNow();
  }
}

TEST_F(ProcessListRefreshTest, ParentNames) {
  CreateAndInitialize();
  EXPECT_EQ(Row(11)->parent_name, "parent");
  EXPECT_EQ(Row(10)->parent_name, "init");
  EXPECT_EQ(Row(1)->parent_name, "");  // parent id 0
  EXPECT_EQ(Row(0)->parent_name, "");

  // Once pid 10 is gone, its child's parent id names no process, which reads "Unknown".
  source_.Remove(10);
  RefreshNow();
  EXPECT_EQ(Row(11)->parent_name, "Unknown");
}

TEST_F(ProcessListRefreshTest, ReusedPidIsANewProcess) {
  CreateAndInitialize();
  Process reused = Plain("newcomer", 1);
  // Same pid with a different start time: the refresh treats it as a new process, opening it and
  // reading its path and parent afresh.
  reused.start_time = 999;
  source_.Set(11, reused);
  RefreshNow();
  const auto row = Row(11);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->name, "newcomer");
  EXPECT_EQ(row->executable_path, "/usr/bin/newcomer");
  EXPECT_EQ(row->parent_name, "init");
}

TEST_F(ProcessListRefreshTest, EndedProcessLeavesAtTheNextRefresh) {
  CreateAndInitialize();
  source_.Remove(11);
  // One second is too early for a refresh, so the ended process stays; two seconds in all make one
  // due.
  AdvanceAndUpdate(1000);
  EXPECT_TRUE(Row(11).has_value());  // not refreshed yet
  AdvanceAndUpdate(1000);
  EXPECT_FALSE(Row(11).has_value());
}

TEST_F(ProcessListRefreshTest, FailedSnapshotKeepsTheMap) {
  CreateAndInitialize();
  // With no snapshot the refresh logs and keeps the old map, so the removed pid 11 still has a
  // row.
  source_.FailSnapshots(true);
  source_.Remove(11);
  RefreshNow();
  EXPECT_TRUE(Logged("[ProcessMonitor::RefreshProcessList] Failed to create process snapshot"));
  EXPECT_TRUE(Row(11).has_value());
}

TEST_F(ProcessListRefreshTest, ExceptionDuringTheWalkLeavesTheMapIntact) {
  Process heavy = Plain("heavy");
  heavy.memory = platform::ProcessMemoryCounters{300 * kMiB, 200 * kMiB, 200 * kMiB};
  heavy.private_working_set = 150 * kMiB;
  source_.Set(40, heavy);
  CreateAndInitialize();
  ASSERT_EQ(Row(40)->memory_mb, 300u);

  // A new process between the known ones makes the walk throw half-way,
  // after "parent" and before "heavy" were carried over.
  source_.Set(20, Plain("explosive"));
  // The fake lists pids in ascending order, so the walk reaches the new pid 20 after 1 and 10 and
  // before 40, and throws there.
  source_.ThrowOnOpen(20);
  source_.Remove(11);
  // The throw ends this refresh without touching the live map, so pid 11 stays and pid 20 is not
  // added.
  RefreshNow();
  EXPECT_TRUE(Logged("[ProcessMonitor::RefreshProcessList] Exception: open exploded"));

  // The live map is the one from before, every entry whole: the sampling
  // passes of later cycles still find and measure them.
  for (int i = 0; i < 3; ++i) AdvanceAndUpdate(1500);
  ASSERT_TRUE(Row(40).has_value());
  EXPECT_EQ(Row(40)->memory_mb, 300u);
  EXPECT_EQ(Row(40)->private_working_set_mb, 150u);
  EXPECT_EQ(Row(10)->name, "parent");
  EXPECT_TRUE(Row(11).has_value());
  EXPECT_FALSE(Row(20).has_value());

  // Once opens succeed, the next refresh adds pid 20 and drops the ended pid 11.
  source_.ThrowOnOpen(std::nullopt);
  RefreshNow();
  EXPECT_TRUE(Row(20).has_value());
  EXPECT_FALSE(Row(11).has_value());
}

TEST(ServiceHostPathTest, IsSuspiciousSvchostPath) {
  struct Case {
    std::string path;
    bool suspicious;
  };
  // Empty is not suspicious; the System32 and SysWOW64 paths pass in any letter case, and the
  // other three paths here, Windows or POSIX, are marked.
  const std::vector<Case> cases = {
      {"", false},
      {"C:\\Windows\\System32\\svchost.exe", false},
      {"C:\\WINDOWS\\system32\\SVCHOST.EXE", false},
      {"c:\\windows\\SysWOW64\\svchost.exe", false},
      {"C:\\Users\\Public\\svchost.exe", true},
      {"/opt/disguise/svchost.exe", true},
      {"/usr/bin/svchost.exe", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessMonitor::IsSuspiciousSvchostPath(c.path), c.suspicious) << c.path;
  }
}

TEST(ServiceHostPathTest, CounterListCpuMatchesNamesWithoutExe) {
  std::vector<hardware::PdhProcessInfo> list(3);
  list[0].name = "Notepad.exe";
  list[0].cpu_percent = 7.0;
  list[1].name = "notepad.exe";
  list[1].cpu_percent = 3.0;
  list[2].name = "svchost.exe";
  list[2].cpu_percent = 9.0;
  struct Case {
    std::string name;
    double cpu;
  };
  // Names are compared with a ".exe" ending removed and letter case kept, so "notepad" finds
  // list[1] at 3.0 rather than "Notepad.exe", and "svchost" finds svchost.exe at 9.0.
  const std::vector<Case> cases = {
      {"notepad.exe", 3.0},
      {"notepad", 3.0},          // compared without ".exe"
      {"NOTEPAD.EXE", 0.0},      // letter case counts
      {"svchost.exe (Dnscache)", 0.0},  // a decorated name never matches
      {"svchost", 9.0},
      {".exe", 0.0},             // too short to lose its ending
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessMonitor::CounterListCpu(c.name, list), c.cpu) << c.name;
  }
}

class ServiceHostDecorationTest : public ProcessListRefreshTest {
 protected:
  static constexpr std::uint32_t kHost = 50;

  struct Result {
    std::string name;
    std::string path;
  };
  // Puts the host process at kHost with the given exe name, image path and failing opens, starts a
  // monitor over it, and returns the row's name and path, or empty strings when no row exists.
  Result Decorate(const std::string& exe_name, const std::string& image_path,
                  int failing_opens = 0) {
    Process host = Plain(exe_name);
    host.path = image_path;
    host.failing_opens = failing_opens;
    source_.Set(kHost, host);
    CreateAndInitialize();
    const auto row = Row(kHost);
    return row ? Result{row->name, row->executable_path} : Result{};
  }

  void Services(const std::vector<std::string>& names) { services_.SetServices(kHost, names); }
  void Command(const std::string& name, const std::string& command, std::string dll = "") {
    services_.SetConfig(name, platform::HostedServiceConfig{command, dll});
  }
};

constexpr const char* kSystemHost = "C:\\Windows\\System32\\svchost.exe";

TEST_F(ServiceHostDecorationTest, ThreeServicesWithPaths) {
  Services({"Dnscache", "Dhcp", "nsi"});
  Command("Dnscache", "C:\\Windows\\system32\\svchost.exe -k NetworkService", "C:\\Windows\\System32\\dnsrslvr.dll");
  Command("Dhcp", "C:\\Windows\\system32\\svchost.exe -k LocalServiceNetworkRestricted");
  Command("nsi", "/usr/sbin/nsid --foreground");
  // Dnscache shows its library instead of its command and nsi shows its command line; the name
  // lists all three services in order.
  const Result r = Decorate("svchost.exe", kSystemHost);
  EXPECT_EQ(r.name, "svchost.exe (Dnscache, Dhcp, nsi)");
  // Dhcp's command only starts the shared host and adds no line.
  EXPECT_EQ(r.path,
            "Dnscache: C:\\Windows\\System32\\dnsrslvr.dll\n"
            "nsi: /usr/sbin/nsid --foreground");
}

TEST_F(ServiceHostDecorationTest, ServiceListIsCutAfterThree) {
  // Create alone is enough to call GetSvchostServices; past three names, the rest are counted as
  // "+N more".
  Create();
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"A", "B", "C", "D", "E"}, "A, B, C +2 more"},
      {{"A", "B", "C", "D", "E", "F"}, "A, B, C +3 more"},
      {{"A", "B", "C"}, "A, B, C"},
      {{"A"}, "A"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    services_.SetServices(kHost, c.names);
    EXPECT_EQ(monitor_->GetSvchostServices(kHost), c.expected);
  }
  Services({"A", "B", "C", "D", "E"});
  EXPECT_EQ(Decorate("svchost.exe", kSystemHost).name, "svchost.exe (A, B, C +2 more)");
}

TEST_F(ServiceHostDecorationTest, NoServicesKnown) {
  const Result r = Decorate("svchost.exe", kSystemHost);
  EXPECT_EQ(r.name, "svchost.exe");
  // With no services known, the name stays bare and the path becomes a note instead of the image
  // path.
  EXPECT_EQ(r.path, "svchost.exe (Unable to enumerate services - requires admin rights)");
}

TEST_F(ServiceHostDecorationTest, NamesWithoutConfigurations) {
  Services({"Dnscache", "Dhcp"});
  // The exe name is matched in any letter case and shown lowercased; with names but no
  // configurations, the path lists the names and a note.
  const Result r = Decorate("SvcHost.EXE", kSystemHost);
  EXPECT_EQ(r.name, "svchost.exe (Dnscache, Dhcp)");
  EXPECT_EQ(r.path,
            "Services: Dnscache, Dhcp\n(Unable to retrieve service paths - may require admin "
            "rights)");
}

TEST_F(ServiceHostDecorationTest, HostCommandLinesAddNoLine) {
  // A command whose program is svchost.exe, bare or in any folder and with arguments, adds no
  // line, so only A's line remains.
  Command("A", "/usr/bin/a");
  Command("B", "svchost.exe");
  Command("C", "/bin/svchost.exe -k x");
  Services({"A", "B", "C"});
  EXPECT_EQ(Decorate("svchost.exe", kSystemHost).path, "A: /usr/bin/a");
}

TEST_F(ServiceHostDecorationTest, SuspiciousPathMarksKeptTokenOnly) {
  Services({"dnscache.service"});
  Command("dnscache.service", "/usr/sbin/dnscache");
  // A host outside the system folders that kept its token gets a marker before its decorated name.
  EXPECT_EQ(Decorate("svchost.exe", "/opt/disguise/svchost.exe").name,
            "?????? SUSPICIOUS: svchost.exe (dnscache.service)");
}

TEST_F(ServiceHostDecorationTest, NoSuspiciousMarkWithoutAToken) {
  Services({"dnscache.service"});
  Command("dnscache.service", "/usr/sbin/dnscache");
  // Both opens fail, so no token is kept and no mark is added, while the services still decorate
  // the name and path.
  const Result r = Decorate("svchost.exe", "/opt/disguise/svchost.exe", /*failing_opens=*/2);
  EXPECT_EQ(r.name, "svchost.exe (dnscache.service)");
  EXPECT_EQ(r.path, "dnscache.service: /usr/sbin/dnscache");
}

TEST_F(ServiceHostDecorationTest, OtherNamesAreNotDecorated) {
  Services({"ssh.service"});
  // Only svchost rows are decorated: sshd keeps its name and path even though services are set for
  // it.
  const Result r = Decorate("sshd", "/usr/sbin/sshd");
  EXPECT_EQ(r.name, "sshd");
  EXPECT_EQ(r.path, "/usr/sbin/sshd");
}

}  // namespace
}  // namespace kestrune::testing
