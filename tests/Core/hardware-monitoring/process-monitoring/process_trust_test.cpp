// The trust verdict: the screening rules, the worker's combination and
// lifecycle, and the seven checks on fixture and real files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/process/linux_process_source.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_process_source.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using hardware::AnalyzeProcessPath;
using hardware::ProcessInfo;
using hardware::SecurityAnalysisWorker;
using hardware::TrustCheckSources;
using hardware::TrustChecks;

// Builds a row for pid 42 and runs the path screening on it. Given a worker, screening also queues
// the path for analysis, or takes the worker's verdict once one exists, as the worker tests show.
ProcessInfo Screen(const std::string& name, const std::string& path,
                   SecurityAnalysisWorker* worker = nullptr) {
  ProcessInfo row;
  row.pid = 42;
  row.name = name;
  row.executable_path = path;
  AnalyzeProcessPath(row, worker);
  return row;
}

// Each case expects one reason, so when several rules match, the earlier rule's reason is kept; a
// double extension, for instance, wins over a user folder. Name rules ignore case, as with
// Report.PDF.EXE. A known system name is SAFE from a system folder on either platform and CRITICAL
// from anywhere else. For a service host only the first listed path is screened, which is why
// /tmp/x gives the temporary-folder reason.
TEST(TrustScreeningTest, RulesFlagInOrder) {
  const std::string temp = "Running from temporary folder - commonly used by malware";
  const std::string critical = "CRITICAL: System process running from non-system location!";
  const struct {
    const char* name;
    const char* path;
    std::string verdict;
    std::string reason;
  } cases[] = {
      {"invoice.pdf.exe", "C:\\Users\\a\\invoice.pdf.exe", "CHECKING",
       "Double file extension detected - common malware disguise"},
      {"song.mp3.exe", "C:\\Music\\song.mp3.exe", "CHECKING",
       "Executable disguised as mp3 file - likely malware"},
      {"Report.PDF.EXE", "", "CHECKING", "Double file extension detected - common malware disguise"},
      {"tool.net.exe", "", "CHECKING", "Suspicious .NET.EXE double extension - common malware pattern"},
      {"lsass.exe", "C:\\Windows\\System32\\lsass.exe", "SAFE", ""},
      {"explorer.exe", "D:\\Games\\explorer.exe", "CHECKING", critical},
      {"svchost.exe", "", "SAFE", ""},  // a system name without a path, keyword or not
      {"robot.exe", "/opt/robot.exe", "CHECKING", "Process name contains suspicious keyword: bot.exe"},
      {"virus_scanner.exe", "", "CHECKING", "Process name contains suspicious keyword: virus"},
      {"x", "C:\\TEMP\\x.exe", "CHECKING", temp},
      {"x", "C:\\Users\\a\\AppData\\Local\\Temp\\x.exe", "CHECKING", temp},
      {"x", "C:\\Users\\a\\Downloads\\x.exe", "CHECKING",
       "Running from Downloads folder - potentially untrusted source"},
      {"x", "C:\\Users\\Public\\x.exe", "CHECKING",
       "Running from Public folder - potential security risk"},
      // Linux paths.
      {"k", "/tmp/k", "CHECKING", temp},
      {"k", "/var/tmp/k", "CHECKING", temp},
      {"k", "/dev/shm/k", "CHECKING", temp},
      {"k", "/root/Downloads/k", "CHECKING",
       "Running from Downloads folder - potentially untrusted source"},
      {"k", "/root/Desktop/k", "CHECKING",
       "Running from Desktop - unusual for legitimate programs"},
      {"sleep", "/usr/bin/sleep", "SAFE", ""},
      {"explorer.exe", "/opt/explorer.exe", "CHECKING", critical},
      {"explorer.exe", "/usr/lib/wine/explorer.exe", "SAFE", ""},
      // A service host is judged on its first listed path.
      {"svchost.exe", "Dnscache: C:\\Windows\\System32\\dnsrslvr.dll\nOther: C:\\Temp\\x.dll",
       "SAFE", ""},
      {"?????? SUSPICIOUS: svchost.exe (x.service)", "x.service: /tmp/x --run", "CHECKING", temp},
  };
  // Several cases share a name, so the trace carries the path as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + c.path);
    const ProcessInfo row = Screen(c.name, c.path);
    EXPECT_EQ(row.trust_verdict, c.verdict);
    EXPECT_EQ(row.trust_reason, c.reason);
  }
}

