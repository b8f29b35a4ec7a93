/*
 * Tests LinuxProcessSource against proc trees on disk: a captured fixture under host/processes for
 * whole-host cases, and small trees written into temporary folders for single rules. Snapshot
 * lists processes and remembers per-token names, kernel-thread status and memory activity. Later
 * reads use that record for tokens it listed, a pid plus its start time. So several tests take a
 * snapshot, rewrite files, and then read, to show what is or is not read again. ParseStat,
 * ParseStatmMemory, ListsSwapArea and TicksTo100ns are tested on text alone.
 */
#include "Core/platform/process/linux_process_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::FixturePath;
using testing::TempDir;
using testing::WriteFile;

// The fixture tree was captured with a 100 Hz tick; every Linux build the
// service targets uses that USER_HZ.
std::uint64_t Ticks() { return static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)); }

// Status lines give kB, so the expected figures below are kB counts times kKiB, and kMiB checks
// the same bytes after the monitor's 20-bit shift.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;

// Makes all five memory reads on one token, for cases such as a stale pid or a listed kernel
// thread where every one of them must fail.
void ExpectEveryMemoryReadFails(const LinuxProcessSource& source, const ProcessToken& token) {
  EXPECT_FALSE(source.ReadMemoryCounters(token).has_value());
  EXPECT_FALSE(source.ReadBasicMemoryCounters(token).has_value());
  EXPECT_FALSE(source.ReadPrivateWorkingSet(token).has_value());
  EXPECT_FALSE(source.ReadMemorySample(token).has_value());
  EXPECT_FALSE(source.ReadListedMemorySample(token).has_value());
}

class LinuxProcessSourceTest : public ::testing::Test {
 protected:
  // Each test gets its own source over the fixture, so whatever one snapshot records never carries
  // into another test.
  LinuxProcessSource source_{HostRoot(FixturePath("host/processes"))};

  // The token the snapshot gives `pid`.
  ProcessToken TokenOf(std::uint32_t pid) const {
    // A fresh snapshot per call means the token carries the start time taken from the fixture's
    // stat, which the per-process reads below are checked against.
    const auto snapshot = source_.Snapshot();
    if (snapshot) {
      for (const auto& entry : *snapshot) {
        if (entry.token.pid == pid) return entry.token;
      }
    }
    // After the failure is recorded, a default token goes on to the read under test, so one
    // missing pid does not stop the remaining checks.
    ADD_FAILURE() << "pid " << pid << " not in the snapshot";
    return {};
  }
};

// Pid 0, which the source lists even when proc holds nothing usable, leads the list. The rest
// follow in ascending pid order, each with the name, parent, thread count and start time its files
// give.
TEST_F(LinuxProcessSourceTest, SnapshotListsLiveProcessesInPidOrderLedByIdle) {
  struct Expected {
    std::uint32_t pid;
    std::string name;
    std::uint32_t parent;
    std::uint32_t threads;
    std::uint64_t start;
  };
  // 700 is a zombie; 970 (truncated stat) and 971 (non-numeric field) cannot
  // be parsed. None of them may appear, and nothing else may be lost.
  const std::vector<Expected> expected = {
      {0, "System Idle Process", 0, 0, 0},
      {1, "systemd", 0, 1, 13},
      {2, "kthreadd", 0, 1, 0},
      {15, "ksoftirqd/0", 2, 1, 1},
      {612, "postgres", 1, 7, 1234500},
      {731, "a) (b c", 1, 2, 1400000},
      {802, "updater", 1, 1, 1500000},
      {845, "gnome-shell-calendar-server", 1, 5, 1600000},
      {901, "svchost.exe", 1, 1, 1700000},
      {950, "sshd", 1, 1, 900},
      {960, "intruder", 1, 1, 1800000},
      {972, "nostatus", 1, 1, 1950000},
      {973, "badstatus", 1, 1, 1960000},
  };

  const auto snapshot = source_.Snapshot();
  ASSERT_TRUE(snapshot.has_value());
  // Any of 700, 970 or 971 slipping in, or a parsable process being dropped, changes the count
  // from 13 and fails here.
  ASSERT_EQ(snapshot->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].pid);
    const ProcessSnapshotEntry& got = (*snapshot)[i];
    EXPECT_EQ(got.token.pid, expected[i].pid);
    EXPECT_EQ(got.exe_name, expected[i].name);
    EXPECT_EQ(got.parent_pid, expected[i].parent);
    EXPECT_EQ(got.thread_count, expected[i].threads);
    EXPECT_EQ(got.token.start_time, expected[i].start);
  }
}

