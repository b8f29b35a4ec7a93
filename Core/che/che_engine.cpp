#include "Core/che/che_engine.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Core/che/che_log.h"
#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/che/cloud_exporter.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/base/host_thread.h"

namespace Kestrune::CHE {

namespace {

// Hold after construction during which low-severity proposals are dropped.
constexpr std::int64_t kProposalHoldTicks = 90LL * 10'000'000LL;
// Proposals of at least this severity pass the start-up hold.
constexpr std::int32_t kSeverityPastHold = 3;

}  // namespace

CHEEngine::CHEEngine() : CHEEngine(Services{}) {}

CHEEngine::CHEEngine(Services services)
    : clock_(*services.clock),
      start_thread_(std::move(services.start_thread)),
      prepared_save_manager_(std::move(services.save_manager)),
      // The manager decides on the engine's clock and asks this engine, not
      // the process-wide one, for the process behind a raise.
      decision_manager_(clock_, [this] { return GetLikelyCauseProcess(); }, TryFetchCloudAdvice),
      lstm_score_source_(std::move(services.lstm_score_source)),
      observe_potential_anomaly_(std::move(services.observe_potential_anomaly)),
      observe_anomaly_report_(std::move(services.observe_anomaly_report)) {
  // The logger and the process-wide database objects must outlive the
  // engine, whose destructor reaches them through Stop and the save
  // manager: touching them first makes them be destroyed after it.
  Logger::Instance();
  Database::DbOperationsHandler::GetInstance();
  // The same holds for the cloud exchange the worker and the priors
  // threads reach until Stop has joined them.
  CloudEndpoint::Instance();
  CloudEngineHooks::Instance();
  CloudAdvice::Instance();
  GetCloudExporter();
  if (!start_thread_) start_thread_ = kestrune::platform::StartHostThread;

  neural_network_ = std::make_unique<V3::EvolvingNeuralNetwork>(clock_);
  pattern_memory_ = std::make_unique<PatternMemory>(clock_);
  anomaly_detector_ = std::make_unique<AnomalyDetector>();
  activity_detector_ = std::make_unique<ActivityContextDetector>(clock_);
  time_context_ = std::make_unique<TimeContextProvider>(clock_);
  anomaly_correlator_ = std::make_unique<AnomalyCorrelator>();
  lstm_network_ = std::make_unique<LSTMNetwork>(clock_);
  signature_collector_ =
      std::make_unique<BehavioralSignatureCollector>(clock_, services.database);
  trust_table_ = std::make_unique<ProcessTrustTable>();
  bottleneck_analyzer_ = services.make_bottleneck_analyzer
                             ? services.make_bottleneck_analyzer(*this)
                             : std::make_unique<BottleneckAnalyzer>(*this);
  failure_predictor_ = services.make_failure_predictor ? services.make_failure_predictor(*this)
                                                       : std::make_unique<FailurePredictor>(*this);
  degradation_scorer_ = services.make_degradation_scorer
                            ? services.make_degradation_scorer(*this)
                            : std::make_unique<DegradationScorer>(*this);
  confidence_calculator_ = std::make_unique<ConfidenceCalculator>();
  alert_pipeline_ = std::make_unique<AlertPipeline>(clock_);
  ensemble_voter_ = std::make_unique<EnsembleVoter>();
  threshold_manager_ = std::make_unique<AdaptiveThresholdManager>(clock_);
  feedback_learning_ = std::make_unique<FeedbackLearning>(clock_);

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

Decision CHEEngine::SubmitProposal(const ProposedEvent& event) {
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  const double confidence = std::clamp(event.confidence, 0.0, 1.0);
  if (now < proposal_hold_until_ && event.severity < kSeverityPastHold) {
    Decision held;
    held.confidence = confidence;
    return held;
  }
  if (decision_pipeline_enabled_) {
    try {
      return decision_manager_.TrackProposedEvent(event);
    } catch (const std::exception& e) {
      LogChe(LogLevel::ERROR, std::string("[CHE] SubmitProposal error: ") + e.what());
      return Decision{};
    }
  }
  Decision own;
  own.active = event.severity > 0;
  own.tier = event.severity >= 2 ? 2 : 1;
  own.confidence = confidence;
  own.newly_raised = true;
  return own;
}

}  // namespace Kestrune::CHE

namespace kestrune::service {

Kestrune::CHE::CHEEngine& GetCheEngine() {
  static Kestrune::CHE::CHEEngine engine;
  return engine;
}

}  // namespace kestrune::service
