#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/fakes/host_tree_copy.h"

namespace kestrune::e2e {

// A /proc/meminfo text of 8000 MiB with `used_percent` of it in use (not
// available), as both memory readers of the service count it.
std::string MeminfoText(int used_percent);

// A load of the service's choosing on this machine's host tree: a mirror
// of "/" (MirrorHostRoot) that owns proc/stat and proc/meminfo and holds a
// synthetic process "spinner" at a pid above the kernel's pid_max, so that
// no real process has it. A thread rewrites, ten times a second, the cpu
// lines of proc/stat (each CPU gains 10 jiffies, as idle time or as user
// time), the spinner's stat (its user time gains all the busy jiffies) and
// proc/meminfo. Every file is replaced whole, so the service never reads a
// cut one. A CI runner under a CPU quota sees host-wide counters in the
// real /proc/stat, where a real burner barely shows; this load does not
// depend on the runner.
//
// The cpu lines start from this machine's own; the load starts idle with
// 40 % of memory in use.
//
// Threading: the setters may be called from any thread; the feed's own
// thread writes the files until the object is destroyed.
class SyntheticHostFeed {
 public:
  static constexpr const char* kProcessName = "spinner";

  // Writes the tree and its first figures and starts the thread. Throws
  // std::runtime_error when this machine's /proc cannot be read.
  SyntheticHostFeed();
  ~SyntheticHostFeed();

  SyntheticHostFeed(const SyntheticHostFeed&) = delete;
  SyntheticHostFeed& operator=(const SyntheticHostFeed&) = delete;

  // The folder to give the service as KESTRUNE_HOST_ROOT.
  std::filesystem::path Root() const;
  std::uint32_t Pid() const { return pid_; }

  // From the next rewrite on: every CPU busy with the spinner's user time,
  // or every CPU idle.
  void SetBusy(bool busy);
  void SetMemoryPercent(int used_percent);

 private:
  void Run();
  // One rewrite of the three files; mutex_ held.
  void WriteFiles();

  std::unique_ptr<testing::HostTreeCopy> tree_;
  std::uint32_t pid_ = 0;

  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stop_ = false;              // guarded by mutex_
  bool busy_ = false;              // guarded by mutex_
  int memory_percent_ = 40;        // guarded by mutex_
  testing::CpuTicks total_;                // guarded by mutex_
  std::map<int, testing::CpuTicks> cpus_;  // guarded by mutex_
  std::uint64_t spinner_utime_ = 0;        // guarded by mutex_
  std::thread thread_;
};

}  // namespace kestrune::e2e
