/*
 * Tests LSTMNetwork, which scores samples against one autoencoder and trains another on a
 * background thread. Each fixture builds the network with a FakeClock and a TestLauncher that
 * counts, fails or watches the training threads. BatchGate hooks into every training batch, so a
 * test can hold a run at its first batch. The tests cover the score formula and when a run starts:
 * at every 1100th scored sample or on StartTraining, once 100 sequences are buffered. They also
 * cover the cool-down after a run, stopping, idle priority and loading and saving model files.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_model_file.h"
#include "Core/che/lstm_network.h"
#include "Core/che/lstm_sequence_buffer.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/che/lstm_test_config.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::CaptureLogSink;
using kestrune::testing::FakeClock;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;

// A training run gets a share of a busy machine's CPU; give it a minute.
template <typename Predicate>
bool Eventually(Predicate done) {
  return testing::Eventually(done, std::chrono::seconds(60));
}

StateMetrics Sample(int i) {
  StateMetrics m;
  // Every field varies with i, so buffered sequences and reconstruction errors differ from sample
  // to sample.
  m.cpu_usage = 30.0 + 20.0 * std::sin(0.1 * i);
  m.memory_usage = 50.0 + 5.0 * std::cos(0.05 * i);
  m.disk_io_rate = 10.0 * (i % 7);
  m.process_count = 200 + i % 13;
  return m;
}

// Starts training threads, counting them, failing on request, and noting
// each thread's scheduling policy once its run returns.
struct TestLauncher {
  std::atomic<int> starts{0};
  // While this is positive, each launch throws as std::thread does when the system cannot create a
  // thread. A launch that throws is not counted in starts.
  std::atomic<int> failures_left{0};
  std::atomic<int> finished{0};
  // Set on the training thread after its body returns, so it shows the policy the run left behind.
  // It is -1 until some run ends.
  std::atomic<int> policy_after_run{-1};

  LSTMThreadLauncher Get() {
    return [this](std::function<void()> body) {
      if (failures_left.load() > 0) {
        --failures_left;
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the test");
      }
      ++starts;
      return std::thread([this, body = std::move(body)] {
        body();
        policy_after_run = ::sched_getscheduler(0);
        ++finished;
      });
    };
  }
};

// A gate a training batch waits at until the test opens it.
struct BatchGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  // Runs on the training thread at each batch. It announces itself through waiting and then blocks
  // until Open, so the whole run waits at that batch.
  std::function<void(const LSTMBatchGradients&)> Hook() {
    return [this](const LSTMBatchGradients&) {
      std::unique_lock lock(mutex);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    };
  }
  bool WaitForBatch() {
    std::unique_lock lock(mutex);
    // Returns false if no batch reaches the gate within 60 s.
    return cv.wait_for(lock, 60s, [this] { return waiting > 0; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class LstmNetworkTest : public ::testing::Test {
 protected:
  // With auto-advance, waits on the fake clock pass without the test moving time. The cool-down
  // test uses its own manual clock instead.
  LstmNetworkTest() { clock.SetAutoAdvance(true); }

  // Buffers `n` samples for training without scoring them.
  static void Buffer(LSTMNetwork& network, int n) {
    // Unlike GetAnomalyScore, this does not advance the processed count that triggers a run at
    // every 1100th sample.
    for (int i = 0; i < n; ++i) network.AddSample(Sample(i));
  }

  FakeClock clock;
  TestLauncher launcher;
};

// Before Initialize every call does nothing: the score is zero, no thread is launched and no file
// is written or read.
TEST_F(LstmNetworkTest, BeforeInitializeEverythingIsQuiet) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  TempDir dir;
  EXPECT_EQ(network.GetAnomalyScore(Sample(1)), 0.0);
  network.AddSample(Sample(1));
  network.StartTraining();
  EXPECT_EQ(network.GetProcessedSamples(), 0);
  EXPECT_EQ(network.GetModelAccuracy(), 0.0);
  EXPECT_FALSE(network.SaveModel((dir / "lstm_model.dat").string()));
  EXPECT_FALSE(network.LoadModel((dir / "lstm_model.dat").string()));
  EXPECT_EQ(launcher.starts, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "lstm_model.dat"));
}

TEST_F(LstmNetworkTest, ScoreIsTheErrorAsAPercentOfTheThreshold) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.Initialize(testing::TinyLstmConfig());
  LSTMAutoencoder& model = *network.ScoringModelForTest();
  const StateMetrics m = Sample(3);
  // Scoring passes use no dropout, so the same sample has the same error.
  const double error = model.Predict(m);
  ASSERT_GT(error, 0.0);

  EXPECT_EQ(network.GetModelAccuracy(), 0.0);
  struct Case {
    double threshold;
    double score;
  };
  // The score is 100 × error / threshold, capped at 100. A threshold of twice the error gives 50
  // and four times gives 25, while a threshold of zero or below yields 0.
  const Case cases[] = {{error / 2.0, 100.0}, {error, 100.0}, {error * 2.0, 50.0},
                        {error * 4.0, 25.0},  {0.0, 0.0},     {-1.0, 0.0}};
  for (const Case& c : cases) {
    model.set_anomaly_threshold(c.threshold);
    EXPECT_NEAR(network.GetAnomalyScore(m), c.score, 1e-9) << c.threshold;
  }
  // Each of the six scoring calls counts as a processed sample, and accuracy moves from 0 to 0.85
  // after them.
  EXPECT_EQ(network.GetProcessedSamples(), 6);
  EXPECT_EQ(network.GetModelAccuracy(), 0.85);
}

TEST_F(LstmNetworkTest, AnUnreadableSampleScoresZeroAndLeavesTheStatisticsSound) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.Initialize(testing::TinyLstmConfig());
  LSTMAutoencoder& model = *network.ScoringModelForTest();
  for (int i = 0; i < 5; ++i) network.GetAnomalyScore(Sample(i));
  const double score = network.GetAnomalyScore(Sample(7));
  StateMetrics unreadable = Sample(7);
  unreadable.cpu_usage = std::nan("");
  StateMetrics endless = Sample(7);
  endless.memory_usage = std::numeric_limits<double>::infinity();

  // NaN input scores 0 and infinite input scores 100. Neither error enters the history, which
  // holds the five warm-up errors plus the one at Sample(7).
  EXPECT_EQ(network.GetAnomalyScore(unreadable), 0.0);
  EXPECT_EQ(network.GetAnomalyScore(endless), 100.0) << "an infinite error is above any threshold";
  EXPECT_EQ(model.ErrorHistory().size(), 6u) << "neither error is recorded";
  EXPECT_TRUE(std::isfinite(model.error_mean()));
  EXPECT_TRUE(std::isfinite(model.error_std()));
  EXPECT_TRUE(std::isfinite(model.GetAdaptiveThreshold()));
  // Scoring the plain sample again gives its earlier score, so the two skipped errors left nothing
  // behind that changes scoring.
  EXPECT_EQ(network.GetAnomalyScore(Sample(7)), score);
  // The count is 5 + 1 + 2 + 1 = 9, so the two unusual samples still count as processed.
  EXPECT_EQ(network.GetProcessedSamples(), 9);
}

TEST_F(LstmNetworkTest, EveryEleventhHundredSampleStartsARunWhenEnoughIsBuffered) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  for (int i = 1; i <= 1099; ++i) network.GetAnomalyScore(Sample(i));
  EXPECT_EQ(launcher.starts, 0) << "the 1099th sample never starts a run";
  // Scored samples are also buffered. With the tiny config's 4-step sequences, 1100 samples give
  // 1100 − 3 = 1097 sequences when this sample starts a run.
  network.GetAnomalyScore(Sample(1100));
  EXPECT_EQ(launcher.starts, 1);
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));
  EXPECT_TRUE(network.HasTrainedModel());
  // Every buffered sequence counts, in batches of 32.
  const auto sequences = network.BufferForTest()->SequenceCount();
  EXPECT_EQ(sequences, 1097u);
  // 1097 sequences in batches of 32 make (1097 + 31) / 32 = 35 batches, the last one holding 9
  // sequences.
  EXPECT_EQ(network.GetBatchesProcessed(), static_cast<std::int32_t>((1097 + 31) / 32));

  // Too few sequences. Initialize empties the buffer but keeps the count, so
  // at sample 2200 the buffer holds 102 samples: 99 sequences of 4 steps.
  for (int i = 1101; i <= 2098; ++i) network.GetAnomalyScore(Sample(i));
  network.Initialize(testing::TinyLstmConfig());
  for (int i = 2099; i <= 2200; ++i) network.GetAnomalyScore(Sample(i));
  EXPECT_EQ(network.BufferForTest()->SequenceCount(), 99u);
  EXPECT_EQ(launcher.starts, 1);
  // By sample 3300 the buffer holds 102 + 1100 = 1202 samples, which make 1199 sequences, so the
  // sequence requirement is met.
  for (int i = 2201; i <= 3300; ++i) network.GetAnomalyScore(Sample(i));
  EXPECT_EQ(launcher.starts, 2) << "with enough sequences the 3300th starts one";
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));
}

TEST_F(LstmNetworkTest, NoSecondRunWhileOneIsActive) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  BatchGate gate;
  network.SetTrainingBatchHookForTest(gate.Hook());
  Buffer(network, 200);
  network.StartTraining();
  ASSERT_TRUE(gate.WaitForBatch());
  for (int i = 1; i <= 2200; ++i) network.GetAnomalyScore(Sample(i));
  EXPECT_EQ(launcher.starts, 1) << "the 1100th and 2200th samples found a run active";
  network.StartTraining();
  EXPECT_EQ(launcher.starts, 1) << "a started run has not ended";
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));
  // Once the held run has ended, StartTraining launches again on the 200 buffered samples plus the
  // 2200 scored ones.
  network.StartTraining();
  EXPECT_EQ(launcher.starts, 2) << "after the run ended a third call starts another";
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));
}

TEST_F(LstmNetworkTest, StartTrainingNeedsAHundredSequences) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  Buffer(network, 102);  // 99 sequences of 4 steps
  network.StartTraining();
  EXPECT_EQ(launcher.starts, 0);
  // This sample brings the buffer to 100 sequences, the fewest a start accepts.
  Buffer(network, 1);
  network.StartTraining();
  EXPECT_EQ(launcher.starts, 1) << "a refused start leaves no run pending";
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));
}

TEST_F(LstmNetworkTest, AFinishedRunCoolsDownOnTheClockUnlessStopped) {
  // This clock never advances on its own, so the run's cool-down stays parked until Advance.
  FakeClock manual;
  LSTMNetwork network(manual, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  Buffer(network, 163);  // 160 sequences: five batches of 32
  const double threshold_before = network.ScoringModelForTest()->anomaly_threshold();
  network.StartTraining();
  // WaitForParkedWait returns once the training thread parks its first wait on the clock. The
  // requested duration of that wait is the cool-down.
  const auto wait = manual.WaitForParkedWait(1, 60s);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->requested, std::chrono::duration_cast<FakeClock::Duration>(5s));
  EXPECT_TRUE(network.IsTraining()) << "the cool-down belongs to the run";
  EXPECT_TRUE(network.HasTrainedModel());
  EXPECT_EQ(network.GetBatchesProcessed(), 5);
  LSTMAutoencoder& scoring = *network.ScoringModelForTest();
  EXPECT_NE(scoring.anomaly_threshold(), threshold_before);
  // After a finished run, the scoring model takes the training model's adaptive threshold.
  EXPECT_EQ(scoring.anomaly_threshold(), network.TrainingModelForTest()->GetAdaptiveThreshold());
  manual.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));

  // Stopping ends the cool-down at once, without any time passing.
  network.StartTraining();
  ASSERT_TRUE(manual.WaitForParkedWait(2, 60s).has_value());
  const auto before = std::chrono::steady_clock::now();
  // The second run is parked in its own cool-down (the second parked wait). StopTraining wakes it
  // without Advance, and that run's five batches bring the total to 10.
  network.StopTraining();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(network.IsTraining());
  EXPECT_EQ(network.GetBatchesProcessed(), 10);
}

TEST_F(LstmNetworkTest, AnInterruptedRunCountsNothingAndKeepsTheThreshold) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  BatchGate gate;
  network.SetTrainingBatchHookForTest(gate.Hook());
  Buffer(network, 200);
  const double threshold = network.ScoringModelForTest()->anomaly_threshold();
  network.StartTraining();
  ASSERT_TRUE(gate.WaitForBatch());
  // The stop runs on another thread because it waits for the run to end, and the run cannot end
  // until the gate opens.
  std::thread stopper([&] { network.StopTraining(); });
  gate.Open();
  stopper.join();
  EXPECT_FALSE(network.IsTraining());
  EXPECT_FALSE(network.HasTrainedModel());
  EXPECT_EQ(network.GetBatchesProcessed(), 0);
  // An interrupted run publishes nothing: no batches are counted, there is no trained model and
  // the scoring threshold is unchanged.
  EXPECT_EQ(network.ScoringModelForTest()->anomaly_threshold(), threshold);
  EXPECT_TRUE(clock.Waits().empty()) << "no cool-down after a stop";

  // The stop stays in force: the 1100th sample sets IsTraining briefly and
  // the run ends at once without training.
  for (int i = 1; i <= 1100; ++i) network.GetAnomalyScore(Sample(i));
  // Scoring still launches a second thread at the 1100th sample. That thread finishes without
  // training because the stop has not been cleared.
  EXPECT_EQ(launcher.starts, 2);
  ASSERT_TRUE(Eventually([&] { return launcher.finished == 2; }));
  EXPECT_FALSE(network.IsTraining());
  EXPECT_FALSE(network.HasTrainedModel());
  EXPECT_EQ(network.GetBatchesProcessed(), 0);
}

TEST_F(LstmNetworkTest, AThreadThatCannotStartLeavesNoFlagSet) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  Buffer(network, 200);
  launcher.failures_left = 1;
  // The launcher's exception passes through StartTraining, and the run flag is cleared, so the
  // next call launches normally.
  EXPECT_THROW(network.StartTraining(), std::system_error);
  EXPECT_FALSE(network.IsTraining());
  network.StartTraining();
  EXPECT_EQ(launcher.starts, 1) << "the failed start left no run pending";
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));

  // The same from the 1100th sample.
  launcher.failures_left = 1;
  for (int i = 1; i < 1100; ++i) network.GetAnomalyScore(Sample(i));
  // The scoring call for the 1100th sample rethrows the launch failure.
  EXPECT_THROW(network.GetAnomalyScore(Sample(1100)), std::system_error);
  EXPECT_FALSE(network.IsTraining());
  // The failed call still counted its sample: 1099 + 1 + 1100 = 2200, so the 2200th scored sample
  // starts the second run.
  for (int i = 1101; i <= 2200; ++i) network.GetAnomalyScore(Sample(i));
  EXPECT_EQ(launcher.starts, 2);
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));
}

TEST_F(LstmNetworkTest, TrainingRunsAtIdlePriorityAndEndsWithTheDetector) {
  // Without KeepNormalPriorityForTest, the training thread lowers itself to SCHED_IDLE.
  auto network = std::make_unique<LSTMNetwork>(clock, SequentialSeedSource(1), launcher.Get());
  network->Initialize(MakeEngineLstmConfig());
  Buffer(*network, 179);  // 160 sequences of 20 steps
  network->StartTraining();
  ASSERT_TRUE(network->IsTraining());
  // The thread registers and lowers itself in one step.
  ASSERT_TRUE(Eventually([&] { return network->TrainingThreadIdForTest() != 0; }));
  // The registered id is passed to sched_getscheduler, which on Linux accepts a thread id and
  // reads that thread's policy.
  EXPECT_EQ(::sched_getscheduler(network->TrainingThreadIdForTest()), SCHED_IDLE);
  const auto before = std::chrono::steady_clock::now();
  // Destroying the network during a run must stop and join the thread within 2 s. The thread's
  // policy is back to SCHED_OTHER when its body returns.
  network.reset();  // mid-run
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(launcher.finished, 1) << "the run's thread was joined";
  EXPECT_EQ(launcher.policy_after_run, SCHED_OTHER) << "the stop lifted it back";
}

TEST_F(LstmNetworkTest, StopReturnsPromptlyEvenWhenEveryCoreIsBusy) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.Initialize(MakeEngineLstmConfig());
  Buffer(network, 179);
  network.StartTraining();
  std::this_thread::sleep_for(50ms);  // let the run get into its batches
  // How long the stop takes by the clock depends on what else the machine
  // runs; the work the run does once asked to stop does not. Left to its
  // end the run works for seconds (about 11 s of processor time in a
  // sanitized build); ended at its next check, for one sequence's worth
  // (about 10 ms). By the clock, the engine waits 10 s for it.
  auto before = std::chrono::steady_clock::now();
  // std::clock counts processor time of the whole process, including the training thread. It
  // therefore measures the work done after the stop request rather than time spent waiting.
  const std::clock_t processor_before = std::clock();
  network.StopTraining();
  EXPECT_LT(std::clock() - processor_before, CLOCKS_PER_SEC);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  std::atomic<bool> spin{true};
  std::vector<std::thread> busy;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One spinner per core keeps every core busy at normal priority, where a SCHED_IDLE thread would
  // get little time. The 5 s bound holds only if the stop lets the run reach its next check.
  for (unsigned i = 0; i < cores; ++i) {
    busy.emplace_back([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  network.StartTraining();
  std::this_thread::sleep_for(50ms);
  before = std::chrono::steady_clock::now();
  network.StopTraining();
  const auto took = std::chrono::steady_clock::now() - before;
  spin = false;
  for (auto& t : busy) t.join();
  // The spinners share the cores with whatever else the machine runs; on a
  // shared build machine the lifted thread still waits for its turn, so the
  // bound leaves room beyond the 2 s of a quiet one.
  EXPECT_LT(took, 5s);
  // Both runs were stopped, and a stopped run counts no batches.
  EXPECT_EQ(network.GetBatchesProcessed(), 0);
}

TEST_F(LstmNetworkTest, ScoringIsNotHeldUpByABatchInProgressAndSavesTheTrainedWeights) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.KeepNormalPriorityForTest();
  network.Initialize(testing::TinyLstmConfig());
  TempDir dir;
  const std::string path = (dir / "lstm_model.dat").string();
  ASSERT_TRUE(network.SaveModel(path));
  const std::string untrained = ReadFile(path);

  BatchGate gate;
  network.SetTrainingBatchHookForTest(gate.Hook());
  Buffer(network, 200);
  network.StartTraining();
  ASSERT_TRUE(gate.WaitForBatch());
  const auto before = std::chrono::steady_clock::now();
  // Scoring uses a model separate from the one held at the gate, so 50 scores finish while the
  // batch waits. Only those 50 count as processed.
  for (int i = 0; i < 50; ++i) network.GetAnomalyScore(Sample(i));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(network.GetProcessedSamples(), 50);
  EXPECT_FALSE(network.SaveModel(path)) << "no save during a run";
  EXPECT_FALSE(network.LoadModel(path)) << "no load during a run";
  EXPECT_FALSE(network.HasTrainedModel());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return !network.IsTraining(); }));

  ASSERT_TRUE(network.SaveModel(path));
  const std::string trained = ReadFile(path);
  EXPECT_NE(trained, untrained);
  // Read parses the saved bytes against the tiny config. The weights in the file match the
  // training model, so the save after a run wrote the trained weights.
  const LSTMModelFileRead read = LSTMModelFile::Read(trained, testing::TinyLstmConfig());
  ASSERT_TRUE(read.image.has_value()) << read.reason;
  const LSTMModelImage expected = network.TrainingModelForTest()->ToImage();
  EXPECT_EQ(read.image->encoder_dense, expected.encoder_dense);
  ASSERT_EQ(read.image->decoder_cells.size(), expected.decoder_cells.size());
  for (std::size_t k = 0; k < expected.decoder_cells.size(); ++k) {
    EXPECT_EQ(read.image->decoder_cells[k].W_input, expected.decoder_cells[k].W_input) << k;
  }
  // 200 buffered samples make 200 − 3 = 197 sequences of 4 steps.
  EXPECT_EQ(read.image->samples_trained, 197) << "every buffered sequence counts";
}

TEST_F(LstmNetworkTest, LoadingTakesAGoodFileAndRefusesAnotherWithOneWarning) {
  TempDir dir;
  const std::string good = (dir / "good.dat").string();
  {
    LSTMNetwork source(clock, SequentialSeedSource(7), launcher.Get());
    source.Initialize(testing::TinyLstmConfig());
    source.ScoringModelForTest()->set_anomaly_threshold(0.375);
    ASSERT_TRUE(source.SaveModel(good));
  }
  LSTMConfig other_config = testing::TinyLstmConfig();
  // A config that differs only in batch size produces a file the tiny-config network refuses.
  other_config.batch_size = 16;
  const std::string other = (dir / "other.dat").string();
  {
    LSTMNetwork source(clock, SequentialSeedSource(7), launcher.Get());
    source.Initialize(other_config);
    ASSERT_TRUE(source.SaveModel(other));
  }
  const std::string other_bytes = ReadFile(other);

  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.Initialize(testing::TinyLstmConfig());
  const LSTMModelImage before = network.ScoringModelForTest()->ToImage();
  CaptureLogSink sink;
  Logger::Instance().AttachSink(&sink);
  // The sink captures both loads. The missing file logs no warning, while the refused one logs
  // exactly one, with the path in parentheses.
  const bool missing = network.LoadModel((dir / "missing.dat").string());
  const bool refused = network.LoadModel(other);
  Logger::Instance().DetachSink(&sink);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(network.HasTrainedModel());
  EXPECT_EQ(ReadFile(other), other_bytes);
  // The refused load left the scoring weights as they were.
  EXPECT_EQ(network.ScoringModelForTest()->ToImage().encoder_dense, before.encoder_dense);
  std::vector<std::string> warnings;
  for (const auto& entry : sink.Entries()) {
    if (entry.level >= LogLevel::WARN) warnings.push_back(entry.text);
  }
  ASSERT_EQ(warnings.size(), 1u) << "a missing file is not worth a warning";
  EXPECT_EQ(warnings[0].rfind("[LSTM] Model file refused: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(" (" + other + ")"), std::string::npos) << warnings[0];

  ASSERT_TRUE(network.LoadModel(good));
  EXPECT_TRUE(network.HasTrainedModel());
  EXPECT_EQ(network.ScoringModelForTest()->anomaly_threshold(), 0.375);
  const std::string again = (dir / "again.dat").string();
  ASSERT_TRUE(network.SaveModel(again));
  // Loading the good file and saving it again reproduces it exactly.
  EXPECT_EQ(ReadFile(again), ReadFile(good));
}

TEST_F(LstmNetworkTest, AFailedSaveKeepsTheOldFile) {
  LSTMNetwork network(clock, SequentialSeedSource(1), launcher.Get());
  network.Initialize(MakeEngineLstmConfig());
  TempDir dir;
  const auto file = dir / "lstm_model.dat";
  ASSERT_TRUE(network.SaveModel(file.string()));
  const std::string before = ReadFile(file);
  ASSERT_EQ(before.size(), 763876u);
  network.ScoringModelForTest()->set_anomaly_threshold(0.5);

  enum : int { kRefused = 0, kReportedSuccess = 1, kNoWarning = 2 };
  // The save runs in a child process whose file size limit of 100000 bytes is below the
  // 763876-byte file, so the write fails part way. The exit code reports whether the save returned
  // false and logged the expected warning.
  const auto child = kestrune::testing::RunWithFileSizeLimit(100000, [&] {
    CaptureLogSink sink;
    Logger::Instance().AttachSink(&sink);
    const bool saved = network.SaveModel(file.string());
    Logger::Instance().DetachSink(&sink);
    bool warned = false;
    for (const auto& entry : sink.Entries()) {
      warned |= entry.level == LogLevel::WARN &&
                entry.text.rfind("[LSTM] Model file not saved: ", 0) == 0;
    }
    return saved ? kReportedSuccess : (warned ? kRefused : kNoWarning);
  });
  // The child must end by returning a code, not by a signal.
  ASSERT_EQ(child.signal, 0) << "child ended by signal " << child.signal;
  EXPECT_EQ(child.exit_code, kRefused);
  // The old file survives byte for byte, and nothing temporary remains next to it.
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_TRUE(kestrune::testing::TemporaryFilesBeside(file).empty());

  // A folder standing at the target name.
  std::filesystem::create_directory(dir / "taken.dat");
  EXPECT_FALSE(network.SaveModel((dir / "taken.dat").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.dat"));
}

TEST_F(LstmNetworkTest, SeededDetectorsAreIdentical) {
  LSTMNetwork a(clock, SequentialSeedSource(5), launcher.Get());
  LSTMNetwork b(clock, SequentialSeedSource(5), launcher.Get());
  LSTMNetwork c(clock, {}, launcher.Get());
  LSTMNetwork d(clock, {}, launcher.Get());
  for (LSTMNetwork* n : {&a, &b, &c, &d}) n->Initialize(testing::TinyLstmConfig());
  const auto cells = [](LSTMNetwork& n) {
    return n.ScoringModelForTest()->ToImage().encoder_cells.front().W_input;
  };
  EXPECT_EQ(cells(a), cells(b));
  EXPECT_NE(cells(c), cells(d)) << "the default seeds come from the random device";
  // The same seeds also give the same score for the same sample.
  EXPECT_EQ(a.GetAnomalyScore(Sample(4)), b.GetAnomalyScore(Sample(4)));
}

}  // namespace
}  // namespace Kestrune::CHE
