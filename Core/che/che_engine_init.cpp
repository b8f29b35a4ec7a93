/*
 * Brings the engine up from the database and saved model files, and runs background threads that
 * enable auto-save after a delay and fetch cloud priors. Initialize restores the stored figures
 * and then wires the components to the database handler. It then starts the save manager with
 * auto-save off, and a one-shot thread switches auto-save on 60 seconds later. The one-shot
 * threads wait on oneshot_cv_ under oneshot_mutex_ and end early when their cancel flag is set;
 * the Stop methods set that flag and then join. The refresh loop waits on priors_cv_ and fetches
 * whenever the priors expire or a jittered interval passes, until priors_running_ drops.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <random>

#include "Core/che/che_ai_paths.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_exchange_counters.h"
#include "Core/che/che_log.h"
#include "Core/che/cloud_priors.h"
#include "Core/che/sample_helpers.h"
#include "Core/database/db_operations_handler.h"

// Engine initialisation, the cloud-priors threads and the auto-save
// enabler.

namespace Kestrune::CHE {

namespace {

using kestrune::platform::Clock;

// Auto-save stays off for this long after initialisation.
constexpr std::chrono::seconds kAutoSaveDelay{60};
constexpr std::int32_t kAutoSaveIntervalSeconds = 300;
constexpr std::int32_t kCheckpointInterval = 10;
// Without a known expiry the priors are fetched again after 11 h plus up
// to 2 h.
constexpr std::chrono::hours kPriorsRefreshBase{11};
constexpr std::int32_t kPriorsRefreshJitterSeconds = 7200;
// Longest single wait of the refresh loop.
constexpr std::chrono::hours kLongestPriorsWait{24};

}  // namespace

bool CHEEngine::Initialize(std::shared_ptr<void> /*context*/,
                           Database::DbOperationsHandler* database) {
  try {
    // A null handler falls back to the process-wide instance; every later step uses db_handler_,
    // so this comes first.
    db_handler_ = database != nullptr ? database : &Database::DbOperationsHandler::GetInstance();
    if (decision_pipeline_enabled_) {
      decision_manager_.Initialize(db_handler_);
    } else {
      LogChe(LogLevel::INFO,
             "CHE decision pipeline disabled; bypassing approval manager initialization.");
    }

    // Stored counters, baselines, learning data and models are restored before the components are
    // wired and the save manager starts.
    RestoreCloudCounters();
    RestoreSeasonalBaselines();
    LoadLearningDataFromDatabase();
    LoadModelFiles(CurrentModelFolders());

    // The components that write to the database get the handler.
    if (confidence_calculator_) {
      confidence_calculator_->SetDatabaseHandler(db_handler_);
      LogChe(LogLevel::DEBUG, "[CHE] ??? Confidence calculator initialized");
    }
    if (alert_pipeline_) {
      alert_pipeline_->SetDatabaseHandler(db_handler_);
      LogChe(LogLevel::DEBUG, "[CHE] ??? Alert pipeline initialized");
    }
    if (ensemble_voter_) {
      ensemble_voter_->SetDatabaseHandler(db_handler_);
      LogChe(LogLevel::DEBUG, "[CHE] ??? Ensemble voter initialized");
    }
    if (threshold_manager_) {
      threshold_manager_->Initialize(db_handler_);
      threshold_manager_->LoadThresholdsFromDatabase();
      LogChe(LogLevel::DEBUG, "[CHE] ??? Adaptive threshold manager initialized");
    }
    if (feedback_learning_) {
      feedback_learning_->SetDatabaseHandler(db_handler_);
      LogChe(LogLevel::DEBUG, "[CHE] ??? Feedback learning initialized");
    }

    // An existing save manager is kept. Otherwise a prepared one is moved in, and only when
    // neither exists is a new one built on the engine's clock and thread starter.
    if (!save_manager_) {
      if (prepared_save_manager_) {
        save_manager_ = std::move(prepared_save_manager_);
      } else {
        AISaveManager::Services services;
        services.clock = &clock_;
        services.start_thread = start_thread_;
        save_manager_ = std::make_unique<AISaveManager>(std::move(services));
      }
    }
    save_manager_->Initialize(this, db_handler_);
    save_manager_->SetAutoSaveInterval(kAutoSaveIntervalSeconds);
    save_manager_->SetCheckpointInterval(kCheckpointInterval);
    // Auto-save stays off until the enabler thread turns it on.
    save_manager_->SetAutoSaveEnabled(false);
    save_manager_->Start();
    LogChe(LogLevel::DEBUG,
           "[CHE] ??? Centralized save manager initialized (auto-save disabled for startup)");
    // Joins any enabler left from an earlier call, since replacing a joinable std::thread would
    // call std::terminate. The flag is then cleared under the lock so the new thread does not
    // start out cancelled.
    StopAutoSaveEnabler();
    {
      std::lock_guard lock(oneshot_mutex_);
      autosave_enabler_cancelled_ = false;
    }
    // The deadline is on the steady clock, so wall-clock changes do not shift the 60-second delay.
    const auto enable_at = clock_.SteadyNow() + kAutoSaveDelay;
    autosave_enabler_thread_ = std::make_unique<std::thread>(
        StartThread([this, enable_at] { AutoSaveEnablerThread(enable_at); }));

    LogChe(LogLevel::DEBUG, "[CHE] Engine initialized successfully with v2 enhancements");
    return true;
  } catch (const std::exception& e) {
    // Any std::exception skips the remaining steps; steps already done stay in effect and false is
    // returned.
    std::cerr << "[CHE] Failed to initialize: " << e.what() << std::endl;
    return false;
  }
}