// Checks that record what they were asked and can hold the worker inside
// the first check until released (or until the worker is stopped).
class FakeChecks {
 public:
  using WorkerPointer = std::atomic<SecurityAnalysisWorker*>;
  // Returns the seven check callbacks, which read the public fields; only scan_file can block. It
  // records the path and bumps the entered count under the mutex, wakes WaitEntered, and then
  // waits. The worker pointer is atomic and may be null, because the worker is built from these
  // checks before its address can be stored.
  TrustChecks Checks(WorkerPointer* worker) {
    TrustChecks checks;
    checks.scan_file = [this, worker](const std::string& path) {
      std::unique_lock lock(mutex_);
      analysed_.push_back(path);
      ++entered_;
      changed_.notify_all();
      // The predicate is re-checked on every wake, so either Hold(false) or a Poke after Stop
      // releases the check. With a null pointer, only Hold can release it.
      changed_.wait(lock, [&] {
        SecurityAnalysisWorker* current = worker ? worker->load() : nullptr;
        return !hold_ || (current != nullptr && current->StopRequested());
      });
      return scan_clean;
    };
    checks.verify_signature = [this](const std::string&) { return signed_file; };
    checks.entropy = [this](const std::string&) { return entropy; };
    checks.behavior = [this](std::uint32_t) { return suspicious; };
    checks.metadata = [this](const std::string&) { return known_vendor; };
    checks.sha256 = [this](const std::string&) { return digest; };
    checks.lookup = [this](const std::string&) { return lookup; };
    return checks;
  }
  // Sets the hold under the lock and wakes the waiting scan so it re-evaluates.
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Waits up to 10 s for the number of entered scans to reach count. It returns false on timeout,
  // so a test fails instead of hanging.
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  // Returns a copy taken under the lock, so a test can compare it while the worker thread still
  // runs.
  std::vector<std::string> Analysed() {
    std::lock_guard lock(mutex_);
    return analysed_;
  }
  // Wakes waiters so they re-check the worker's stop flag.
  void Poke() { changed_.notify_all(); }

  // These are the answers each check gives. The defaults describe a clean, signed file from a
  // known vendor, with a non-empty digest and a lookup result of −1.
  bool scan_clean = true;
  bool signed_file = true;
  double entropy = 5.0;
  bool suspicious = false;
  bool known_vendor = true;
  std::string digest = "ab";
  int lookup = -1;

 private:
  // Guards hold_, entered_ and analysed_. The condition variable serves both scan_file's wait and
  // WaitEntered.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int entered_ = 0;
  std::vector<std::string> analysed_;
};

