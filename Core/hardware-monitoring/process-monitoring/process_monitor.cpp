/*
 * Turns queued executable paths into cached trust verdicts on one background thread. WorkerLoop
 * pops one request at a time, runs the seven checks with no lock held and folds them through
 * Combine. It stores the verdict before clearing the pending mark, so a queued path is always
 * either pending or judged and is never queued again. Stop raises stop_, which ends the wait and,
 * through keep_going, long reads inside the real checks.
 */
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"

#include <cerrno>
#include <system_error>

namespace kestrune::hardware {
namespace {

// Entropy above this many bits per byte counts as a flag and, on its own, makes the verdict
// SUSPICIOUS.
constexpr double kEntropyLimit = 7.5;
constexpr int kFlagTotal = 5;
// Six flags are possible once a hash was computed and the lookup answered; half of the total is
// the threshold.
constexpr int kFlagTotalWithLookup = 6;
constexpr int kListed = 0;
constexpr int kNoAnswer = -1;

}  // namespace

SecurityAnalysisWorker::SecurityAnalysisWorker() : SecurityAnalysisWorker(TrustChecks{}) {}

SecurityAnalysisWorker::SecurityAnalysisWorker(TrustChecks checks) : checks_(std::move(checks)) {
  if (!checks_.scan_file) {
    TrustCheckSources sources = SystemTrustCheckSources();
    // Captures this: the real checks poll stop_ between chunks, so Stop can end a long read.
    sources.keep_going = [this] { return !stop_.load(); };
    checks_ = RealTrustChecks(std::move(sources));
  }
  // Started only after checks_ is final, since the loop reads checks_ without a lock.
  thread_ = std::thread([this] { WorkerLoop(); });
}

SecurityAnalysisWorker::~SecurityAnalysisWorker() { Stop(); }

void SecurityAnalysisWorker::QueueAnalysis(std::uint32_t pid, const std::string& path) {
  if (path.empty()) return;
  {
    std::lock_guard queue_lock(queue_mutex_);
    // Both membership tests run under queue_mutex_, so two callers cannot queue the same path
    // between the test and the insert.
    if (pending_.contains(path)) return;
    {
      std::lock_guard cache_lock(cache_mutex_);
      if (verdicts_.contains(path)) return;
    }
    pending_.insert(path);
    queue_.push_back(AnalysisRequest{pid, path});
  }
  wake_.notify_one();
}

bool SecurityAnalysisWorker::HasVerdict(const std::string& path) const {
  if (path.empty()) return false;
  std::lock_guard lock(cache_mutex_);
  return verdicts_.contains(path);
}

std::string SecurityAnalysisWorker::GetVerdict(const std::string& path) const {
  if (path.empty()) return "SAFE";
  std::lock_guard lock(cache_mutex_);
  const auto found = verdicts_.find(path);
  return found == verdicts_.end() ? "SAFE" : found->second;
}

void SecurityAnalysisWorker::Stop() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue lock so the worker cannot test the wait predicate, miss the flag and
    // then sleep through the notify.
    stop_.store(true);
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "SecurityAnalysisWorker::Stop on its own thread");
  }
  thread_.join();
}

std::string SecurityAnalysisWorker::Combine(bool scan_clean, bool signed_file, double entropy,
                                            bool suspicious, bool known_vendor, bool hashed,
                                            int lookup) {
  // Example: a clean scan, unsigned, entropy 6.0, not suspicious and an unknown vendor give 2
  // flags. With a hash and lookup 1 the total is 6 and 2 < 3 gives SAFE. Without a hash, 5 / 2 is
  // 2 and the verdict is SUSPICIOUS.
  int flags = (scan_clean ? 0 : 1) + (signed_file ? 0 : 1) + (entropy > kEntropyLimit ? 1 : 0) +
              (suspicious ? 1 : 0) + (known_vendor ? 0 : 1);
  int total = kFlagTotal;
  if (hashed && lookup != kNoAnswer) {
    total = kFlagTotalWithLookup;
    if (lookup == kListed) ++flags;
  }
  const bool safe = scan_clean && entropy <= kEntropyLimit && flags < total / 2;
  return safe ? "SAFE" : "SUSPICIOUS";
}

void SecurityAnalysisWorker::WorkerLoop() {
  while (!stop_.load()) {
    AnalysisRequest request;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stop_.load(); });
      // Requests still in the queue are dropped, and their pending marks stay.
      if (stop_.load()) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool scan_clean = checks_.scan_file(request.path);
    const bool signed_file = checks_.verify_signature(request.path);
    const double entropy = checks_.entropy(request.path);
    const bool suspicious = checks_.behavior(request.pid);
    const bool known_vendor = checks_.metadata(request.path);
    const std::string digest = checks_.sha256(request.path);
    // With no digest there is no lookup, and kNoAnswer makes Combine use the five-flag total.
    const int lookup = digest.empty() ? kNoAnswer : checks_.lookup(digest);
    // An analysis cut short by Stop read only part of the file: no verdict.
    if (stop_.load()) return;
    const std::string verdict = Combine(scan_clean, signed_file, entropy, suspicious,
                                        known_vendor, !digest.empty(), lookup);
    {
      std::lock_guard lock(cache_mutex_);
      verdicts_[request.path] = verdict;
    }
    // Taken only after the cache lock is released, so the thread never holds the cache lock while
    // waiting for the queue lock.
    std::lock_guard lock(queue_mutex_);
    pending_.erase(request.path);
  }
}

}  // namespace kestrune::hardware
