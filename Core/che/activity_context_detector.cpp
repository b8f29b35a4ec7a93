/*
 * Classifies machine activity from metric snapshots. DetectState appends CPU and memory usage to
 * 60-entry histories. ChooseState then scores each of the eight profiles built in the constructor
 * against the snapshot, the CPU variance over the history and the last memory change. MaySwitch
 * decides whether the winner replaces the current state. A state passes only above its own score
 * threshold, and a separate confidence, built from process-pattern matches and range hits, gates
 * the switch. ScoreState runs the same choice without touching the histories or the state, and
 * every entry point takes state_mutex_.
 */
#include "Core/che/activity_context_detector.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace Kestrune::CHE {

namespace {

// Snapshots the histories keep.
constexpr std::size_t kHistoryLength = 60;
// The best state replaces the current one only with this confidence and
// once the current one has held for more than this many whole seconds.
constexpr double kSwitchConfidence = 0.5;
// Compared after integer division, so the hold must reach 3 whole seconds: 29,000,000 elapsed
// ticks give 2, which is not above 2, while 30,000,000 give 3.
constexpr std::int64_t kMinimumHoldSeconds = 2;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The order in which states are scored; ties go to the earlier one.
constexpr SystemState kScoringOrder[] = {IDLE,        GAMING,        COMPILING, STREAMING,
                                         MAINTENANCE, WORKING,       CRYPTO_MINING, INFECTED};

bool InProfileRange(double value, double low, double high) { return value >= low && value <= high; }

std::string LowerCopy(std::string text) {
  // Casting through unsigned char keeps tolower defined for bytes above 127 where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Divides by the count, not count minus one. Fewer than two samples give 0, which every profile's
// variance limit accepts and INFECTED's floor rejects.
double PopulationVariance(const std::deque<double>& values) {
  if (values.size() < 2) return 0.0;
  double sum = 0.0;
  for (const double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (const double v : values) squares += (v - mean) * (v - mean);
  return squares / static_cast<double>(values.size());
}

// Only the newest step in memory usage counts, so a slow climb of 0.05 per snapshot stays within
// IDLE's 0.1 limit however far it goes.
double LastChange(const std::deque<double>& values) {
  if (values.size() < 2) return 0.0;
  return std::fabs(values[values.size() - 1] - values[values.size() - 2]);
}

// Names of the snapshot's processes that contain one of `patterns`, each
// name counted once; case-insensitive.
std::int32_t CountMatches(const StateMetrics& metrics, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return 0;
  std::int32_t count = 0;
  // Returns after the first matching pattern, so a name matching two patterns adds 1; a name
  // listed in both process lists adds 1 for each list.
  const auto count_name = [&](const std::string& name) {
    const std::string lowered = LowerCopy(name);
    for (const std::string& pattern : patterns) {
      // A substring test on lowered text: pattern "GTA5.exe" matches a process named "gta5.exe",
      // and "game.exe" matches any name ending in it.
      if (lowered.find(LowerCopy(pattern)) != std::string::npos) {
        ++count;
        return;
      }
    }
  };
  for (const std::string& name : metrics.active_processes) count_name(name);
  for (const std::string& name : metrics.extra_processes) count_name(name);
  return count;
}

// Arguments follow the StateProfile field order: cpu range, cpu variance limit, gpu range, memory
// change limit, disk range, then patterns.
StateProfile MakeProfile(SystemState state, const char* name, double cpu_min, double cpu_max,
                         double cpu_variance_max, double gpu_min, double gpu_max,
                         double memory_change_max, double disk_min, double disk_max,
                         std::vector<std::string> patterns) {
  return StateProfile{state,   name,     cpu_min,           cpu_max,  cpu_variance_max,
                      gpu_min, gpu_max,  memory_change_max, disk_min, disk_max,
                      std::move(patterns)};
}

}  // namespace

// state_since_ starts at construction, so no switch can happen in the first 3 seconds.
ActivityContextDetector::ActivityContextDetector(const kestrune::platform::Clock& clock)
    : clock_(clock), state_since_(kestrune::platform::ToWallTicks(clock.WallNow())) {
  profiles_[IDLE] = MakeProfile(IDLE, "IDLE", 0, 5, 2, 0, 2, 0.1, 0, 10, {});
  profiles_[WORKING] = MakeProfile(
      WORKING, "WORKING", 15, 40, 15, 0, 10, 5, 5, 50,
      {"chrome.exe", "firefox.exe", "msedge.exe", "code.exe", "devenv.exe", "outlook.exe",
       "teams.exe"});
  profiles_[GAMING] =
      MakeProfile(GAMING, "GAMING", 60, 90, 10, 70, 99, 2, 10, 100,
                  {"game.exe", "GTA5.exe", "csgo.exe", "valorant.exe", "minecraft.exe",
                   "fortnite.exe"});
  profiles_[STREAMING] =
      MakeProfile(STREAMING, "STREAMING", 20, 30, 5, 15, 40, 3, 5, 30,
                  {"obs.exe", "obs64.exe", "zoom.exe", "teams.exe", "discord.exe",
                   "streamlabs.exe"});
  profiles_[COMPILING] =
      MakeProfile(COMPILING, "COMPILING", 90, 100, 5, 0, 10, 10, 50, 200,
                  {"cl.exe", "gcc.exe", "g++.exe", "javac.exe", "msbuild.exe", "cmake.exe",
                   "make.exe"});
  profiles_[MAINTENANCE] =
      MakeProfile(MAINTENANCE, "MAINTENANCE", 10, 50, 20, 0, 5, 5, 100, 500,
                  {"TrustedInstaller.exe", "svchost.exe", "MsMpEng.exe", "defrag.exe",
                   "SearchIndexer.exe"});
  // CRYPTO_MINING, like IDLE and INFECTED, has no patterns, so its confidence takes the fixed 0.5
  // process part.
  profiles_[CRYPTO_MINING] =
      MakeProfile(CRYPTO_MINING, "CRYPTO_MINING", 95, 100, 2, 95, 100, 0.5, 0, 10, {});
  profiles_[INFECTED] = MakeProfile(INFECTED, "INFECTED", 0, 100, 30, 0, 100, 20, 0, 500, {});
}

ActivityContextDetector::Choice ActivityContextDetector::ChooseState(
    const StateMetrics& metrics, const std::deque<double>& cpu_history,
    const std::deque<double>& memory_history) const {
  const double cpu = metrics.cpu_usage;
  const double gpu = metrics.gpu_usage;
  const double disk = metrics.disk_io_rate;
  const double network = metrics.network_io_rate;
  // Variance covers the whole CPU history and memory change only its last two entries; network
  // feeds just STREAMING and INFECTED.
  const double variance = PopulationVariance(cpu_history);
  const double memory_change = LastChange(memory_history);

  // best keeps kNoStateYet and confidence 0 when no state beats its threshold.
  Choice best;
  double best_score = 0.0;
  std::int32_t best_matches = 0;
  for (const SystemState state : kScoringOrder) {
    const StateProfile& p = profiles_.at(state);
    const bool cpu_in = InProfileRange(cpu, p.cpu_min, p.cpu_max);
    const bool gpu_in = InProfileRange(gpu, p.gpu_min, p.gpu_max);
    const bool disk_in = InProfileRange(disk, p.disk_min, p.disk_max);
    const bool variance_ok = variance <= p.cpu_variance_max;
    const bool memory_ok = memory_change <= p.memory_change_max;
    const std::int32_t k = CountMatches(metrics, p.process_patterns);

    double score = 0.0;
    double threshold = 0.5;
    switch (state) {
      // A first, all-zero snapshot meets every IDLE test and scores 1.0.
      case IDLE:
        score = (cpu_in ? 0.3 : 0) + (variance_ok ? 0.2 : 0) + (gpu_in ? 0.2 : 0) +
                (disk_in ? 0.15 : 0) + (memory_ok ? 0.15 : 0);
        break;
      case GAMING:
        score = (gpu_in ? 0.4 : 0) + (cpu_in ? 0.25 : 0) + (k > 0 ? 0.25 : 0) +
                (variance_ok ? 0.1 : 0);
        threshold = 0.6;
        break;
      case COMPILING:
        score = (cpu_in ? 0.35 : 0) + (k > 0 ? 0.35 : 0) + (disk_in ? 0.2 : 0) +
                (gpu_in ? 0.1 : 0);
        threshold = 0.6;
        break;
      case STREAMING:
        score = (k > 0 ? 0.4 : 0) + (cpu_in ? 0.2 : 0) + (gpu_in ? 0.2 : 0) +
                (network > 1.0 ? 0.15 : 0) + (variance_ok ? 0.05 : 0);
        break;
      case MAINTENANCE:
        score = (disk_in ? 0.4 : 0) + (k > 0 ? 0.3 : 0) + (cpu_in ? 0.15 : 0) +
                (gpu_in ? 0.1 : 0) + (variance_ok ? 0.05 : 0);
        break;
      // Process credit is partial here: one matched name adds 0.175, two or more the full 0.35.
      case WORKING:
        score = (cpu_in ? 0.25 : 0) + (gpu_in ? 0.15 : 0) +
                (k > 0 ? 0.35 * std::min(1.0, 0.5 * k) : 0) + (disk_in ? 0.15 : 0) +
                (variance_ok ? 0.1 : 0);
        break;
      // CPU and GPU both within 95..100 give 0.6; exactly one of them gives 0.3.
      case CRYPTO_MINING:
        score = (cpu_in && gpu_in ? 0.6 : (cpu_in != gpu_in ? 0.3 : 0)) +
                (variance_ok ? 0.2 : 0) + (disk_in ? 0.1 : 0) + (memory_ok ? 0.1 : 0);
        threshold = 0.7;
        break;
      // The profile limits act as floors here, plus lopsided CPU and disk pairings: CPU 85 with
      // disk 5 adds 0.3.
      case INFECTED:
        score = (variance >= p.cpu_variance_max ? 0.3 : 0) +
                (memory_change >= p.memory_change_max ? 0.3 : 0) +
                ((cpu > 80 && disk < 10) || (disk > 200 && cpu < 20) ? 0.3 : 0) +
                (network > 5.0 && metrics.process_count < 100 ? 0.1 : 0);
        threshold = 0.6;
        break;
    }
    // Thresholds are strict, and only a strictly higher score takes over, so on a tie the state
    // earlier in kScoringOrder stays.
    if (score > threshold && (best.state == kNoStateYet || score > best_score)) {
      best.state = state;
      best_score = score;
      best_matches = k;
    }
  }

  // With no winner the confidence stays 0, which MaySwitch refuses.
  if (best.state == kNoStateYet) return best;
  const StateProfile& p = profiles_.at(best.state);
  // Confidence is separate from the score: matched names over pattern count, or 0.5 without
  // patterns, plus the share of four range tests, memory change not among them. All-zero IDLE
  // gives 0.4*0.5 + 0.6*1 = 0.8; GAMING with one of six names and all four tests gives 0.4/6 + 0.6
  // ≈ 0.667.
  const double process_part =
      p.process_patterns.empty()
          ? 0.5
          : std::min(1.0, static_cast<double>(best_matches) /
                              static_cast<double>(p.process_patterns.size()));
  const int ranges = (InProfileRange(cpu, p.cpu_min, p.cpu_max) ? 1 : 0) +
                     (InProfileRange(gpu, p.gpu_min, p.gpu_max) ? 1 : 0) +
                     (InProfileRange(disk, p.disk_min, p.disk_max) ? 1 : 0) +
                     (variance <= p.cpu_variance_max ? 1 : 0);
  best.confidence = 0.4 * process_part + 0.6 * (0.25 * ranges);
  return best;
}

bool ActivityContextDetector::MaySwitch(const Choice& choice, std::int64_t now_ticks) const {
  // A winner below 0.5 confidence is dropped even though its score passed, and finding the current
  // state again never resets state_since_.
  return choice.state != current_state_ && choice.confidence >= kSwitchConfidence &&
         (now_ticks - state_since_) / kTicksPerSecond > kMinimumHoldSeconds;
}

std::int32_t ActivityContextDetector::DetectState(const StateMetrics& metrics,
                                                  double& confidence) {
  std::lock_guard lock(state_mutex_);
  // The snapshot enters the histories before scoring, so its CPU value counts in the variance and
  // its memory value is the newer half of the change.
  cpu_history_.push_back(metrics.cpu_usage);
  if (cpu_history_.size() > kHistoryLength) cpu_history_.pop_front();
  memory_history_.push_back(metrics.memory_usage);
  if (memory_history_.size() > kHistoryLength) memory_history_.pop_front();

  const Choice choice = ChooseState(metrics, cpu_history_, memory_history_);
  confidence = choice.confidence;
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  if (MaySwitch(choice, now)) {
    current_state_ = choice.state;
    state_since_ = now;
  }
  // Stored even without a switch, so GetConfidence may describe a state other than the current
  // one.
  current_confidence_ = choice.confidence;
  return current_state_;
}

std::int32_t ActivityContextDetector::ScoreState(const StateMetrics& metrics,
                                                 double& confidence) const {
  std::lock_guard lock(state_mutex_);
  // The histories lack `metrics` itself here, so variance and memory change come from earlier
  // snapshots only.
  const Choice choice = ChooseState(metrics, cpu_history_, memory_history_);
  confidence = choice.confidence;
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  return MaySwitch(choice, now) ? choice.state : current_state_;
}

std::int32_t ActivityContextDetector::GetCurrentState() const {
  std::lock_guard lock(state_mutex_);
  return current_state_;
}

double ActivityContextDetector::GetConfidence() const {
  std::lock_guard lock(state_mutex_);
  return current_confidence_;
}

}  // namespace Kestrune::CHE