// a is a clean scan, s signed, e entropy, b flagged behaviour, m known vendor, hashed means a
// digest was taken, and r is the lookup result. Each name counts flags F out of the checks that
// count: six when a digest exists and the lookup answered 0 or 1, otherwise five. Two of five is
// SUSPICIOUS, two of six SAFE and three of six SUSPICIOUS. A scanner detection or entropy above
// 7.5 is SUSPICIOUS on its own.
TEST(TrustWorkerTest, FlagsCombineIntoTheVerdict) {
  const struct {
    const char* name;
    bool a, s;
    double e;
    bool b, m, hashed;
    int r;
    const char* verdict;
  } cases[] = {
      {"all clean", true, true, 5.0, false, true, true, -1, "SAFE"},
      {"unreadable file of a gone process: F 2 of 5", true, false, 0.0, false, false, false, -1,
       "SUSPICIOUS"},
      {"scanner detection alone", false, true, 1.0, false, true, true, 1, "SUSPICIOUS"},
      {"entropy 7.5 is no flag", true, true, 7.5, false, true, true, -1, "SAFE"},
      {"entropy above 7.5 alone", true, true, 7.51, false, true, true, 1, "SUSPICIOUS"},
      {"signed vendor file, hash listed: F 1 of 6", true, true, 5.0, false, true, true, 0, "SAFE"},
      {"signed vendor file, many handles: F 1 of 5", true, true, 5.0, true, true, true, -1, "SAFE"},
      {"many handles and listed: F 2 of 6", true, true, 5.0, true, true, true, 0, "SAFE"},
      {"unsigned, unknown vendor, not listed: F 2 of 6", true, false, 5.0, false, false, true, 1,
       "SAFE"},
      {"unsigned, unknown vendor, lookup failed: F 2 of 5", true, false, 5.0, false, false, true,
       -1, "SUSPICIOUS"},
      {"unsigned, unknown vendor, no hash: F 2 of 5", true, false, 5.0, false, false, false, 1,
       "SUSPICIOUS"},
      {"unsigned, unknown vendor, listed: F 3 of 6", true, false, 5.0, false, false, true, 0,
       "SUSPICIOUS"},
      {"unknown vendor and a shell parent: F 2 of 5", true, true, 5.0, true, false, true, -1,
       "SUSPICIOUS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecurityAnalysisWorker::Combine(c.a, c.s, c.e, c.b, c.m, c.hashed, c.r), c.verdict)
        << c.name;
  }
}

// An unsigned file from an unknown vendor, with the default digest and no lookup answer, gives two
// flags of five. The pointer is stored only after construction, and Hold keeps the first scan
// inside scan_file so the repeated requests arrive while it is still pending.
TEST(TrustWorkerTest, RunsTheChecksOnceAndKeepsTheVerdict) {
  FakeChecks fake;
  fake.known_vendor = false;
  fake.signed_file = false;
  FakeChecks::WorkerPointer pointer{nullptr};
  fake.Hold(true);
  SecurityAnalysisWorker worker(fake.Checks(&pointer));
  pointer = &worker;

  const ProcessInfo first = Screen("x", "/tmp/x", &worker);
  EXPECT_EQ(first.trust_verdict, "CHECKING");
  ASSERT_TRUE(fake.WaitEntered(1));
  worker.QueueAnalysis(7, "/tmp/x");  // pending: no second request
  Screen("y", "/tmp/x", &worker);
  worker.QueueAnalysis(7, "");  // never queued
  fake.Hold(false);
  // Once the hold is lifted, the worker stores the verdict; Eventually polls for it.
  ASSERT_TRUE(Eventually([&] { return worker.HasVerdict("/tmp/x"); }));
  EXPECT_EQ(worker.GetVerdict("/tmp/x"), "SUSPICIOUS");  // F 2 of 5

  // Judged: the row takes the verdict, with no reason, and nothing is queued.
  const ProcessInfo later = Screen("x", "/tmp/x", &worker);
  EXPECT_EQ(later.trust_verdict, "SUSPICIOUS");
  EXPECT_EQ(later.trust_reason, "");
  worker.QueueAnalysis(7, "/tmp/x");
  worker.Stop();
  // Only one analysis ran, although /tmp/x was requested three more times.
  EXPECT_EQ(fake.Analysed(), std::vector<std::string>{"/tmp/x"});
  EXPECT_FALSE(worker.HasVerdict(""));
  // GetVerdict answers SAFE for any path without a verdict, the empty one included, so only
  // HasVerdict tells judged paths from unknown ones.
  EXPECT_EQ(worker.GetVerdict(""), "SAFE");
  EXPECT_EQ(worker.GetVerdict("/never"), "SAFE");
}

TEST(TrustWorkerTest, StopDropsWaitingRequestsAndTheAnalysisUnderWay) {
  FakeChecks fake;
  FakeChecks::WorkerPointer pointer{nullptr};
  fake.Hold(true);
  auto worker = std::make_unique<SecurityAnalysisWorker>(fake.Checks(&pointer));
  pointer = worker.get();
  // Three paths are queued; the first enters scan_file and is held, and the other two wait behind
  // it.
  for (const char* path : {"/tmp/a", "/tmp/b", "/tmp/c"}) Screen("k", path, worker.get());
  ASSERT_TRUE(fake.WaitEntered(1));  // "/tmp/a" is under way, held

  // The held scan sleeps on the fake's own condition variable, so something must wake it after the
  // stop flag is set. This thread waits for the flag and then pokes it.
  std::thread poker([&] {
    // The held check looks at the stop flag whenever it is woken.
    while (!worker->StopRequested()) std::this_thread::sleep_for(1ms);
    fake.Poke();
  });
  const auto started = std::chrono::steady_clock::now();
  worker->Stop();
  poker.join();
  // The hold is never lifted, so returning within 5 s means Stop abandoned the analysis under way
  // rather than waiting for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  worker->Stop();  // a second Stop returns at once

  // Neither the interrupted path nor the two queued behind it gets a verdict, and screening after
  // Stop starts no new analysis.
  for (const char* path : {"/tmp/a", "/tmp/b", "/tmp/c"}) {
    EXPECT_FALSE(worker->HasVerdict(path)) << path;
    EXPECT_EQ(Screen("k", path, worker.get()).trust_verdict, "CHECKING") << path;
  }
  EXPECT_EQ(fake.Analysed(), std::vector<std::string>{"/tmp/a"});
}

// The replacement scan_file calls Stop from the worker's own thread, and the test expects a
// std::system_error with resource_deadlock_would_occur instead of a hang. The spin waits for the
// worker's address, which is stored after construction. The promise receives either outcome, so
// the 10 s wait cannot block forever.
TEST(TrustWorkerTest, StopOnTheWorkersOwnThreadIsAnError) {
  FakeChecks fake;
  FakeChecks::WorkerPointer self{nullptr};
  std::promise<std::error_code> raised;
  TrustChecks checks = fake.Checks(&self);
  checks.scan_file = [&](const std::string&) {
    while (self.load() == nullptr) std::this_thread::yield();
    try {
      self.load()->Stop();
      raised.set_value({});
    } catch (const std::system_error& error) {
      raised.set_value(error.code());
    }
    return true;
  };
  SecurityAnalysisWorker worker(std::move(checks));
  self = &worker;
  worker.QueueAnalysis(1, "/tmp/self");
  auto answer = raised.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::errc::resource_deadlock_would_occur);
}

