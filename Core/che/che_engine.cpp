#include "Core/che/che_engine.h"

#include <utility>

#include "Core/che/che_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/host_thread.h"

namespace Kestrune::CHE {

namespace {

// Hold after construction during which low-severity proposals are dropped.
constexpr std::int64_t kProposalHoldTicks = 90LL * 10'000'000LL;

}  // namespace

CHEEngine::CHEEngine() : CHEEngine(Services{}) {}

CHEEngine::CHEEngine(Services services)
    : clock_(*services.clock),
      start_thread_(std::move(services.start_thread)),
      prepared_save_manager_(std::move(services.save_manager)) {
  // The logger and the process-wide database objects must outlive the
  // engine, whose destructor reaches them through Stop and the save
  // manager: touching them first makes them be destroyed after it.
  Logger::Instance();
  Database::DbOperationsHandler::GetInstance();
  if (!start_thread_) start_thread_ = kestrune::platform::StartHostThread;

  neural_network_ = std::make_unique<V3::EvolvingNeuralNetwork>(clock_);
  pattern_memory_ = std::make_unique<PatternMemory>(clock_);
  anomaly_detector_ = std::make_unique<AnomalyDetector>();
  activity_detector_ = std::make_unique<ActivityContextDetector>();
  time_context_ = std::make_unique<TimeContextProvider>();
  anomaly_correlator_ = std::make_unique<AnomalyCorrelator>();
  lstm_network_ = std::make_unique<LSTMNetwork>(clock_);
  signature_collector_ = std::make_unique<BehavioralSignatureCollector>();
  trust_table_ = std::make_unique<ProcessTrustTable>();
  bottleneck_analyzer_ = std::make_unique<BottleneckAnalyzer>();
  failure_predictor_ = std::make_unique<FailurePredictor>();
  degradation_scorer_ = std::make_unique<DegradationScorer>();
  confidence_calculator_ = std::make_unique<ConfidenceCalculator>();
  alert_pipeline_ = std::make_unique<AlertPipeline>();
  ensemble_voter_ = std::make_unique<EnsembleVoter>();
  threshold_manager_ = std::make_unique<AdaptiveThresholdManager>();
  feedback_learning_ = std::make_unique<FeedbackLearning>();

  proposal_hold_until_ = kestrune::platform::ToWallTicks(clock_.WallNow()) + kProposalHoldTicks;
}

CHEEngine::~CHEEngine() {
  Stop();
  // What Stop leaves when the engine did not run: an enabler started by
  // Initialize alone.
  StopFirstPriorsFetch();
  StopAutoSaveEnabler();
}

std::thread CHEEngine::StartThread(std::function<void()> body) {
  return start_thread_(std::move(body));
}

void CHEEngine::ProcessProcessData(const std::string& /*process_name*/,
                                   const std::string& /*process_path*/, double /*cpu_percent*/,
                                   double /*memory*/, double /*disk_io*/, double /*network_io*/,
                                   double /*gpu_percent*/) {
  if (!running_.load()) return;
}

void CHEEngine::ProcessSMARTData(const std::string& /*drive*/,
                                 std::int32_t /*reallocated_sectors*/,
                                 std::int32_t /*pending_sectors*/,
                                 std::int32_t /*uncorrectable_errors*/, std::int32_t /*crc_errors*/,
                                 std::int32_t /*power_on_hours*/, std::int32_t /*power_cycles*/,
                                 std::int32_t /*temperature_celsius*/) {
  if (!running_.load() || current_phase_.load() <= 0) return;
}

std::string CHEEngine::GetFailurePredictionsJson() const { return "{\"predictions\":[]}"; }

}  // namespace Kestrune::CHE

namespace kestrune::service {

Kestrune::CHE::CHEEngine& GetCheEngine() {
  static Kestrune::CHE::CHEEngine engine;
  return engine;
}

}  // namespace kestrune::service
