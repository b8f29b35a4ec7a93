#include "Core/che/behavioral_signatures.h"

#include <cmath>
#include <numeric>

#include "Core/che/che_log.h"

namespace Kestrune::CHE {

namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kWindowValues = 1000;
constexpr std::size_t kValuesForAverages = 10;
// A gap of at least this long (100-ns ticks) starts a new run.
constexpr std::int64_t kNewRunGapTicks = 31LL * 10'000'000LL;

double Clamp(double value, double high) {
  if (std::isnan(value)) return high;
  if (value < 0.0) return 0.0;
  return value > high ? high : value;
}

double Mean(const std::deque<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) /
         static_cast<double>(values.size());
}

}  // namespace

BehavioralSignatureCollector::BehavioralSignatureCollector(
    const kestrune::platform::Clock& clock)
    : clock_(clock) {}

void BehavioralSignatureCollector::RecordProcessBehavior(const std::string& process_name,
                                                         const std::string& executable_path,
                                                         double cpu_percent, double memory,
                                                         double io_rate, double network_rate) {
  if (process_name.empty() || process_name.size() > kMaxNameBytes) {
    LogChe(LogLevel::ERROR, "[CHE] WARNING: Invalid process name in RecordProcessBehavior");
    return;
  }
  const double cpu = Clamp(cpu_percent, 100.0);
  const double mem = Clamp(memory, 1'000'000.0);
  const double io = Clamp(io_rate, 10'000.0);
  const double net = Clamp(network_rate, 10'000.0);

  std::lock_guard lock(mutex_);
  SampleWindow& window = sample_windows_[process_name];
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  const bool new_run = !window.active ||
                       (window.last_sample != 0 && now - window.last_sample >= kNewRunGapTicks);
  if (new_run) {
    window.active = true;
    window.run_start = now;
  }
  window.last_sample = now;

  window.cpu_samples.push_back(cpu);
  window.memory_samples.push_back(mem);
  window.io_samples.push_back(io);
  window.network_samples.push_back(net);
  while (window.cpu_samples.size() > kWindowValues) {
    window.cpu_samples.pop_front();
    window.memory_samples.pop_front();
    window.io_samples.pop_front();
    window.network_samples.pop_front();
  }

  BehavioralSignature& signature = signatures_[process_name];
  if (signature.process_name.empty()) {
    signature.process_name = process_name;
    signature.process_path = executable_path;
    signature.first_seen = now;
    signature.execution_count = 1;
  } else if (new_run) {
    ++signature.execution_count;
  }
  signature.last_seen = now;

  if (window.cpu_samples.size() >= kValuesForAverages) {
    signature.avg_cpu_usage = Mean(window.cpu_samples);
    signature.avg_memory_mb = Mean(window.memory_samples);
    signature.avg_io_mbps = Mean(window.io_samples);
    signature.avg_network_mbps = Mean(window.network_samples);
  }
}

std::vector<BehavioralSignature> BehavioralSignatureCollector::GetAllSignatures() const {
  std::lock_guard lock(mutex_);
  std::vector<BehavioralSignature> all;
  all.reserve(signatures_.size());
  for (const auto& [name, signature] : signatures_) all.push_back(signature);
  return all;
}

void BehavioralSignatureCollector::SaveToDatabase() {}

void BehavioralSignatureCollector::SetDatabaseHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  db_ = handler;
}

}  // namespace Kestrune::CHE