// The checks over a copy of the dpkg fixture host.
class TrustChecksTest : public ::testing::Test {
 protected:
  // Attaches the capture sink for the fixture's lifetime. The checks read files under the copied
  // host root, owners and checksums from its package database, and parents and handle counts from
  // the fake process source; pid 1 stands for this service.
  TrustChecksTest() {
    Logger::Instance().AttachSink(&log_);
    sources_.root = host_.Root();
    sources_.packages = &packages_;
    sources_.processes = &processes_;
    sources_.self_pid = 1;
  }
  // Detaching stops the logger from keeping a pointer to the sink once it is destroyed.
  ~TrustChecksTest() override { Logger::Instance().DetachSink(&log_); }

  // Keeps only sensors-category entries at the given level, which is where the [SECURITY API]
  // lines arrive.
  std::vector<std::string> Lines(LogLevel level) const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      if (entry.category == LogCategory::sensors && entry.level == level) {
        lines.push_back(entry.text);
      }
    }
    return lines;
  }

  // host_ must stay declared before packages_, because members are built in declaration order and
  // packages_ reads host_.Root().
  HostTreeCopy host_{"dpkg"};
  platform::PackageDatabase packages_{host_.Root()};
  FakeProcessSource processes_;
  TrustCheckSources sources_;
  CaptureLogSink log_;
};

