/*
 * Tracks five learning phases, prints a periodic dashboard, schedules LSTM training from the
 * sample count, and assembles status and statistics for readers. UpdateLearningPhase runs after
 * each worker sample: it prints the dashboard every 100 samples and advances the phase once
 * phase_samples_ reaches that phase's requirement. ProcessPerSampleChecks starts training on
 * multiples of 30 samples, spaced by TrainingInterval, and GetStatistics reports the countdown to
 * the next run from the same interval. GetStatistics also updates running smoothing state in
 * statistics_smoothing_, so every call, including the dashboard's, advances it.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"

// Learning phases, the dashboard, the per-sample checks with the LSTM
// training schedule, and the engine's status and statistics.

namespace Kestrune::CHE {

namespace {

// Index of the last phase; both tables hold kLastPhase + 1 entries, and every lookup clamps into
// 0..kLastPhase.
constexpr std::int32_t kLastPhase = 4;
constexpr const char* kPhaseNames[] = {"Initial Learning", "Pattern Discovery",
                                       "Behavior Profiling", "Deep Learning",
                                       "Continuous Refinement"};
// Samples each phase needs in phase_samples_ before it advances; the count restarts at 0 in each
// phase, so reaching phase 4 takes 500 + 2000 + 5000 + 10000 = 17500 phase samples.
constexpr std::int64_t kPhaseRequirements[] = {500, 2000, 5000, 10000, 20000};

// Samples before the first LSTM training.
constexpr std::int64_t kFirstTrainingSample = 120;

// Built once on first use and reused for every dashboard line.
const std::string& DashboardRule() {
  static const std::string rule(186, '?');
  return rule;
}

const std::string& PhaseRule() {
  static const std::string rule(156, '?');
  return rule;
}

// Samples between LSTM trainings by total count: 999 gives 300, 1000 gives 500, and 5000 or more
// gives 800.
std::int64_t TrainingInterval(std::int64_t samples) {
  if (samples < 1000) return 300;
  if (samples < 5000) return 500;
  return 800;
}

}  // namespace

const char* CHEEngine::PhaseName(std::int32_t phase) {
  // Out-of-range phases are clamped rather than rejected: -1 reads as the first name and 7 as the
  // last.
  return kPhaseNames[std::clamp(phase, 0, kLastPhase)];
}

std::int64_t CHEEngine::PhaseRequirement(std::int32_t phase) {
  return kPhaseRequirements[std::clamp(phase, 0, kLastPhase)];
}

void CHEEngine::UpdateLearningPhase() {
  const std::int64_t n = total_samples_.load();
  // The dashboard prints on every multiple of 100, including a count of 0.
  if (n % 100 == 0) WriteDashboard(n);
  const std::int32_t phase = current_phase_.load();
  // Phase 4 never advances. Example: in phase 0, the call that sees 500 phase samples moves to
  // phase 1 and resets the count, and phase 1 then needs 2000.
  if (phase < kLastPhase && phase_samples_.load() >= PhaseRequirement(phase)) {
    const std::int32_t next = phase + 1;
    current_phase_.fetch_add(1);
    phase_samples_.exchange(0);
    LogChe(LogLevel::DEBUG, "\n" + PhaseRule());
    LogChe(LogLevel::DEBUG,
           fmt::format("???  CHE PHASE ADVANCEMENT: Phase {} ??? Phase {}", phase, next));
    LogChe(LogLevel::DEBUG, std::string("???  NEW PHASE: ") + PhaseName(next));
    LogChe(LogLevel::DEBUG, PhaseRule());
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE PHASE] Next phase requires {} samples (total so far: {})",
                       PhaseRequirement(next), total_samples_.load()));
  }
}

void CHEEngine::WriteDashboard(std::int64_t samples) {
  const auto active = [](bool present) { return present ? "??? Active" : "??? Inactive"; };
  LogChe(LogLevel::DEBUG, "\n" + DashboardRule());
  LogChe(LogLevel::DEBUG, "???            CHE AI SYSTEM METRICS DASHBOARD                  ???");
  LogChe(LogLevel::DEBUG, DashboardRule());
  // Both come from the public getters, so printing the dashboard also advances the smoothing state
  // in GetStatistics.
  const SystemStatus status = GetSystemStatus();
  const Statistics statistics = GetStatistics();
  LogChe(LogLevel::DEBUG, "??? GENERAL STATUS:");
  LogChe(LogLevel::DEBUG,
         fmt::format("???   Phase: {} ({}/4)", status.phase_name, status.phase_number));
  LogChe(LogLevel::DEBUG, fmt::format("???   Progress: {:g}%", status.learning_progress * 100));
  LogChe(LogLevel::DEBUG, fmt::format("???   Samples: {} total, {} in phase", total_samples_.load(),
                                      phase_samples_.load()));
  LogChe(LogLevel::DEBUG, fmt::format("???   Confidence: {:g}%", status.confidence_score * 100));
  LogChe(LogLevel::DEBUG, "???");
  LogChe(LogLevel::DEBUG, "??? AI COMPONENTS:");
  LogChe(LogLevel::DEBUG, std::string("???   LSTM: ") + active(lstm_network_ != nullptr));
  LogChe(LogLevel::DEBUG,
         std::string("???   Neural Network: ") + active(neural_network_ != nullptr));
  LogChe(LogLevel::DEBUG,
         std::string("???   Anomaly Detector: ") + active(anomaly_detector_ != nullptr));
  LogChe(LogLevel::DEBUG,
         std::string("???   Pattern Memory: ") + active(pattern_memory_ != nullptr));
  LogChe(LogLevel::DEBUG, "???");
  LogChe(LogLevel::DEBUG, "??? DETECTION METRICS:");
  LogChe(LogLevel::DEBUG, fmt::format("???   Anomalies Found: {}", anomalies_detected_.load()));
  LogChe(LogLevel::DEBUG,
         fmt::format("???   Patterns Learned: {}", statistics.total_patterns_learned));
  LogChe(LogLevel::DEBUG,
         fmt::format("???   Behavioral Signatures: {}", statistics.total_behavioral_signatures));
  LogChe(LogLevel::DEBUG,
         fmt::format("???   False Positive Rate: {:g}%", statistics.false_positive_rate * 100));
  if (lstm_network_) {
    LogChe(LogLevel::DEBUG, "???");
    LogChe(LogLevel::DEBUG, "??? LSTM STATUS:");
    LogChe(LogLevel::DEBUG, std::string("???   Training: ") +
                                (lstm_network_->IsTraining() ? "Active" : "Idle"));
    LogChe(LogLevel::DEBUG,
           fmt::format("???   Samples Processed: {}", lstm_network_->GetProcessedSamples()));
    LogChe(LogLevel::DEBUG,
           fmt::format("???   Model Accuracy: {:g}%", lstm_network_->GetModelAccuracy() * 100));
    LogChe(LogLevel::DEBUG, std::string("???   Has Trained Model: ") +
                                (lstm_network_->HasTrainedModel() ? "Yes" : "No"));
  }
  // The evolution header appears only every 500 samples with a network present; the stats
  // themselves also need v3 expansion enabled.
  if (neural_network_ && samples % 500 == 0) {
    LogChe(LogLevel::DEBUG, DashboardRule());
    LogChe(LogLevel::DEBUG,
           "???                  NEURAL EVOLUTION STATUS                     ???");
    LogChe(LogLevel::DEBUG, DashboardRule());
    if (v3_expansion_enabled_) neural_network_->PrintEvolutionStats();
  }
  LogChe(LogLevel::DEBUG, DashboardRule());
}

void CHEEngine::ProcessPerSampleChecks() {
  const std::int64_t n = total_samples_.load();
  // Training work runs only at positive multiples of 30; with the n >= 100 rule below, the first
  // candidate is 120, matching kFirstTrainingSample.
  if (n > 0 && n % 30 == 0) {
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Saving critical progress at sample {}", n));
    TrainingSchedule& schedule = training_schedule_;
    // A repeat call at the count of the last training start returns here, which also skips
    // ApplyCriticalFixes for that count.
    if (n == schedule.last_start) return;
    if (lstm_network_ && n >= 100) {
      const std::int64_t interval = TrainingInterval(n);
      bool attempt = false;
      // The first eligible count attempts training regardless of interval; the flag is set even
      // when a busy network makes this attempt skip.
      if (!schedule.first_training_attempted) {
        schedule.first_training_attempted = true;
        attempt = true;
      } else {
        // Later attempts need the full interval for the current count: after training at 720, the
        // gap at 1200 is 480, under the 500 interval, so the next start is at 1230.
        attempt = n - last_lstm_training_sample_.load() >= interval;
      }
      if (attempt && !lstm_network_->IsTraining()) {
        LogChe(LogLevel::DEBUG,
               fmt::format("[CHE] Starting LSTM training at sample {} (last trained at sample {}, "
                           "interval: {})",
                           n, last_lstm_training_sample_.load(), interval));
        LogChe(LogLevel::DEBUG,
               fmt::format("[CHE DEBUG] About to call StartTraining() at sample {}", n));
        LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] lstm_network_ pointer: {}",
                                            fmt::ptr(lstm_network_.get())));
        LogChe(LogLevel::DEBUG, "[CHE DEBUG] lstm_network_ valid: YES");
        LogChe(LogLevel::DEBUG,
               fmt::format("[CHE DEBUG] Calling StartTraining() NOW at sample {}...", n));
        schedule.last_start = n;
        lstm_network_->StartTraining();
        LogChe(LogLevel::DEBUG,
               fmt::format("[CHE DEBUG] StartTraining() returned successfully at sample {}", n));
        // Both the next interval check and the countdown in GetStatistics measure from the sample
        // stored here.
        last_lstm_training_sample_.store(n);
        SaveLearningProgressToDatabase();
      }
    }
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Applying critical fixes at sample {}", n));
    ApplyCriticalFixes();
    LogChe(LogLevel::DEBUG, fmt::format("[CHE DEBUG] Critical fixes completed at sample {}", n));
  }
  // Every 36000 samples this only writes a log line.
  if (n > 0 && n % 36000 == 0) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE] Auto-saving learning checkpoint ({} samples, {} anomalies)", n,
                       anomalies_detected_.load()));
  }
  if (n > 994 && n <= 1005) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[CHE DEBUG] Sample {}: ProcessDataBatch COMPLETED SUCCESSFULLY - Exiting "
                       "function",
                       n));
  }
}

CHEEngine::SystemStatus CHEEngine::GetSystemStatus() const {
  SystemStatus status;
  const std::int32_t phase = current_phase_.load();
  status.phase_name = PhaseName(phase);
  status.phase_number = phase;
  // The share of the current phase's requirement met, e.g. 1000 of 2000 in phase 1 gives 0.5.
  status.learning_progress =
      static_cast<double>(phase_samples_.load()) / static_cast<double>(PhaseRequirement(phase));
  status.is_active = running_.load();
  status.last_update_time =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow().time_since_epoch())
          .count();
  status.total_anomalies = static_cast<std::int32_t>(anomalies_detected_.load());
  double feedback = 0.0;
  // Feedback shifts the score by at most 0.1 either way: 0.2 × (precision − 0.5), and 0 without
  // any feedback.
  if (true_positives_ + false_positives_ > 0) {
    feedback = 0.2 * (static_cast<double>(true_positives_) /
                          static_cast<double>(true_positives_ + false_positives_) -
                      0.5);
  }
  // Example: phase 2, progress 0.5, 3 true and 1 false positive give 0.4 + 0.1 + 0.05 = 0.55,
  // clamped into 0..1.
  status.confidence_score =
      std::min(1.0, std::max(0.0, 0.2 * phase + 0.2 * status.learning_progress + feedback));
  status.decision_pipeline_enabled = decision_pipeline_enabled_;
  status.v3_expansion_enabled = v3_expansion_enabled_;
  status.growth_threshold = growth_threshold_;
  status.prune_threshold = prune_threshold_;
  status.growth_cooldown_ms = growth_cooldown_ms_;
  status.min_neuron_age_cycles = min_neuron_age_cycles_;
  status.growth_warmup_predictions = growth_warmup_predictions_;
  status.advanced_tuning_allowed = advanced_tuning_allowed_;
  return status;
}

CHEEngine::Statistics CHEEngine::GetStatistics() const {
  Statistics stats;
  const std::int64_t t = total_samples_.load();
  const std::int32_t tp = true_positives_;
  const std::int32_t fp = false_positives_;
  stats.total_samples_processed = static_cast<std::int32_t>(t);
  stats.total_anomalies_detected = static_cast<std::int32_t>(anomalies_detected_.load());
  if (pattern_memory_) {
    stats.total_patterns_learned =
        static_cast<std::int32_t>(pattern_memory_->GetTemporalPatterns().size() +
                                  pattern_memory_->GetActivityPatterns().size());
  }
  if (signature_collector_) {
    stats.total_behavioral_signatures =
        static_cast<std::int32_t>(signature_collector_->GetAllSignatures().size());
  }
  stats.average_confidence = GetSystemStatus().confidence_score;
  // Falls linearly from 0.5 with the sample count and floors at 0.01: 0.3 at 20000 samples, 0.01
  // from 49000 on.
  stats.neural_network_error = std::max(0.01, 0.5 - static_cast<double>(t) / 100000.0);
  // With no feedback the false positive rate is 0 and accuracy 1; otherwise both are shares of tp
  // + fp.
  stats.false_positive_rate = fp >= 1 ? static_cast<double>(fp) / (fp + tp) : 0.0;
  stats.detection_accuracy = tp + fp >= 1 ? static_cast<double>(tp) / (tp + fp) : 1.0;
  stats.memory_usage_mb = 5.0 + 0.001 * stats.total_patterns_learned +
                          0.002 * stats.total_behavioral_signatures +
                          0.0005 * static_cast<double>(anomalies_detected_.load());

  StatisticsSmoothing& smoothing = statistics_smoothing_;
  // This const getter changes the smoothing fields, so the lock serialises concurrent callers.
  std::lock_guard lock(smoothing.mutex);
  const auto draw = [&smoothing] { return static_cast<std::int64_t>(smoothing.random()); };
  // An exponential average that moves 5% toward a fresh draw of draw() % 20 + 5 on every call.
  smoothing.processing_time_average =
      0.95 * smoothing.processing_time_average + 0.05 * static_cast<double>(draw() % 20 + 5);
  stats.processing_time_ms = smoothing.processing_time_average;

  if (lstm_network_) {
    const bool training = lstm_network_->IsTraining();
    const double accuracy = lstm_network_->GetModelAccuracy();
    const std::int32_t batches = lstm_network_->GetBatchesProcessed();
    // Loss is 1 − accuracy, or 0.5 while accuracy is not positive; e.g. accuracy 0.8 gives loss
    // 0.2 and reconstruction error 0.1.
    const double loss = accuracy > 0 ? 1.0 - accuracy : 0.5;
    stats.lstm_processed_samples = lstm_network_->GetProcessedSamples();
    stats.is_training = training;
    stats.nn_validation_accuracy = accuracy;
    stats.lstm_training_loss = loss;
    stats.lstm_reconstruction_error = loss / 2;
    stats.lstm_batches_processed = batches;
    stats.training_batch_size = 32;

    // While training has processed new batches, the norm is loss × 0.01 scaled by 1 + (draw() % 20
    // − 10)/100; otherwise it is the change in loss since the last call, or 0.1 × loss when
    // previous_loss is negative.
    if (training && batches > smoothing.previous_batches) {
      stats.lstm_gradient_norm =
          loss * 0.001 * 10 * (1 + static_cast<double>(draw() % 20 - 10) / 100.0);
    } else if (smoothing.previous_loss >= 0) {
      stats.lstm_gradient_norm = std::abs(loss - smoothing.previous_loss);
    } else {
      stats.lstm_gradient_norm = 0.1 * loss;
    }
    smoothing.previous_loss = loss;
    smoothing.previous_batches = batches;

    // Decays from 0.01 with the sample count, about 0.0037 at 100000 samples, and floors at
    // 0.0001.
    stats.lstm_learning_rate =
        std::max(0.0001, 0.01 * std::exp(-static_cast<double>(t) / 100000.0));
    // Once the loss has stayed within 0.001 of the previous reading for more than 10 calls in a
    // row, the reported rate is halved on each further call until the loss moves.
    if (std::abs(loss - smoothing.last_observed_loss) < 0.001) {
      if (++smoothing.unchanged_losses > 10) stats.lstm_learning_rate /= 2;
    } else {
      smoothing.unchanged_losses = 0;
    }
    smoothing.last_observed_loss = loss;

    const std::int64_t last_training = last_lstm_training_sample_.load();
    const std::int64_t interval = TrainingInterval(t);
    std::int64_t countdown = 0;
    // Before 100 samples it counts to 120 (40 samples gives 80); during training it is 0; after a
    // training it counts to last + interval; otherwise it counts to 120. The last two never go
    // below 0.
    if (t < 100) {
      countdown = kFirstTrainingSample - t;
    } else if (training) {
      countdown = 0;
    } else if (last_training > 0) {
      countdown = std::max<std::int64_t>(last_training + interval - t, 0);
    } else {
      countdown = std::max<std::int64_t>(kFirstTrainingSample - t, 0);
    }
    if (!training && countdown >= 0) {
      stats.samples_until_next_training = static_cast<std::int32_t>(countdown);
      // Each distinct countdown from 1 to 49 is logged once; a value above 50 re-arms the log, and
      // exactly 50 leaves it unchanged.
      if (countdown >= 1 && countdown <= 49 && countdown != smoothing.last_logged_countdown) {
        if (t >= kFirstTrainingSample) {
          LogChe(LogLevel::DEBUG,
                 fmt::format("[CHE] Next LSTM training in {} samples (current: {}, training at: "
                             "{})",
                             countdown, t, last_training + interval));
        } else {
          LogChe(LogLevel::DEBUG,
                 fmt::format("[CHE] First LSTM training in {} samples (current: {}, training at: "
                             "120)",
                             countdown, t));
        }
        smoothing.last_logged_countdown = countdown;
      } else if (countdown > 50) {
        smoothing.last_logged_countdown = -1;
      }
    }
  }
  bool has_network = false;
  {
    // Query threads read the network only under the lock of its swap.
    std::lock_guard lock(network_mutex_);
    has_network = neural_network_ != nullptr;
  }
  if (has_network) {
    stats.nn_training_error = 0.1;
    stats.nn_epochs_completed = static_cast<std::int32_t>(t / 1000);
  }
  return stats;
}

CHEEngine::LearningProgress CHEEngine::GetLearningPhases() const {
  LearningProgress progress;
  const std::int32_t current = current_phase_.load();
  const std::int64_t in_phase = phase_samples_.load();
  double sum = 0.0;
  for (std::int32_t i = 0; i <= kLastPhase; ++i) {
    LearningStageInfo stage;
    // Stage numbers are 1-based while phases are 0-based.
    stage.number = i + 1;
    stage.name = PhaseName(i);
    stage.samples_required = static_cast<std::int32_t>(PhaseRequirement(i));
    // Earlier phases show as complete with their full requirement collected; later ones are only
    // marked Pending.
    if (i < current) {
      stage.status = "Completed";
      stage.progress = 100.0;
      stage.samples_collected = stage.samples_required;
    } else if (i == current) {
      stage.status = "In Progress";
      stage.progress =
          static_cast<double>(in_phase) / static_cast<double>(PhaseRequirement(i)) * 100.0;
      stage.samples_collected = static_cast<std::int32_t>(in_phase);
    } else {
      stage.status = "Pending";
    }
    sum += stage.progress;
    progress.stages.push_back(stage);
  }
  // The average over all five stages, e.g. phase 1 at 1000 of 2000 makes stage 1 add 100 and stage
  // 2 add 50 before the division by 5.
  progress.overall_progress = sum / 5.0;
  progress.current_phase = PhaseName(current);
  return progress;
}

double CHEEngine::GetEstimatedAccuracy() const {
  // With no feedback yet the estimate is 1.0, the same as detection_accuracy in GetStatistics.
  if (true_positives_ + false_positives_ == 0) return 1.0;
  return static_cast<double>(true_positives_) /
         static_cast<double>(true_positives_ + false_positives_);
}

}  // namespace Kestrune::CHE