TEST_F(LinuxProcessSourceTest, IdentifyGivesOneProcessAsTheSnapshotDoes) {
  const auto postgres = source_.Identify(612);
  ASSERT_TRUE(postgres.has_value());
  // The start time is the stat starttime field, 1234500 ticks, the same value the snapshot gives
  // pid 612.
  EXPECT_EQ(postgres->token, (ProcessToken{612, 1234500}));
  EXPECT_EQ(postgres->parent_pid, 1u);
  EXPECT_EQ(postgres->exe_name, "postgres");
  EXPECT_EQ(source_.Identify(845)->exe_name, "gnome-shell-calendar-server");
  // The idle pseudo-process, a zombie, an unparsable stat, no such pid.
  for (const std::uint32_t pid : {0u, 700u, 970u, 4242u}) {
    EXPECT_FALSE(source_.Identify(pid).has_value()) << pid;
  }
}

TEST_F(LinuxProcessSourceTest, SnapshotFailsOnlyWithoutAProcessFolder) {
  TempDir empty;
  // A root with no proc folder is the one case where the whole snapshot fails; nothing is listed,
  // not even pid 0.
  EXPECT_FALSE(LinuxProcessSource(HostRoot(empty.path())).Snapshot().has_value());

  // A folder with nothing readable still lists the idle process.
  WriteFile(empty / "proc/42/stat", "garbage");
  // The unparsable stat of pid 42 is skipped rather than failing the snapshot, leaving only the
  // idle entry.
  const auto snapshot = LinuxProcessSource(HostRoot(empty.path())).Snapshot();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ(snapshot->front().token.pid, 0u);
}

TEST(LinuxProcessSourceParseTest, StatFields) {
  // From the flags field on.
  const auto tail_with_flags = [](const std::string& flags) {
    // In proc stat field order the tail gives minflt 74389, cminflt 2730829, majflt 98, cmajflt
    // 1184, utime 2500, stime 700, num_threads 7 at field 20, starttime 1234500, vsize 171827200
    // and rss 3261 at fields 22 to 24.
    return " " + flags +
           " 74389 2730829 98 1184 2500 700 4735 1937 20 0 7 0 1234500 171827200 3261 "
           "18446744073709551615 1 1 0 0 0 0 0 4096 1260 0 0 0 17 2 0 0 0 0 0";
  };
  // 4194560 is the flags value of the user-process cases; kthreadd's 2129984 is the value that
  // comes out as kernel_thread true.
  const std::string tail = tail_with_flags("4194560");
  struct Case {
    std::string text;
    std::optional<std::string> comm;  // nothing: the parse fails
    char state = '?';
    std::uint32_t ppid = 0;
    bool kernel_thread = false;
  };
  const std::vector<Case> cases = {
      {"612 (postgres) S 1 612 612 0 -1" + tail, "postgres", 'S', 1},
      {"2 (kthreadd) S 0 0 0 0 -1" + tail_with_flags("2129984"), "kthreadd", 'S', 0, true},
      // Flags that are no number take nothing away from the other fields.
      {"9 (odd) S 1 9 9 0 -1" + tail_with_flags("x"), "odd", 'S', 1},
      // Only the last ")" ends the name.
      {"731 (a) (b c) R 1 731 731 0 -1" + tail, "a) (b c", 'R', 1},
      {"5 ()) D 2 0 0 0 -1" + tail, ")", 'D', 2},
      {"7 (x) S 1 7 7 0 -1 4194560 1 2 3", std::nullopt},           // truncated
      {"7 (x) S one 7 7 0 -1" + tail, std::nullopt},                // ppid not a number
      {"7 x S 1 7 7 0 -1" + tail, std::nullopt},                    // no parentheses
      {"7 (x) SS 1 7 7 0 -1" + tail, std::nullopt},                 // state is one letter
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Success must match whether a comm is expected; a failed parse is checked only for being
    // empty.
    const auto parsed = LinuxProcessSource::ParseStat(c.text);
    ASSERT_EQ(parsed.has_value(), c.comm.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->comm, *c.comm);
    EXPECT_EQ(parsed->state, c.state);
    EXPECT_EQ(parsed->ppid, c.ppid);
    EXPECT_EQ(parsed->utime, 2500u);
    EXPECT_EQ(parsed->stime, 700u);
    EXPECT_EQ(parsed->num_threads, 7u);
    EXPECT_EQ(parsed->starttime, 1234500u);
    EXPECT_EQ(parsed->kernel_thread, c.kernel_thread);
    // MemoryActivity holds minflt, majflt, vsize and rss from the tail; the child counts 2730829
    // and 1184 are not part of it.
    const ProcStatEntry::MemoryActivity activity{74389, 98, 171827200, 3261};
    EXPECT_EQ(parsed->memory_activity, activity);
  }
}