// Signed means the file is owned by a package whose recorded checksum matches its content. Owned
// configuration files, unowned files and a rewritten packaged file all fail.
TEST_F(TrustChecksTest, PackagedFilesAreSignedWhenTheirChecksumMatches) {
  using hardware::VerifyFileSignature;
  EXPECT_TRUE(VerifyFileSignature("/usr/bin/sleep", sources_));  // dpkg says /bin/sleep
  EXPECT_TRUE(VerifyFileSignature("/usr/lib/x86_64-linux-gnu/libfoo.so.1", sources_));
  EXPECT_FALSE(VerifyFileSignature("/etc/oldpkg.conf", sources_));  // config files only
  EXPECT_FALSE(VerifyFileSignature("/opt/tools/loose", sources_));
  host_.Write("/usr/bin/sleep", "a small stand-in for sleeP\n");  // one byte changed
  EXPECT_FALSE(VerifyFileSignature("/usr/bin/sleep", sources_));
}

// A known vendor is judged from the owning package's maintainer. Only an existing, unowned file
// outside /usr/ writes the INFO line; packaged files, unowned files under /usr/, missing files and
// the empty path return false silently.
TEST_F(TrustChecksTest, VendorComesFromThePackagesMaintainer) {
  using hardware::CheckFileMetadata;
  EXPECT_TRUE(CheckFileMetadata("/usr/bin/gputool", sources_));  // "Intel Graphics Team"
  EXPECT_FALSE(CheckFileMetadata("/usr/bin/sleep", sources_));   // a Debian maintainer
  EXPECT_TRUE(Lines(LogLevel::INFO).empty());

  host_.Write("/usr/bin/unowned", "x");
  EXPECT_FALSE(CheckFileMetadata("/usr/bin/unowned", sources_));  // under /usr/: no line
  EXPECT_FALSE(CheckFileMetadata("/opt/tools/loose", sources_));
  EXPECT_FALSE(CheckFileMetadata("/opt/tools/missing", sources_));  // no file: no line
  EXPECT_FALSE(CheckFileMetadata("", sources_));
  EXPECT_EQ(Lines(LogLevel::INFO),
            std::vector<std::string>{
                "[SECURITY API] No version information found for: /opt/tools/loose"});
}

// A file of one repeated byte has entropy 0. One holding each byte value equally often, 40 times
// each in 10240 bytes, has exactly 8 bits per byte. The digests are the standard SHA-256 of "abc"
// and of empty input, and a missing file gives an empty string.
TEST_F(TrustChecksTest, EntropyAndDigestOfTheFile) {
  host_.Write("/opt/zeros", std::string(10000, '\0'));
  std::string every_byte;
  for (int round = 0; round < 40; ++round) {
    for (int value = 0; value < 256; ++value) every_byte += static_cast<char>(value);
  }
  host_.Write("/opt/uniform", every_byte);
  host_.Write("/opt/abc", "abc");
  host_.Write("/opt/empty", "");
  EXPECT_EQ(hardware::ComputeFileEntropy("/opt/zeros", sources_), 0.0);
  EXPECT_DOUBLE_EQ(hardware::ComputeFileEntropy("/opt/uniform", sources_), 8.0);
  EXPECT_EQ(hardware::ComputeFileEntropy("/opt/empty", sources_), 0.0);
  EXPECT_EQ(hardware::ComputeFileSha256("/opt/abc", sources_),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hardware::ComputeFileSha256("/opt/empty", sources_),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hardware::ComputeFileSha256("/opt/missing", sources_), "");

  // The stop flag ends a long read between chunks.
  host_.Write("/opt/large", std::string(1 << 20, 'x'));
  int asked = 0;
  // keep_going answers true three times and false on its fourth call, so the digest of the 1 MiB
  // file is abandoned and reported as empty. A count of exactly 4 shows nothing is asked after the
  // refusal.
  sources_.keep_going = [&] { return ++asked <= 3; };
  EXPECT_EQ(hardware::ComputeFileSha256("/opt/large", sources_), "");
  EXPECT_EQ(asked, 4);
}