void CHEEngine::LoadModelFiles(const ModelFolders& folders) {
  if (lstm_network_) {
    // The LSTM is configured before its saved model is loaded.
    lstm_network_->Initialize(MakeEngineLstmConfig());
    LogChe(LogLevel::DEBUG, "[CHE] LSTM network initialized with config");
    LSTMNetwork* lstm = lstm_network_.get();
    // ResolveModelFile gets the file name, a loader bound to this network and four log messages,
    // one each for a load from che_ai, from either legacy folder, or no file found.
    ResolveModelFile(
        "lstm_model.dat", [lstm](const std::string& path) { return lstm->LoadModel(path); },
        folders,
        {"[CHE] LSTM model loaded from che_ai folder",
         "[CHE] LSTM model loaded from legacy ProgramData\\database; migrating to che_ai",
         "[CHE] LSTM model loaded from legacy exe\\database; migrating to che_ai",
         "[CHE] No saved LSTM model found - starting fresh training"});
  }
  // network_mutex_ covers only the neural network load; the LSTM load above runs without it.
  std::lock_guard lock(network_mutex_);
  if (neural_network_) {
    V3::EvolvingNeuralNetwork* network = neural_network_.get();
    ResolveModelFile(
        "neural_network.dat",
        [network](const std::string& path) { return network->LoadWeights(path); }, folders,
        {"[CHE] Neural network weights loaded from che_ai folder",
         "[CHE] Neural network weights loaded from legacy ProgramData\\database; migrating to "
         "che_ai",
         "[CHE] Neural network weights loaded from legacy exe\\database; migrating to che_ai",
         "[CHE] No saved neural network found - using fresh weights"});
  }
}

void CHEEngine::RestoreCloudCounters() {
  try {
    Database::DbOperationsHandler::CheCloudStatsRow row;
    // A failed load returns early and leaves the counters as they were.
    if (!db_handler_->LoadCheCloudStats(row).success) return;
    // The exchange times are memory only and stay 0 after a start.
    CloudExchangeCounters& counters = GetCloudExchangeCounters();
    // Stored counts are narrowed to 32 bits to match the atomics they restore.
    counters.advice_success = static_cast<std::int32_t>(row.advice_success);
    counters.advice_failure = static_cast<std::int32_t>(row.advice_failure);
    counters.advice_cache_hits = static_cast<std::int32_t>(row.advice_cache_hits);
    counters.advice_total_ms = row.advice_total_ms;
    counters.rollup_flushes = static_cast<std::int32_t>(row.rollup_flushes);
    counters.rollup_states_total = row.rollup_states;
    counters.rollup_samples_total = row.rollup_samples;
  } catch (const std::exception&) {
    LogChe(LogLevel::WARN, "CHE: failed to load cloud stats");
  }
}

void CHEEngine::RestoreSeasonalBaselines() {
  try {
    std::vector<Database::DbOperationsHandler::SeasonalBaselineRow> rows;
    if (!db_handler_->LoadSeasonalBaselines(rows).success) return;
    std::lock_guard lock(metrics_mutex_);
    for (const auto& row : rows) {
      // Duplicate keys let the last row win, and buckets absent from the rows are left untouched.
      // The metrics_mutex_ lock matches the one GetSeasonalSnapshot copies the map under.
      SeasonalBucket& bucket =
          seasonal_baselines_[MakeSeasonalKey(row.component_type, row.hour_of_day, row.load_band)];
      bucket.mean_temp = row.mean_temp;
      bucket.sample_count = row.sample_count;
    }
  } catch (const std::exception&) {
    LogChe(LogLevel::WARN, "CHE: failed to load seasonal baselines");
  }
}

