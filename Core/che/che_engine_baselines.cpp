#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "Core/che/che_engine.h"
#include "Core/che/sample_helpers.h"

// The engine's baselines, anomaly list, identifiers and maintenance pass.

namespace Kestrune::CHE {

namespace {

// Values a plain baseline's window keeps.
constexpr std::size_t kBaselineWindow = 100;
// The ageing step: from this count on, every multiple of kDecayPeriod
// shrinks the mean and restarts the count at kAgeingCount.
constexpr std::int32_t kAgeingCount = 1000;
constexpr std::int32_t kDecayPeriod = 10000;
constexpr double kDecayFactor = 0.95;
// Every this many values a state-specific baseline is saved.
constexpr std::int32_t kContextualSaveEvery = 100;
// The anomaly list keeps the newest this many records.
constexpr std::size_t kMaxAnomalyRecords = 1000;
// The maintenance pass: windows above the first bound lose the oldest
// second-bound values; the same for the alert history; a queue above the
// queue bound is cut back to the queue floor.
constexpr std::size_t kMaxMaintainedWindow = 1000;
constexpr std::size_t kWindowTrim = 500;
constexpr std::size_t kAlertHistoryLimit = 1000;
constexpr std::size_t kAlertHistoryTrim = 500;
constexpr std::size_t kMaxQueueBeforeTrim = 10000;
constexpr std::size_t kQueueFloor = 1000;
// The probe input of the network check.
constexpr std::size_t kNetworkInputs = 20;
constexpr double kProbeValue = 0.5;

void WelfordStep(CHEEngine::ComponentBaseline& b, double x) {
  const std::int32_t n = b.count + 1;
  const double old_mean = b.mean;
  const double new_mean = old_mean + (x - old_mean) / n;
  b.m2 += (x - new_mean) * (x - old_mean);
  b.count = n;
  b.mean = new_mean;
  if (n > 1) {
    b.variance = b.m2 / (n - 1);
    b.std_dev = std::sqrt(b.variance);
  }
}

// The process-wide identifier generator, seeded once from the random
// device; draws are serialized by its mutex.
struct AnomalyIdGenerator {
  std::once_flag seeded;
  std::mutex mutex;
  std::mt19937 engine;
};

AnomalyIdGenerator& TheAnomalyIdGenerator() {
  static AnomalyIdGenerator generator;
  return generator;
}

}  // namespace

void CHEEngine::UpdateBaseline(const std::string& component_key, const std::string& metric_name,
                               double value) {
  std::lock_guard lock(baselines_mutex_);
  ComponentBaseline& b = baselines_[component_key + "_" + metric_name];
  WelfordStep(b, value);
  b.min = std::min(b.min, value);
  b.max = std::max(b.max, value);
  b.window.push_back(value);
  if (b.window.size() > kBaselineWindow) b.window.pop_front();
}

void CHEEngine::AgeBaseline(const std::string& metric_key) {
  std::lock_guard lock(baselines_mutex_);
  ComponentBaseline& b = baselines_[metric_key];
  if (b.count <= kAgeingCount) return;
  if (b.count % kDecayPeriod == 0) {
    b.mean *= kDecayFactor;
    b.count = kAgeingCount;
  }
  if (b.std_dev > 2.0 * b.mean) b.std_dev = 2.0 * b.mean;
}

void CHEEngine::UpdateContextualBaseline(const std::string& metric_key, double value,
                                         const std::string& state_name) {
  std::lock_guard lock(baselines_mutex_);
  ComponentBaseline& b = contextual_baselines_[metric_key + "_" + state_name];
  WelfordStep(b, value);
  if (b.count % kContextualSaveEvery == 0) SaveBaselineToDatabase(metric_key, b, state_name);
}

void CHEEngine::RecordAnomaly(const std::string& metric_key, double value,
                              const ComponentBaseline& baseline, const std::string& state_name) {
  AnomalyRecord record;
  record.key = metric_key;
  record.value = value;
  record.expected = baseline.mean;
  record.std_dev = baseline.std_dev;
  record.context = state_name;
  record.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
  const std::size_t first = metric_key.find(':');
  const std::size_t second =
      first == std::string::npos ? std::string::npos : metric_key.find(':', first + 1);
  if (second != std::string::npos) {
    record.component = metric_key.substr(0, first);
    record.metric = metric_key.substr(first + 1, second - first - 1);
  } else {
    record.component = "Unknown";
    record.metric = "Unknown";
  }
  std::lock_guard lock(anomaly_records_mutex_);
  anomaly_records_.push_back(std::move(record));
  if (anomaly_records_.size() > kMaxAnomalyRecords) anomaly_records_.pop_front();
}

double CHEEngine::GetPhaseAlertThreshold(const std::string& /*component_key*/,
                                         std::int32_t phase) {
  if (phase <= 1) return 6.0;
  if (phase == 2) return 4.5;
  if (phase == 3) return 3.0;
  return 2.4000000000000004;
}

std::string CHEEngine::GenerateAnomalyId() {
  static constexpr char kDigits[] = "0123456789abcdef";
  AnomalyIdGenerator& generator = TheAnomalyIdGenerator();
  std::call_once(generator.seeded, [&generator] {
    std::random_device device;
    generator.engine.seed(device());
  });
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id = "CHE_";
  std::lock_guard lock(generator.mutex);
  for (int i = 0; i < 16; ++i) id.push_back(kDigits[digit(generator.engine)]);
  return id;
}

void CHEEngine::ApplyCriticalFixes() {
  {
    std::lock_guard lock(baselines_mutex_);
    for (auto& [key, b] : baselines_) {
      if (b.window.size() > kMaxMaintainedWindow) {
        b.window.erase(b.window.begin(), b.window.begin() + kWindowTrim);
      }
    }
  }

  if (neural_network_) {
    const std::vector<double> output =
        neural_network_->Predict(std::vector<double>(kNetworkInputs, kProbeValue));
    if (!output.empty() && !std::isfinite(output.front())) {
      auto fresh = std::make_unique<V3::EvolvingNeuralNetwork>(clock_);
      std::lock_guard lock(network_mutex_);
      neural_network_.swap(fresh);
      // The old network goes when `fresh` leaves scope, after the lock:
      // no reader can hold it any more.
    }
  }

  {
    std::lock_guard lock(alert_history_mutex_);
    if (alert_history_.size() > kAlertHistoryLimit) {
      alert_history_.erase(alert_history_.begin(), alert_history_.begin() + kAlertHistoryTrim);
    }
  }

  {
    std::lock_guard lock(baselines_mutex_);
    for (auto& [key, b] : baselines_) {
      if (b.std_dev > 5.0 * b.mean || b.std_dev < 0.001) b = ComponentBaseline{};
    }
  }

  {
    std::lock_guard lock(data_queue_mutex_);
    if (data_queue_.size() > kMaxQueueBeforeTrim) {
      data_queue_.erase(data_queue_.begin(),
                        data_queue_.begin() +
                            static_cast<std::ptrdiff_t>(data_queue_.size() - kQueueFloor));
    }
  }
}

}  // namespace Kestrune::CHE