// A scanner that reports every file it sees as malware and counts scans.
class CountingScanner final : public platform::ContentScanner {
 public:
  // Always available, so a scan runs whenever a file passes the size checks.
  bool Available() const override { return true; }
  // Counts each call and remembers the content length. The fields are mutable because the
  // interface method is const.
  std::optional<bool> IsMalware(std::span<const std::uint8_t> content,
                                const std::string&) const override {
    ++scans;
    last_size = content.size();
    return true;
  }
  mutable int scans = 0;
  mutable std::size_t last_size = 0;
};

// With no scanner the result is true. An empty file and one of exactly 16 MiB also return true
// without reaching the scanner. One byte less is scanned whole, and the detection turns the result
// false.
TEST_F(TrustChecksTest, ContentScanSkipsEmptyAndLargeFiles) {
  EXPECT_TRUE(hardware::ScanFileWithAmsi("/usr/bin/sleep", sources_));  // no scanner: did not run
  CountingScanner scanner;
  sources_.scanner = &scanner;
  constexpr std::size_t k16MiB = 16u << 20;
  host_.Write("/opt/empty", "");
  host_.Write("/opt/exact", std::string(k16MiB, 'a'));
  host_.Write("/opt/below", std::string(k16MiB - 1, 'a'));
  EXPECT_TRUE(hardware::ScanFileWithAmsi("/opt/empty", sources_));
  EXPECT_TRUE(hardware::ScanFileWithAmsi("/opt/exact", sources_));
  EXPECT_EQ(scanner.scans, 0);
  EXPECT_FALSE(hardware::ScanFileWithAmsi("/opt/below", sources_));
  EXPECT_EQ(scanner.scans, 1);
  EXPECT_EQ(scanner.last_size, k16MiB - 1);
}

TEST_F(TrustChecksTest, BehaviourLooksAtTheParentAndTheDescriptors) {
  const auto process = [](const std::string& name, std::uint32_t parent, std::uint32_t handles) {
    FakeProcessSource::Process p;
    p.name = name;
    p.parent = parent;
    p.handles = handles;
    return p;
  };
  // Pid 1 matches self_pid, so its children are not flagged. A parent named sh or bash, in any
  // case, flags the process. 5001 descriptors flag it and log a line, while 3000 only log. A
  // parent missing from the source flags nothing.
  processes_.Set(1, process("kestrune", 0, 10));  // this service
  processes_.Set(10, process("sh", 1, 3));
  processes_.Set(11, process("BASH", 1, 3));
  processes_.Set(12, process("systemd", 0, 3));
  const struct {
    std::uint32_t pid;
    FakeProcessSource::Process process;
    bool suspicious;
  } cases[] = {
      {100, process("tool", 10, 5), true},     // started from sh
      {101, process("tool", 11, 5), true},     // lower-cased: bash
      {102, process("tool", 12, 5), false},
      {103, process("tool", 1, 5), false},     // the service's own child
      {104, process("tool", 999, 5), false},   // parent gone
      {105, process("tool", 12, 5001), true},  // too many descriptors
      {106, process("tool", 12, 3000), false},
  };
  for (const auto& c : cases) {
    processes_.Set(c.pid, c.process);
    EXPECT_EQ(hardware::CheckProcessBehavior(c.pid, sources_), c.suspicious) << c.pid;
  }
  // An unknown pid is not flagged and adds no log line.
  EXPECT_FALSE(hardware::CheckProcessBehavior(4242, sources_));  // no such process
  EXPECT_EQ(Lines(LogLevel::INFO),
            (std::vector<std::string>{"[SECURITY API] Unusually high handle count: 5001",
                                      "[SECURITY API] Elevated handle count: 3000 (monitoring)"}));
}

