/*
 * Answers context questions for the engine from several lock-guarded stores: baselines, recent
 * process samples, per-state known-process sets and the current metrics. Baseline lookups share
 * one helper that runs under baselines_mutex_. It prefers a state-specific baseline once that has
 * enough samples and otherwise falls back to the plain one. The likely-cause search scores recent
 * samples per process, discounts processes known for the current activity and returns the top
 * scorer's display name. The public wrappers take the needed lock, return copies and turn
 * exceptions into neutral defaults.
 */
#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <unordered_map>

#include "Core/che/che_engine.h"

// The engine's context operations: state names, state-specific baselines,
// recent sequences, the likely-cause process and the activity label.

namespace Kestrune::CHE {

namespace {

// A state-specific baseline replaces the plain one from this count on.
constexpr std::int32_t kContextualMinimumCount = 31;
// Process samples younger than this count for the likely cause.
constexpr std::int64_t kProcessWindowTicks = 12LL * 10'000'000LL;
// A process the cloud knows for the current activity weighs this much.
constexpr double kKnownProcessWeight = 0.7;

// Casts through unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string NormalizeProcessName(std::string name) {
  name = Lower(std::move(name));
  constexpr std::string_view kSuffix = ".exe";
  // The size check keeps a bare ".exe" unchanged instead of emptying it; e.g. "Chrome.EXE" becomes
  // "chrome".
  if (name.size() >= kSuffix.size() + 1 &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    name.resize(name.size() - kSuffix.size());
  }
  return name;
}

std::string CHEEngine::GetStateName(std::int32_t state) {
  // The first six names of the analyses' namer; mining and infection are
  // unknown here.
  return state <= MAINTENANCE ? GetSystemStateName(state) : "UNKNOWN";
}

CHEEngine::ComponentBaseline CHEEngine::GetContextualBaseline(const std::string& component,
                                                              const std::string& metric,
                                                              const std::string& state_name) {
  std::lock_guard lock(baselines_mutex_);
  return ContextualBaselineLocked(component, metric, state_name);
}

const CHEEngine::ComponentBaseline& CHEEngine::ContextualBaselineLocked(
    const std::string& component, const std::string& metric, const std::string& state_name) {
  const std::string plain_key = component + "_" + metric;
  // The state-specific key is "component_metric_state", e.g. "CPU_temp_GAMING", and it wins only
  // from 31 samples on.
  const auto it = contextual_baselines_.find(plain_key + "_" + state_name);
  if (it != contextual_baselines_.end() && it->second.count >= kContextualMinimumCount) {
    return it->second;
  }
  // The caller must hold baselines_mutex_; operator[] inserts a default baseline when the plain
  // key is absent, and both public wrappers copy the result before the lock is released.
  return baselines_[plain_key];
}

CHEEngine::ComponentBaseline CHEEngine::GetContextualBaselineFigures(
    const std::string& component, const std::string& metric, const std::string& state_name) {
  std::lock_guard lock(baselines_mutex_);
  const ComponentBaseline& found = ContextualBaselineLocked(component, metric, state_name);
  // Copies only the numeric figures, leaving the window and any other fields at their defaults.
  ComponentBaseline figures;
  figures.mean = found.mean;
  figures.std_dev = found.std_dev;
  figures.variance = found.variance;
  figures.min = found.min;
  figures.max = found.max;
  figures.m2 = found.m2;
  figures.count = found.count;
  return figures;
}

std::vector<double> CHEEngine::GetRecentSequence(const std::string& key, std::size_t length) {
  std::lock_guard lock(baselines_mutex_);
  const auto it = baselines_.find(key);
  // An unknown key yields all zeros of the requested length.
  if (it == baselines_.end()) return std::vector<double>(length, 0.0);
  const ComponentBaseline& b = it->second;
  const std::size_t take = std::min(length, b.window.size());
  // Takes the newest entries in their stored order, then pads the end with the mean; e.g. window
  // {1,2,3} with length 5 gives {1,2,3,mean,mean}, and with length 2 it gives {2,3}.
  std::vector<double> sequence(b.window.end() - static_cast<std::ptrdiff_t>(take),
                               b.window.end());
  sequence.resize(length, b.mean);
  return sequence;
}

std::string CHEEngine::IdentifyTopProcess() {
  std::lock_guard samples_lock(process_samples_mutex_);
  if (process_samples_.empty()) return "";
  // Only samples newer than 12 seconds (12 × 10^7 ticks of 100 ns) before now are counted.
  const std::int64_t since =
      kestrune::platform::ToWallTicks(clock_.WallNow()) - kProcessWindowTicks;

  struct Usage {
    double total = 0.0;
    std::int64_t count = 0;
    std::string display_name;
  };
  std::vector<std::string> order;  // keys in the order first met
  std::unordered_map<std::string, Usage> usage;
  for (const ProcessSample& sample : process_samples_) {
    if (sample.timestamp <= since) continue;
    const std::string lowered = Lower(sample.process_name);
    // Idle and interrupt pseudo-processes are skipped so they can never be named as the cause.
    if (lowered == "system idle process" || lowered == "system interrupts" || lowered == "idle") {
      continue;
    }
    // Grouping by normalized name merges "App.exe" and "app"; the display name kept is the raw
    // name of the group's last sample.
    const std::string key = NormalizeProcessName(sample.process_name);
    auto [it, inserted] = usage.try_emplace(key);
    if (inserted) order.push_back(key);
    // Memory is divided by 100 and GPU halved before summing with CPU, disk and network; e.g.
    // memory 500, cpu 10, gpu 4 add 5 + 10 + 2 = 17.
    it->second.total += sample.memory / 100.0 + sample.cpu_percent + sample.disk_io +
                        sample.network_io + 0.5 * sample.gpu_percent;
    ++it->second.count;
    it->second.display_name = sample.process_name;
  }

  std::set<std::string> known;
  if (activity_detector_) {
    const std::int32_t state = activity_detector_->GetCurrentState();
    // priors_mutex_ is taken while process_samples_mutex_ is held, so other code taking both
    // should keep this order to avoid deadlock.
    std::lock_guard priors_lock(priors_mutex_);
    const auto it = known_processes_.find(state);
    if (it != known_processes_.end()) known = it->second;
  }

  std::string best_name;
  double best = 0.0;
  // First-met order with a strict comparison lets the earliest key win ties, and an empty name
  // comes back when no average exceeds 0. Known processes are scaled by 0.7, e.g. an average of 20
  // drops to 14.
  for (const std::string& key : order) {
    const Usage& u = usage.at(key);
    double average = u.total / static_cast<double>(u.count);
    if (known.count(key) > 0) average *= kKnownProcessWeight;
    if (average > best) {
      best = average;
      best_name = u.display_name;
    }
  }
  return best_name;
}

std::string CHEEngine::GetLikelyCauseProcess() {
  try {
    return IdentifyTopProcess();
  } catch (...) {
    return "";
  }
}

std::string CHEEngine::GetCurrentActivityLabel() const {
  if (!activity_detector_) return "Working";
  try {
    switch (activity_detector_->GetCurrentState()) {
      case IDLE: return "Idle";
      case GAMING: return "Gaming";
      // The streaming state is labelled "Conferencing"; a missing detector, any other state or an
      // exception yields "Working".
      case STREAMING: return "Conferencing";
      default: return "Working";
    }
  } catch (...) {
    return "Working";
  }
}

StateMetrics CHEEngine::GetCurrentMetricsSnapshot() const {
  std::lock_guard lock(metrics_mutex_);
  // Returns a copy taken under metrics_mutex_, so callers never see a half-updated set.
  return current_metrics_;
}

CHEEngine::SeasonalSnapshot CHEEngine::GetSeasonalSnapshot() const {
  std::lock_guard lock(metrics_mutex_);
  return SeasonalSnapshot{last_cpu_load_, last_cpu_temp_, last_gpu_load_, last_gpu_temp_,
                          seasonal_baselines_};
}

}  // namespace Kestrune::CHE
