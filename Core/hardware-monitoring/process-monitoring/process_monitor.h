#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"
// The monitor whose rows these checks judge; including this header is
// enough to use ProcessMonitor.
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"
#include "Core/platform/trust/content_scanner.h"
#include "Core/platform/trust/hash_lookup_resolver.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/trust/package_database.h"
#include "Core/platform/process/process_source.h"

namespace kestrune::hardware {

// Where the trust checks read from. Files named by paths are opened under
// `root`, so fixture trees can stand in for the machine.
struct TrustCheckSources {
  platform::HostRoot root;
  platform::PackageDatabase* packages = nullptr;
  const platform::ContentScanner* scanner = nullptr;
  const platform::HashLookupResolver* resolver = nullptr;
  // The outbound-network gate: may this host name be looked up?
  std::function<bool(std::string_view host)> gate;
  const platform::ProcessSource* processes = nullptr;
  // The configured hash-registry domain (MALWARE_HASH_DNS_DOMAIN), if any.
  std::function<std::optional<std::string>()> domain;
  // Set once an invalid domain has been reported; shared by copies.
  std::shared_ptr<std::atomic<bool>> invalid_domain_reported =
      std::make_shared<std::atomic<bool>>(false);
  // Asked between chunks of long reads; false abandons the check.
  std::function<bool()> keep_going;
  // This service's own process id.
  std::uint32_t self_pid = 0;
};

// The sources of this machine: the host root from the environment, its
// dpkg database, no content scanner, the system resolver behind the
// outbound-network gate, the configured domain.
TrustCheckSources SystemTrustCheckSources();

// The seven file and process checks, in the order the worker runs them.
bool ScanFileWithAmsi(const std::string& path,
                      const TrustCheckSources& sources = SystemTrustCheckSources());
bool VerifyFileSignature(const std::string& path,
                         const TrustCheckSources& sources = SystemTrustCheckSources());
double ComputeFileEntropy(const std::string& path,
                          const TrustCheckSources& sources = SystemTrustCheckSources());
bool CheckProcessBehavior(std::uint32_t pid,
                          const TrustCheckSources& sources = SystemTrustCheckSources());
bool CheckFileMetadata(const std::string& path,
                       const TrustCheckSources& sources = SystemTrustCheckSources());
std::string ComputeFileSha256(const std::string& path,
                              const TrustCheckSources& sources = SystemTrustCheckSources());
int LookupMalwareHash(const std::string& hex_digest,
                      const TrustCheckSources& sources = SystemTrustCheckSources());

// Whether `name` is a host name: dot-separated labels of letters, digits
// and "-", 1 to 63 characters each, at most 253 in all.
bool IsValidHostName(std::string_view name);

// The checks as the worker calls them; tests hand in fakes.
struct TrustChecks {
  std::function<bool(const std::string&)> scan_file;         // A: false only for malware
  std::function<bool(const std::string&)> verify_signature;  // S
  std::function<double(const std::string&)> entropy;         // E, bits per byte
  std::function<bool(std::uint32_t)> behavior;               // B: true when suspicious
  std::function<bool(const std::string&)> metadata;          // M: a known vendor
  std::function<std::string(const std::string&)> sha256;     // H, empty on failure
  std::function<int(const std::string&)> lookup;             // R: 0 listed, 1 not, -1 none
};

// The real checks over `sources`.
TrustChecks RealTrustChecks(TrustCheckSources sources);

// The background stage of the trust verdict: one thread that takes queued
// paths one at a time, runs the seven checks on each and keeps the verdict
// ("SAFE" or "SUSPICIOUS") per path for the worker's life.
//
// Threading: QueueAnalysis, HasVerdict, GetVerdict and Stop may be called
// from any thread. queue_mutex_ guards the queue and the pending set and is
// taken before cache_mutex_, which guards the verdicts; the worker thread
// holds neither while the checks run. Stop from the worker thread itself
// throws std::system_error (resource deadlock).
class SecurityAnalysisWorker {
 public:
  // The real checks on this machine; long reads end when Stop is called.
  SecurityAnalysisWorker();
  // Checks given by the caller; StopRequested tells them to end early.
  explicit SecurityAnalysisWorker(TrustChecks checks);
  ~SecurityAnalysisWorker();
  SecurityAnalysisWorker(const SecurityAnalysisWorker&) = delete;
  SecurityAnalysisWorker& operator=(const SecurityAnalysisWorker&) = delete;

  // Queues `path` unless it is empty, pending or judged already.
  void QueueAnalysis(std::uint32_t pid, const std::string& path);
  bool HasVerdict(const std::string& path) const;
  // "SAFE" for an empty path or one without a verdict.
  std::string GetVerdict(const std::string& path) const;
  // Ends the thread; waiting requests are dropped, an analysis under way
  // ends at its next chunk and stores nothing. Idempotent.
  void Stop();
  bool StopRequested() const { return stop_.load(); }

  // The verdict the seven results give.
  static std::string Combine(bool scan_clean, bool signed_file, double entropy, bool suspicious,
                             bool known_vendor, bool hashed, int lookup);

 private:
  struct AnalysisRequest {
    std::uint32_t pid = 0;
    std::string path;
  };

  void WorkerLoop();

  TrustChecks checks_;
  std::deque<AnalysisRequest> queue_;
  std::unordered_map<std::string, std::string> verdicts_;
  std::unordered_set<std::string> pending_;
  mutable std::mutex queue_mutex_;
  mutable std::mutex cache_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once everything above exists
};

// The fast trust screening of one row, run for every row on every rebuild:
// a cached verdict, or name and path rules that flag the row "CHECKING"
// with a reason and queue its path. `worker` may be null.
void AnalyzeProcessPath(ProcessInfo& row, SecurityAnalysisWorker* worker);

}  // namespace kestrune::hardware