// Runs against the live process table. In "sleep 30; :" the sleep is not the shell's last command,
// which a shell may exec in its own place, so the sleep runs as sh's child. The directly spawned
// sleep has this test process, self_pid, as its parent.
TEST(TrustBehaviourLiveTest, AShellsChildIsSuspiciousAndOursIsNot) {
  const platform::LinuxProcessSource processes;
  TrustCheckSources sources;
  sources.processes = &processes;
  sources.self_pid = static_cast<std::uint32_t>(::getpid());

  platform::ChildProcess shell;
  ASSERT_EQ(platform::ChildProcess::Spawn({"/bin/sh", {"sh", "-c", "sleep 30; :"}, {}, "/"}, shell),
            0);
  platform::ChildProcess own;
  ASSERT_EQ(platform::ChildProcess::Spawn({"/bin/sleep", {"sleep", "30"}, {}, "/"}, own), 0);

  std::uint32_t grandchild = 0;
  // Polls snapshots until a process whose parent is the shell appears; if several match, the last
  // one is kept.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& entry : processes.Snapshot().value_or(std::vector<platform::ProcessSnapshotEntry>{})) {
      if (entry.parent_pid == static_cast<std::uint32_t>(shell.pid())) grandchild = entry.token.pid;
    }
    return grandchild != 0;
  }));
  EXPECT_TRUE(hardware::CheckProcessBehavior(grandchild, sources));
  EXPECT_FALSE(hardware::CheckProcessBehavior(static_cast<std::uint32_t>(own.pid()), sources));

  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  shell.Kill();
  own.Kill();
  shell.WaitForExit(10s);
  own.WaitForExit(10s);
}

// A resolver that answers from a script and counts its queries.
class ScriptedResolver final : public platform::HashLookupResolver {
 public:
  // Records every queried name and returns the scripted answer. names is mutable because Lookup is
  // const.
  platform::HashLookupAnswer Lookup(const std::string& name) const override {
    names.push_back(name);
    return answer;
  }
  platform::HashLookupAnswer answer = platform::HashLookupAnswer::kNoAnswer;
  mutable std::vector<std::string> names;
};

// A lookup returns −1 unless the domain is present and a valid host name and the gate allows it.
// The invalid-domain warning appears once, although two calls saw the same bad domain. A closed
// gate stops the query before it reaches the resolver. Listed maps to 0, not listed to 1 and no
// answer to −1. The query name is the digest, then ".hash.", then the domain; an empty digest
// gives −1.
TEST_F(TrustChecksTest, HashLookupRunsOnlyForAValidDomainThroughAnOpenGate) {
  ScriptedResolver resolver;
  sources_.resolver = &resolver;
  std::optional<std::string> domain;
  bool gate_open = true;
  sources_.domain = [&] { return domain; };
  sources_.gate = [&](std::string_view) { return gate_open; };
  const std::string digest = "ab12";

  EXPECT_EQ(hardware::LookupMalwareHash(digest, sources_), -1);  // no domain
  domain = "";
  EXPECT_EQ(hardware::LookupMalwareHash(digest, sources_), -1);
  domain = "bad_name..invalid";
  EXPECT_EQ(hardware::LookupMalwareHash(digest, sources_), -1);
  EXPECT_EQ(hardware::LookupMalwareHash(digest, sources_), -1);
  EXPECT_EQ(Lines(LogLevel::WARN),
            std::vector<std::string>{"[SECURITY API] MALWARE_HASH_DNS_DOMAIN is not a valid "
                                     "host name; hash lookups are off"});
  domain = "registry.example";
  gate_open = false;
  EXPECT_EQ(hardware::LookupMalwareHash(digest, sources_), -1);
  EXPECT_TRUE(resolver.names.empty());

  gate_open = true;
  using A = platform::HashLookupAnswer;
  for (const auto& [answer, result] :
       {std::pair{A::kListed, 0}, std::pair{A::kNotListed, 1}, std::pair{A::kNoAnswer, -1}}) {
    resolver.answer = answer;
    EXPECT_EQ(hardware::LookupMalwareHash(digest, sources_), result);
  }
  EXPECT_EQ(resolver.names.back(), "ab12.hash.registry.example");
  EXPECT_EQ(hardware::LookupMalwareHash("", sources_), -1);
}