// The name prefers the base name of the exe link with a trailing " (deleted)" dropped, and
// otherwise falls back to comm. A 15-byte comm is replaced by argv[0]'s base name only when that
// name starts with it.
TEST(LinuxProcessSourceNameTest, NameRules) {
  struct Case {
    std::string label;
    std::string comm;
    std::optional<std::string> exe;  // link target; nothing: no readable link
    std::string cmdline;
    std::string expected;
  };
  // The kernel cuts comm to 15 bytes, so only a comm of exactly that length is treated as possibly
  // cut. The 14-byte "gnome-shell-ca" is kept even though argv[0] would extend it.
  const std::vector<Case> cases = {
      {"exe base name", "bash", "/usr/bin/bash", "-bash", "bash"},
      {"exe wins over comm", "renamed", "/usr/bin/python3.11", "python3", "python3.11"},
      {"deleted executable", "updater", "/opt/app/updater (deleted)", "", "updater"},
      {"no link: comm", "kworker/0:1", std::nullopt, "", "kworker/0:1"},
      {"15-byte comm, longer argv[0]", "gnome-shell-cal", std::nullopt,
       std::string("/usr/libexec/gnome-shell-calendar-server\0--flag\0", 48),
       "gnome-shell-calendar-server"},
      {"15-byte comm, unrelated argv[0]", "gnome-shell-cal", std::nullopt,
       std::string("sh\0-c\0", 6), "gnome-shell-cal"},
      {"shorter comm keeps comm", "gnome-shell-ca", std::nullopt,
       std::string("/usr/libexec/gnome-shell-calendar-server\0", 41), "gnome-shell-ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    // A minimal stat with starttime 50 at field 22. Only the link's text matters, so the symlink
    // targets need not exist.
    WriteFile(root / "proc/100/stat",
              "100 (" + c.comm + ") S 1 100 100 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 50 0 0");
    WriteFile(root / "proc/100/cmdline", c.cmdline);
    if (c.exe) fs::create_symlink(*c.exe, root / "proc/100/exe");
    const auto snapshot = LinuxProcessSource(HostRoot(root.path())).Snapshot();
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_EQ(snapshot->size(), 2u);
    EXPECT_EQ((*snapshot)[1].exe_name, c.expected);
  }
}

TEST(LinuxProcessSourceNameTest, ANameIsLookedUpAgainOnlyWhenCommOrStartTimeChange) {
  TempDir root;
  // Rewrites pid 100's stat with the given comm and start time; a change in either is what makes
  // the source look the name up again.
  const auto stat = [&](const std::string& comm, int start) {
    WriteFile(root / "proc/100/stat", "100 (" + comm + ") S 1 100 100 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 " +
                                          std::to_string(start) + " 0 0");
  };
  const auto link = [&](const std::string& target) {
    fs::remove(root / "proc/100/exe");
    fs::create_symlink(target, root / "proc/100/exe");
  };
  LinuxProcessSource source{HostRoot(root.path())};
  const auto name = [&] {
    const auto snapshot = source.Snapshot();
    return snapshot && snapshot->size() == 2 ? (*snapshot)[1].exe_name : std::string("?");
  };
  stat("app", 50);
  link("/usr/bin/app-1.0");
  EXPECT_EQ(name(), "app-1.0");
  link("/usr/bin/app-2.0");
  EXPECT_EQ(name(), "app-1.0");  // the same process: its link is not read again
  stat("app2", 50);               // an exec sets a new comm
  // Same start time, new comm: the remembered name is dropped and the link, now pointing to
  // app-2.0, is read.
  EXPECT_EQ(name(), "app-2.0");
  link("/usr/bin/other");
  stat("app2", 60);  // the pid taken by another process
  EXPECT_EQ(name(), "other");
  // Identify gives the same refreshed name as the snapshot.
  EXPECT_EQ(source.Identify(100)->exe_name, "other");
}

// TicksTo100ns turns ticks at per_second Hz into 100 ns units, 10^7 per second: 250 ticks at 100
// Hz is 2.5 s, or 25,000,000.
TEST(LinuxProcessSourceParseTest, TicksTo100ns) {
  struct Case {
    std::uint64_t ticks;
    std::uint64_t per_second;
    std::uint64_t expected;
  };
  // A rate of 0 gives 0 rather than dividing by zero. The last case checks the split into whole
  // seconds times 10^7, plus the leftover ticks times 10^7 / per_second, which is 100,000 at 100
  // Hz.
  const std::vector<Case> cases = {
      {0, 100, 0},
      {1, 100, 100'000},
      {100, 100, 10'000'000},
      {250, 100, 25'000'000},
      {3, 1000, 30'000},
      {7, 0, 0},
      // ticks × 10^7 would overflow 64 bits here; the split does not.
      {1ull << 60, 100, (1ull << 60) / 100 * 10'000'000 + (1ull << 60) % 100 * 100'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinuxProcessSource::TicksTo100ns(c.ticks, c.per_second), c.expected)
        << c.ticks << " ticks at " << c.per_second << " Hz";
  }
}

TEST_F(LinuxProcessSourceTest, ProcessorTimesIn100ns) {
  const auto times = source_.ReadTimes(TokenOf(612));
  ASSERT_TRUE(times.has_value());
  // stime 700 becomes kernel time and utime 2500 user time, each scaled by the host's real tick
  // rate.
  EXPECT_EQ(times->kernel, LinuxProcessSource::TicksTo100ns(700, Ticks()));
  EXPECT_EQ(times->user, LinuxProcessSource::TicksTo100ns(2500, Ticks()));
  EXPECT_EQ(times->kernel, 70'000'000u);  // 7 s at 100 Hz
}

// Working set comes from VmRSS and private_working_set from RssAnon; private_usage and
// pagefile_usage both equal RssAnon plus VmSwap. For pid 802, 4096 kB of anon plus 1024 kB of swap
// gives 5120 kB.
TEST_F(LinuxProcessSourceTest, MemoryCounters) {
  struct Case {
    std::uint32_t pid;
    std::optional<std::uint64_t> working_set;  // nothing: the read fails
    std::uint64_t private_usage = 0;
    std::optional<std::uint64_t> private_working_set = std::nullopt;
  };
  const std::vector<Case> cases = {
      {612, 102400 * kKiB, 61440 * kKiB, 61440 * kKiB},
      // Swapped-out memory is part of the commit charge.
      {802, 8192 * kKiB, (4096 + 1024) * kKiB, 4096 * kKiB},
      {2, std::nullopt},    // kernel thread: no Vm lines
      {15, std::nullopt},   // kernel thread
      {972, std::nullopt},  // status missing
      {973, std::nullopt},  // VmRSS not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const ProcessToken token = TokenOf(c.pid);
    const auto counters = source_.ReadMemoryCounters(token);
    const auto basic = source_.ReadBasicMemoryCounters(token);
    const auto private_ws = source_.ReadPrivateWorkingSet(token);
    const auto sample = source_.ReadMemorySample(token);
    // Success or failure is the same for every read, so on the failing path the private working
    // set is only checked for being empty.
    ASSERT_EQ(counters.has_value(), c.working_set.has_value());
    ASSERT_EQ(basic.has_value(), c.working_set.has_value());
    ASSERT_EQ(sample.has_value(), c.working_set.has_value());
    if (!c.working_set) {
      EXPECT_FALSE(private_ws.has_value());
      continue;
    }
    // The one-read sample gives what the two reads give.
    EXPECT_EQ(sample->counters.working_set, *c.working_set);
    EXPECT_EQ(sample->counters.private_usage, c.private_usage);
    EXPECT_EQ(sample->counters.pagefile_usage, c.private_usage);
    EXPECT_EQ(sample->private_working_set, c.private_working_set);
    EXPECT_EQ(counters->working_set, *c.working_set);
    EXPECT_EQ(counters->private_usage, c.private_usage);
    EXPECT_EQ(counters->pagefile_usage, c.private_usage);
    EXPECT_EQ(basic->working_set, *c.working_set);
    EXPECT_EQ(basic->pagefile_usage, c.private_usage);
    EXPECT_EQ(private_ws, c.private_working_set);
  }
  // In MiB, as the monitor shifts them.
  const auto postgres = source_.ReadMemoryCounters(TokenOf(612));
  // 102400 kB is exactly 100 MiB and 61440 kB is 60 MiB, so the 20-bit shift loses nothing.
  EXPECT_EQ(postgres->working_set >> 20, 100u);
  EXPECT_EQ(postgres->private_usage >> 20, 60u);
  EXPECT_EQ(*source_.ReadPrivateWorkingSet(TokenOf(612)) >> 20, 60u);
  EXPECT_EQ(postgres->working_set, 100 * kMiB);
}

// Unlike the display name, the image path keeps the whole link text, " (deleted)" included. Pid 2,
// a kernel thread, has none.
TEST_F(LinuxProcessSourceTest, ImagePathKeepsFullLinkText) {
  EXPECT_EQ(source_.ReadImagePath(TokenOf(1)), "/usr/lib/systemd/systemd");
  EXPECT_EQ(source_.ReadImagePath(TokenOf(802)), "/opt/app/bin/updater (deleted)");
  EXPECT_EQ(source_.ReadImagePath(TokenOf(2)), std::nullopt);
}

TEST_F(LinuxProcessSourceTest, HandleCountAndAge) {
  // The count is the number of entries in the process's fd folder: 5 for pid 612 and 4 for pid 1.
  EXPECT_EQ(source_.HandleCount(TokenOf(612)), 5u);
  EXPECT_EQ(source_.HandleCount(TokenOf(1)), 4u);
  EXPECT_EQ(source_.HandleCount(TokenOf(2)), 0u);  // no fd folder

  // Uptime 86400.52 s; start times in ticks of 1/100 s.
  EXPECT_EQ(source_.AgeSeconds(TokenOf(612)), 86400u - 12345u);
  // Pid 1 started 13 ticks, or 0.13 s, after boot; 86400.52 − 0.13 still truncates to 86400, the
  // same as pid 2 with start 0.
  EXPECT_EQ(source_.AgeSeconds(TokenOf(1)), 86400u);
  EXPECT_EQ(source_.AgeSeconds(TokenOf(2)), 86400u);
}

TEST(LinuxProcessSourceAgeTest, NeverNegative) {
  TempDir root;
  WriteFile(root / "proc/uptime", "10.00 5.00\n");
  WriteFile(root / "proc/9/stat", "9 (late) S 1 9 9 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5000 0 0");
  LinuxProcessSource source{HostRoot(root.path())};
  // A start of 5000 ticks, 50 s at 100 Hz, lies after the 10 s uptime; the age is clamped to 0
  // instead of wrapping as an unsigned difference.
  EXPECT_EQ(source.AgeSeconds({9, 5000}), 0u);
}

TEST(LinuxProcessSourceParseTest, StatmMemoryAndSwapAreas) {
  const std::uint64_t page = 4096;
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> rss;
    std::optional<std::uint64_t> anon;
  } statm_cases[] = {
      {"5000 2048 1280 10 0 900 0\n", 2048 * page, 768 * page},
      {"5000 2048 2048 10 0 900 0", 2048 * page, 0},
      {"0 0 0 0 0 0 0\n", std::nullopt, std::nullopt},  // no address space
      {"5000 1000 1001 1 0 1 0", std::nullopt, std::nullopt},  // shared above resident
      {"5000 x 10 1 0 1 0", std::nullopt, std::nullopt},
      {"5000 2048", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : statm_cases) {
    // Statm fields are in pages, resident second and shared third. So vm_rss is resident × page
    // and rss_anon is (resident − shared) × page: 2048 − 1280 = 768 pages in the first case.
    const ProcStatusMemory memory = LinuxProcessSource::ParseStatmMemory(c.text, page);
    EXPECT_EQ(memory.vm_rss, c.rss) << c.text;
    EXPECT_EQ(memory.rss_anon, c.anon) << c.text;
    EXPECT_FALSE(memory.vm_swap.has_value()) << c.text;
  }
  const struct {
    std::string_view text;
    bool lists;
  } swap_cases[] = {
      {"Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n", false},
      {"Filename\tType\tSize\tUsed\tPriority\n/dev/zram0  partition\t4194300\t0\t100\n", true},
      {"Filename Type Size Used Priority\n\n", false},
      {"", false},
  };
  // A swaps file counts as listing an area only when a non-empty line follows the header; a blank
  // line alone, as in the third case, does not.
  for (const auto& c : swap_cases) {
    EXPECT_EQ(LinuxProcessSource::ListsSwapArea(c.text), c.lists) << c.text;
  }
}

// Statm supplies the figures only when the snapshot found proc/swaps with a header and no area,
// because statm has no swap field. An area, no swaps file, or no statm all fall back to status.
TEST(LinuxProcessSourceMemoryTest, WithoutSwapTheFiguresComeFromStatm) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // statm: 2 MiB resident, 1.5 MiB of it file-backed; status, different
  // figures, tells which file was read.
  const std::string statm = "900 " + std::to_string(2 * kMiB / page) + " " +
                            std::to_string(3 * kMiB / 2 / page) + " 1 0 1 0\n";
  const std::string status = "Name:\tx\nVmRSS:\t  9000 kB\nRssAnon:\t  4000 kB\nVmSwap:\t  100 kB\n";
  constexpr std::string_view kNoArea = "Filename\tType\tSize\tUsed\tPriority\n";
  const std::string one_area = std::string(kNoArea) + "/swapfile file 1048572 0 -2\n";
  const struct {
    const char* name;
    std::optional<std::string> swaps;
    std::optional<std::string> statm;
    bool from_statm;
  } cases[] = {
      {"no swap area, statm read", std::string(kNoArea), statm, true},
      {"a swap area: status", one_area, statm, false},
      {"no proc/swaps: status", std::nullopt, statm, false},
      {"no statm: status", std::string(kNoArea), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    WriteFile(root / "proc/7/stat", "7 (x) S 1 1 1 0 -1 4194560 0 0 0 0 1 1 0 0 20 0 1 0 5000 0 0");
    WriteFile(root / "proc/7/status", status);
    if (c.statm) WriteFile(root / "proc/7/statm", *c.statm);
    if (c.swaps) WriteFile(root / "proc/swaps", *c.swaps);
    LinuxProcessSource source{HostRoot(root.path())};
    ASSERT_TRUE(source.Snapshot());  // which sets the swap state
    const auto sample = source.ReadMemorySample({7, 5000});
    ASSERT_TRUE(sample);
    if (c.from_statm) {
      // From statm: 2 MiB resident and 2 − 1.5 = 0.5 MiB anonymous, used for both private usage
      // and private working set since no swap is counted.
      EXPECT_EQ(sample->counters.working_set, 2 * kMiB);
      EXPECT_EQ(sample->counters.private_usage, kMiB / 2);
      EXPECT_EQ(sample->private_working_set, kMiB / 2);
    } else {
      EXPECT_EQ(sample->counters.working_set, 9000 * kKiB);
      // From status: 4000 kB of RssAnon plus 100 kB of VmSwap.
      EXPECT_EQ(sample->counters.private_usage, 4100 * kKiB);
      EXPECT_EQ(sample->private_working_set, 4000 * kKiB);
    }
  }
}

// A listed token is read from status without looking at stat; ReadMemorySample and unlisted tokens
// still go through stat.
TEST(LinuxProcessSourceMemoryTest, AListedProcessIsReadWithoutItsStatAnUnlistedOneIsChecked) {
  TempDir root;
  const std::string status = "Name:\tx\nVmRSS:\t  2048 kB\nRssAnon:\t  1024 kB\n";
  WriteFile(root / "proc/7/stat", "7 (x) S 1 1 1 0 -1 4194560 0 0 0 0 1 1 0 0 20 0 1 0 5000 0 0");
  WriteFile(root / "proc/7/status", status);
  WriteFile(root / "proc/8/stat", "8 (k) S 2 0 0 0 -1 2129984 0 0 0 0 1 1 0 0 20 0 1 0 10 0 0");
  WriteFile(root / "proc/8/status", status);  // a kernel thread: never read
  LinuxProcessSource source{HostRoot(root.path())};
  ASSERT_TRUE(source.Snapshot());
  // Listed: the figures without the stat, which now belongs to nobody.
  fs::remove(root / "proc/7/stat");
  const auto listed = source.ReadListedMemorySample({7, 5000});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->counters.working_set, 2048 * kKiB);
  EXPECT_EQ(listed->private_working_set, 1024 * kKiB);
  // This path reads stat, which is now gone, so the same token fails here.
  EXPECT_FALSE(source.ReadMemorySample({7, 5000}).has_value());
  // Pid 8's flags make it a kernel thread, so its listed read fails although its status has memory
  // lines.
  EXPECT_FALSE(source.ReadListedMemorySample({8, 10}).has_value());
  // A token the snapshot did not list is checked as usual.
  WriteFile(root / "proc/7/stat", "7 (x) S 1 1 1 0 -1 4194560 0 0 0 0 1 1 0 0 20 0 1 0 6000 0 0");
  // Start 4000 was never listed, so stat is read; it now says 6000 and the token is refused.
  EXPECT_FALSE(source.ReadListedMemorySample({7, 4000}).has_value());
}

// A listed process whose faults, size and resident pages stand still since
// its memory lines were read gets those lines without a read; any of them
// moving, or a stat line without them, reads again.
TEST(LinuxProcessSourceMemoryTest, MemoryLinesAreReadAgainOnlyAfterTheStatShowsMemoryActivity) {
  const auto stat = [](const std::string& minor, const std::string& major, const std::string& size,
                       const std::string& resident) {
    // Minor and major faults sit at fields 10 and 12, and size and resident pages at 23 and 24. A
    // change in any of these four forces a new status read.
    return "7 (x) S 1 1 1 0 -1 4194560 " + minor + " 0 " + major + " 0 1 1 0 0 20 0 1 0 5000 " +
           size + " " + resident + " 18446744073709551615 1 1 0";
  };
  const auto status = [](int rss_kb) {
    return "Name:\tx\nVmRSS:\t  " + std::to_string(rss_kb) + " kB\nRssAnon:\t  1024 kB\n";
  };
  const std::string still = stat("50", "2", "9000000", "600");
  // The line ends at starttime, field 22, with no size or resident fields, so remembered lines are
  // never reused for it.
  const std::string no_memory_fields = "7 (x) S 1 1 1 0 -1 4194560 50 0 2 0 1 1 0 0 20 0 1 0 5000";
  const struct {
    const char* name;
    std::string first_stat;
    std::string next_stat;
    bool read_again;
  } cases[] = {
      {"nothing moved", still, still, false},
      {"a minor fault", still, stat("51", "2", "9000000", "600"), true},
      {"a major fault", still, stat("50", "3", "9000000", "600"), true},
      {"the address space changed", still, stat("50", "2", "9004096", "600"), true},
      {"a page left", still, stat("50", "2", "9000000", "599"), true},
      {"the fields went missing", still, no_memory_fields, true},
      {"never any fields", no_memory_fields, no_memory_fields, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    WriteFile(root / "proc/7/stat", c.first_stat);
    WriteFile(root / "proc/7/status", status(2048));
    LinuxProcessSource source{HostRoot(root.path())};
    ASSERT_TRUE(source.Snapshot());
    const auto first = source.ReadListedMemorySample({7, 5000});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->counters.working_set, 2048 * kKiB);

    WriteFile(root / "proc/7/stat", c.next_stat);
    // Status now says 4096 kB, so a working set of 4096 kB means a fresh read and 2048 kB means
    // the remembered lines were reused.
    WriteFile(root / "proc/7/status", status(4096));
    ASSERT_TRUE(source.Snapshot());
    const auto next = source.ReadListedMemorySample({7, 5000});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->counters.working_set, (c.read_again ? 4096 : 2048) * kKiB);
  }
}

TEST(LinuxProcessSourceKernelThreadTest, AKernelThreadHasNoMemoryCountersWhateverItsStatusSays) {
  TempDir root;
  const std::string status = "Name:\tx\nVmRSS:\t  2048 kB\nRssAnon:\t  1024 kB\n";
  // Both stats give ppid 1 and the same start time; only the flags differ, so the flags alone make
  // pid 9 a kernel thread.
  for (const auto& [pid, flags] : {std::pair{8, "4194560"}, std::pair{9, "2129984"}}) {
    WriteFile(root / ("proc/" + std::to_string(pid) + "/stat"),
              std::to_string(pid) + " (x) S 1 1 1 0 -1 " + flags + " 0 0 0 0 1 1 0 0 20 0 1 0 5000 0 0");
    WriteFile(root / ("proc/" + std::to_string(pid) + "/status"), status);
  }
  LinuxProcessSource source{HostRoot(root.path())};
  ASSERT_TRUE(source.ReadMemorySample({8, 5000}).has_value());
  EXPECT_EQ(source.ReadMemorySample({8, 5000})->counters.working_set, 2048 * kKiB);
  EXPECT_FALSE(source.ReadMemorySample({9, 5000}).has_value());
  EXPECT_FALSE(source.ReadMemoryCounters({9, 5000}).has_value());
  EXPECT_FALSE(source.ReadPrivateWorkingSet({9, 5000}).has_value());
  // Processor times are still read for a kernel thread; only memory is refused.
  EXPECT_TRUE(source.ReadTimes({9, 5000}).has_value());
}

TEST(LinuxProcessSourceKernelThreadTest, AListedKernelThreadFailsEveryMemoryReadWithoutAnyRead) {
  TempDir root;
  const std::string status = "Name:\tx\nVmRSS:\t  2048 kB\nRssAnon:\t  1024 kB\n";
  WriteFile(root / "proc/8/stat", "8 (k) S 2 0 0 0 -1 2129984 0 0 0 0 1 1 0 0 20 0 1 0 10 0 0");
  LinuxProcessSource source{HostRoot(root.path())};
  ASSERT_TRUE(source.Snapshot());
  // Were its stat read again, it would now tell a user process with memory.
  WriteFile(root / "proc/8/stat", "8 (k) S 2 0 0 0 -1 4194560 0 0 0 0 1 1 0 0 20 0 1 0 10 0 0");
  WriteFile(root / "proc/8/status", status);
  // The snapshot's record of pid 8 at start 10 as a kernel thread decides, even though stat and
  // status now describe a user process.
  ExpectEveryMemoryReadFails(source, {8, 10});
  // Under another start time the pid is a process the snapshot did not
  // list: checked and read as usual.
  WriteFile(root / "proc/8/stat", "8 (k) S 2 0 0 0 -1 4194560 0 0 0 0 1 1 0 0 20 0 1 0 20 0 0");
  ASSERT_TRUE(source.ReadBasicMemoryCounters({8, 20}).has_value());
  EXPECT_EQ(source.ReadBasicMemoryCounters({8, 20})->working_set, 2048 * kKiB);
}

TEST_F(LinuxProcessSourceTest, EveryReadFailsForAReusedPid) {
  // One tick off the real start time of 1234500: the same pid, but taken for another process.
  const ProcessToken stale{612, 1234499};
  EXPECT_FALSE(source_.Open(stale).has_value());
  EXPECT_FALSE(source_.ReadTimes(stale).has_value());
  ExpectEveryMemoryReadFails(source_, stale);
  EXPECT_FALSE(source_.ReadImagePath(stale).has_value());
  // HandleCount has no failure value, so a refused token shows as 0 handles.
  EXPECT_EQ(source_.HandleCount(stale), 0u);
  EXPECT_FALSE(source_.AgeSeconds(stale).has_value());

  const ProcessToken gone{31337, 5};
  EXPECT_FALSE(source_.Open(gone).has_value());
  EXPECT_FALSE(source_.ReadTimes(gone).has_value());
}

TEST_F(LinuxProcessSourceTest, OpenConfirmsLiveProcessesOnly) {
  // Open gives back the same token for a live process, kernel thread pid 2 included.
  EXPECT_EQ(source_.Open(TokenOf(612)), TokenOf(612));
  EXPECT_EQ(source_.Open(TokenOf(2)), TokenOf(2));
  EXPECT_FALSE(source_.Open({700, 1300000}).has_value());  // zombie
  EXPECT_FALSE(source_.Open({0, 0}).has_value());          // the synthetic idle process
}

TEST_F(LinuxProcessSourceTest, LogicalProcessorsAreTheOnlineCpus) {
  // The fixture has 4 online CPUs; with nothing to read, the count is still at least 1.
  EXPECT_EQ(source_.LogicalProcessorCount(), 4u);
  TempDir empty;
  EXPECT_GE(LinuxProcessSource(HostRoot(empty.path())).LogicalProcessorCount(), 1u);
}

}  // namespace
}  // namespace kestrune::platform
