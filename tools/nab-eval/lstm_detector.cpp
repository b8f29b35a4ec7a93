#include "tools/nab-eval/lstm_detector.h"

#include <utility>

#include "Core/che/state_metrics.h"
#include "Core/platform/base/host_thread.h"

namespace kestrune::nab_eval {
namespace {

// The engine hands every 50th sample it did not flag to the training buffer.
constexpr std::int64_t kTrainingSampleEvery = 50;
constexpr double kFlaggedAbove = 50.0;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// FNV-1a, 64 bits: a stable hash, the same on every build.
std::uint64_t Fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::uint32_t LstmDetector::SeedFor(std::uint64_t seed, const std::string& file) {
  const std::uint64_t hash = Fnv1a(Fnv1a(0xcbf29ce484222325ULL, std::to_string(seed) + "/"), file);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

LstmDetector::LstmDetector(const SeriesSetup& setup)
    : offset_(setup.probation_min),
      span_(setup.probation_max > setup.probation_min ? setup.probation_max - setup.probation_min
                                                      : 1.0),
      network_(clock_, Kestrune::CHE::SequentialSeedSource(SeedFor(setup.seed, setup.file)),
               [this](std::function<void()> body) {
                 std::thread thread = kestrune::platform::StartHostThread(
                     [this, body = std::move(body)] {
                       body();
                       {
                         std::lock_guard lock(runs_mutex_);
                         ++runs_finished_;
                       }
                       runs_done_.notify_all();
                     });
                 // Counted once the thread exists: a launch that throws
                 // leaves nothing to await.
                 std::lock_guard lock(runs_mutex_);
                 ++runs_started_;
                 return thread;
               }) {
  // The replay waits for each run, so an idle-priority run would only hold
  // the replay up behind whatever else the machine is doing.
  network_.KeepNormalPriorityForTest();
  network_.Initialize(Kestrune::CHE::MakeEngineLstmConfig());
}

LstmDetector::~LstmDetector() { network_.StopTraining(); }

double LstmDetector::ScoreNextPoint(const SeriesPoint& point) {
  clock_.SetSeconds(point.seconds);
  ++samples_;
  if (schedule_.AttemptAt(samples_, network_.IsTraining())) {
    network_.StartTraining();
    AwaitRuns();
  }
  Kestrune::CHE::StateMetrics metrics;
  metrics.cpu_usage = 100.0 * (point.value - offset_) / span_;
  metrics.timestamp = point.seconds * kTicksPerSecond;
  const double score = network_.GetAnomalyScore(metrics);
  // Every 1100th sample may have started a run of the detector's own.
  AwaitRuns();
  if (samples_ % kTrainingSampleEvery == 0 && score <= kFlaggedAbove) network_.AddSample(metrics);
  return score;
}

bool LstmDetector::HasTrainedModel() const { return network_.HasTrainedModel(); }

bool LstmDetector::SaveModel(const std::filesystem::path& path) {
  return network_.SaveModel(path.string());
}

void LstmDetector::AwaitRuns() {
  std::unique_lock lock(runs_mutex_);
  runs_done_.wait(lock, [this] { return runs_finished_ >= runs_started_; });
}

}  // namespace kestrune::nab_eval
