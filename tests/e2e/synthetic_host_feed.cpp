#include "tests/e2e/synthetic_host_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "Core/platform/base/file_system.h"
#include "Core/platform/cpu/proc_stat.h"
#include "Core/platform/base/text_fields.h"
#include "tests/e2e/host_probes.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMeminfoTotalKb = 8192000;
// Jiffies each CPU gains per rewrite: a tenth of a second of a 100 Hz
// clock. Ten rewrites a second keep the spinner's share whole in every
// window the service samples (a second or more), even when a rewrite comes
// late on a busy machine; a rewrite a second could leave a window with
// none.
constexpr std::uint64_t kJiffiesPerRewrite = 10;
constexpr auto kRewriteInterval = std::chrono::milliseconds(100);
// The spinner's start, in jiffies after boot: long before any test.
constexpr std::uint64_t kSpinnerStartJiffies = 100;
constexpr unsigned kFeedFileMode = 0644;

// The cpu lines of this machine's /proc/stat, all busy time as busy.
testing::CpuTicks FeedTicks(const platform::CpuTimes& times) {
  return {times.Busy(), times.idle + times.iowait};
}

std::uint32_t SyntheticPid() {
  const auto text = platform::ReadTextFile("/proc/sys/kernel/pid_max", 64);
  const auto fields = text ? platform::SplitFields(*text) : std::vector<std::string_view>{};
  const auto pid_max = fields.empty() ? std::nullopt : platform::ParseUnsigned(fields.front());
  if (!pid_max) throw std::runtime_error("cannot read /proc/sys/kernel/pid_max");
  return static_cast<std::uint32_t>(*pid_max + 1000);
}

// The fields of <proc>/<pid>/stat through the start time, and two more.
std::string SpinnerStatText(std::uint32_t pid, std::uint64_t utime) {
  const std::string id = std::to_string(pid);
  return id + " (" + SyntheticHostFeed::kProcessName + ") R 1 " + id + " " + id +
         " 0 -1 4194304 0 0 0 0 " + std::to_string(utime) + " 0 0 0 20 0 1 0 " +
         std::to_string(kSpinnerStartJiffies) + " 10485760 512\n";
}

void ReplaceFeedFile(const fs::path& path, std::string_view text) {
  const int error = platform::ReplaceFileAtomically(path, text, kFeedFileMode);
  if (error != 0) ADD_FAILURE() << "cannot write " << path << ": " << platform::SystemErrorText(error);
}

}  // namespace

std::string MeminfoText(int used_percent) {
  const std::uint64_t available = kMeminfoTotalKb * static_cast<std::uint64_t>(100 - used_percent) / 100;
  const auto line = [](const char* name, std::uint64_t kb) {
    return std::string(name) + " " + std::to_string(kb) + " kB\n";
  };
  return line("MemTotal:", kMeminfoTotalKb) + line("MemFree:", available) +
         line("MemAvailable:", available) + line("Buffers:", 0) + line("Cached:", 0) +
         line("SReclaimable:", 0) + line("SwapTotal:", 0) + line("SwapFree:", 0);
}

SyntheticHostFeed::SyntheticHostFeed() : pid_(SyntheticPid()) {
  const auto real = platform::ProcStatReader(platform::HostRoot("/")).Read();
  if (!real || !real->total || real->cpus.empty()) {
    throw std::runtime_error("cannot read the cpu lines of /proc/stat");
  }
  total_ = FeedTicks(*real->total);
  for (const auto& [cpu, times] : real->cpus) cpus_[cpu] = FeedTicks(times);

  tree_ = MirrorHostRoot(MeminfoText(memory_percent_), {"stat"});
  const std::string process = "/proc/" + std::to_string(pid_);
  fs::create_directories(tree_->Root().Path(process + "/fd"));
  // The link's target is a real file, so the image path names one.
  const fs::path image = tree_->Root().Path(process + "/image/" + kProcessName);
  testing::WriteFile(image, "");
  fs::create_symlink(image, tree_->Root().Path(process + "/exe"));
  tree_->Write(process + "/cmdline", image.string() + std::string(1, '\0'));
  tree_->Write(process + "/status", "Name:\t" + std::string(kProcessName) +
                                        "\nState:\tR (running)\nPid:\t" + std::to_string(pid_) +
                                        "\nPPid:\t1\nVmRSS:\t   20480 kB\nRssAnon:\t   16384 kB\n"
                                        "VmSwap:\t       0 kB\nThreads:\t1\n");
  {
    std::lock_guard lock(mutex_);
    WriteFiles();
  }
  thread_ = std::thread([this] { Run(); });
}

SyntheticHostFeed::~SyntheticHostFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

fs::path SyntheticHostFeed::Root() const { return tree_->Root().Root(); }

void SyntheticHostFeed::SetBusy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
}

void SyntheticHostFeed::SetMemoryPercent(int used_percent) {
  std::lock_guard lock(mutex_);
  memory_percent_ = used_percent;
}

void SyntheticHostFeed::Run() {
  std::unique_lock lock(mutex_);
  // Rewrites on a fixed beat, so that the spinner's time per real second
  // stays whole however long a rewrite takes.
  auto next = std::chrono::steady_clock::now() + kRewriteInterval;
  while (!stop_requested_.wait_until(lock, next, [this] { return stop_; })) {
    for (auto& [cpu, ticks] : cpus_) {
      (busy_ ? ticks.busy : ticks.idle) += kJiffiesPerRewrite;
    }
    const std::uint64_t all = kJiffiesPerRewrite * cpus_.size();
    (busy_ ? total_.busy : total_.idle) += all;
    if (busy_) spinner_utime_ += all;
    WriteFiles();
    next += kRewriteInterval;
  }
}

void SyntheticHostFeed::WriteFiles() {
  const std::string process = "/proc/" + std::to_string(pid_);
  ReplaceFeedFile(tree_->Root().Path("/proc/stat"), testing::ProcStatText(total_, cpus_));
  ReplaceFeedFile(tree_->Root().Path(process + "/stat"), SpinnerStatText(pid_, spinner_utime_));
  ReplaceFeedFile(tree_->Root().Path("/proc/meminfo"), MeminfoText(memory_percent_));
}

}  // namespace kestrune::e2e