// A label may be up to 63 characters, and a 254-character name is too long. Empty labels, leading
// or trailing dots, spaces, underscores and slashes are rejected.
TEST(TrustHostNameTest, ValidHostNames) {
  EXPECT_TRUE(hardware::IsValidHostName("registry.example"));
  EXPECT_TRUE(hardware::IsValidHostName("a-1.b"));
  EXPECT_TRUE(hardware::IsValidHostName(std::string(63, 'a') + ".x"));
  EXPECT_FALSE(hardware::IsValidHostName(std::string(64, 'a') + ".x"));
  EXPECT_FALSE(hardware::IsValidHostName(std::string(254, 'a')));
  for (const char* bad : {"", "bad_name..invalid", "a..b", ".a", "a.", "a b", "a/b"}) {
    EXPECT_FALSE(hardware::IsValidHostName(bad)) << bad;
  }
}

// A FIFO blocks a reader that has no writer, and /dev/zero never ends, so both must be refused at
// the path rather than opened or followed. The scan then reports clean without calling the
// scanner, entropy is 0 and the digest is empty.
TEST(TrustSafeOpenTest, FifosAndLinksAtThePathAreUnreadable) {
  const TempDir dir("kestrune-trust");
  const auto fifo = (dir.path() / "fifo").string();
  const auto zero = (dir.path() / "zero").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", zero);
  TrustCheckSources sources;  // root "/", no package database
  CountingScanner scanner;
  sources.scanner = &scanner;
  for (const std::string& path : {fifo, zero}) {
    EXPECT_TRUE(hardware::ScanFileWithAmsi(path, sources)) << path;
    EXPECT_EQ(hardware::ComputeFileEntropy(path, sources), 0.0) << path;
    EXPECT_EQ(hardware::ComputeFileSha256(path, sources), "") << path;
  }
  EXPECT_EQ(scanner.scans, 0);

  // The real checks on this machine: both are judged at once, and Stop does
  // not wait for anything.
  SecurityAnalysisWorker worker;
  worker.QueueAnalysis(static_cast<std::uint32_t>(::getpid()), fifo);
  worker.QueueAnalysis(static_cast<std::uint32_t>(::getpid()), zero);
  EXPECT_TRUE(Eventually([&] { return worker.HasVerdict(fifo) && worker.HasVerdict(zero); }));
  EXPECT_EQ(worker.GetVerdict(zero), "SUSPICIOUS");  // unreadable: F 2 of 5
  // Stop returning within 2 s shows that no real check is still blocked on either file.
  const auto started = std::chrono::steady_clock::now();
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Skipped without a package database. Otherwise the real sleep binary must match its package
// checksum, and its maintainer is not a known vendor.
TEST(TrustRealFilesTest, ThisMachinesSleepIsSignedByItsPackage) {
  if (!std::filesystem::exists("/var/lib/dpkg/status")) GTEST_SKIP() << "no dpkg database";
  EXPECT_TRUE(hardware::VerifyFileSignature("/usr/bin/sleep"));
  EXPECT_FALSE(hardware::CheckFileMetadata("/usr/bin/sleep"));  // a Debian maintainer
}

}  // namespace
}  // namespace kestrune::testing