void CHEEngine::AutoSaveEnablerThread(Clock::SteadyTime deadline) {
  {
    std::unique_lock lock(oneshot_mutex_);
    // A true result from the wait ends the thread without changes; the predicate is the cancel
    // flag set by StopAutoSaveEnabler.
    if (clock_.WaitUntil(oneshot_cv_, lock, deadline,
                         [this] { return autosave_enabler_cancelled_; })) {
      return;
    }
  }
  // The lock is released before the save manager is called.
  if (save_manager_) {
    save_manager_->SetAutoSaveEnabled(true);
    LogChe(LogLevel::DEBUG, "[CHE] Auto-save enabled after startup delay");
  }
}

void CHEEngine::FirstPriorsFetchThread(Clock::SteadyTime deadline) {
  {
    std::unique_lock lock(oneshot_mutex_);
    if (clock_.WaitUntil(oneshot_cv_, lock, deadline,
                         [this] { return first_fetch_cancelled_; })) {
      return;
    }
  }
  if (!threshold_manager_) return;
  try {
    FetchCloudPriors(threshold_manager_.get());
  } catch (...) {
    // The priors are optional; a failed fetch changes nothing.
  }
}

void CHEEngine::PriorsRefreshThread() {
  // Seeded once per thread from random_device.
  thread_local std::mt19937 random{std::random_device{}()};
  while (true) {
    std::int64_t expiry = 0;
    {
      std::lock_guard lock(priors_mutex_);
      expiry = priors_expiry_;
    }
    const std::int64_t now_ticks = kestrune::platform::ToWallTicks(clock_.WallNow());
    const Clock::SteadyTime steady_now = clock_.SteadyNow();
    Clock::SteadyTime deadline;
    // A known expiry still in the future sets the wait. A zero or past expiry uses 11 h plus 0 to
    // 7,200 s of jitter, so expired priors do not cause back-to-back fetches.
    if (expiry != 0 && expiry >= now_ticks) {
      // Ticks of 100 ns, rounded up to whole milliseconds.
      const std::int64_t ms = (expiry - now_ticks + 9'999) / 10'000;
      deadline = steady_now + std::chrono::milliseconds(ms);
    } else {
      std::uniform_int_distribution<std::int32_t> jitter(0, kPriorsRefreshJitterSeconds);
      deadline = steady_now + kPriorsRefreshBase + std::chrono::seconds(jitter(random));
    }

    std::unique_lock lock(priors_wait_mutex_);
    // Waits in slices of at most 24 h and re-checks the deadline each pass, which covers spurious
    // wake-ups and long deadlines; a stop wakes the wait through the predicate.
    while (priors_running_) {
      const Clock::SteadyTime now = clock_.SteadyNow();
      if (now >= deadline) break;
      const Clock::SteadyTime slice = std::min(deadline, now + kLongestPriorsWait);
      clock_.WaitUntil(priors_cv_, lock, slice, [this] { return !priors_running_; });
    }
    // A stop exits without fetching. Otherwise the fetch runs, and the next pass computes a fresh
    // deadline from whatever expiry it left.
    if (!priors_running_) return;
    if (threshold_manager_) {
      try {
        FetchCloudPriors(threshold_manager_.get());
      } catch (...) {
        // The next pass tries again.
      }
    }
  }
}

void CHEEngine::StopFirstPriorsFetch() {
  {
    std::lock_guard lock(oneshot_mutex_);
    // The flag is set under the lock before notifying, so the waiter's predicate cannot miss it.
    first_fetch_cancelled_ = true;
  }
  oneshot_cv_.notify_all();
  // With no thread started, this only resets the empty pointer.
  if (first_fetch_thread_ && first_fetch_thread_->joinable()) first_fetch_thread_->join();
  first_fetch_thread_.reset();
}

void CHEEngine::StopAutoSaveEnabler() {
  {
    std::lock_guard lock(oneshot_mutex_);
    autosave_enabler_cancelled_ = true;
  }
  oneshot_cv_.notify_all();
  // With no enabler started, nothing is joined and only the pointer is reset.
  if (autosave_enabler_thread_ && autosave_enabler_thread_->joinable()) {
    autosave_enabler_thread_->join();
  }
  autosave_enabler_thread_.reset();
}

}  // namespace Kestrune::CHE
