/*
 * Shared helpers for the CHE tests. FreshEngine fixes an engine to a fake clock at a set wall
 * time, and its ProposalJournal, as the decision manager's observer, keeps the latest 1000
 * proposed events and a running count. StreamDriver feeds batches of samples through the test
 * peer, advancing the clock per batch, and CheLogCapture keeps che_engine log lines. FakeSavePort
 * runs queued operations on one worker thread once auto-run or RunAll lets it, and ScriptedRunner
 * answers operations with scripted results and an optional delay, recording each call.
 */
#include "tests/Core/che/che_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Core/che/cloud_exchange_counters.h"

namespace Kestrune::CHE {

// The counters are shared by all engines, so tests zero every field before relying on them.
void CHEEngineTestPeer::ResetCloudCounters() {
  CloudExchangeCounters& c = GetCloudExchangeCounters();
  c.advice_success = 0;
  c.advice_failure = 0;
  c.advice_cache_hits = 0;
  c.advice_total_ms = 0;
  c.last_success_ms = 0;
  c.last_failure_ms = 0;
  c.conn_last_ok_ms = 0;
  c.conn_last_err_ms = 0;
  c.rollup_flushes = 0;
  c.rollup_states_total = 0;
  c.rollup_samples_total = 0;
}

}  // namespace Kestrune::CHE

namespace Kestrune::CHE::testing {

namespace {

// Steady time in nanoseconds, used only to time ScriptedRunner calls.
std::int64_t RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FreshEngine::FreshEngine(CHEEngine::Services services) {
  // The wall time is set before the engine is built, so the engine sees kAnalysisWallSeconds from
  // construction on.
  clock.SetWall(kestrune::platform::Clock::WallTime(std::chrono::seconds(kAnalysisWallSeconds)));
  services.clock = &clock;
  engine = std::make_unique<CHEEngine>(std::move(services));
  // Built after the engine because it registers itself on the engine's decision manager.
  journal = std::make_unique<ProposalJournal>(*engine);
}

void FreshEngine::PassHold() { clock.Advance(std::chrono::seconds(91)); }

std::vector<ProposedEvent> FreshEngine::Proposals() { return journal->Events(); }

// The observer captures this, and the destructor clears it through engine_, so the engine must
// still be alive when the journal is destroyed.
ProposalJournal::ProposalJournal(CHEEngine& engine) : engine_(engine) {
  CheDecisionManagerTestPeer::SetObserver(CHEEngineTestPeer::DecisionManager(engine_),
                                          [this](const ProposedEvent& e) { Receive(e); });
}

ProposalJournal::~ProposalJournal() {
  CheDecisionManagerTestPeer::SetObserver(CHEEngineTestPeer::DecisionManager(engine_), nullptr);
}

void ProposalJournal::Receive(const ProposedEvent& event) {
  std::lock_guard lock(mutex_);
  // A throw armed by ThrowOnNext fires once; that event is neither stored nor counted, and the
  // lock_guard releases the lock as the exception leaves.
  if (throw_next_) {
    const std::string message = std::move(*throw_next_);
    throw_next_.reset();
    throw std::runtime_error(message);
  }
  events_.push_back(event);
  // Only the newest 1000 events are kept while count_ keeps the total, so after 1200 events
  // Events() holds 1000 and Count() returns 1200.
  if (events_.size() > 1000) events_.pop_front();
  ++count_;
}

std::vector<ProposedEvent> ProposalJournal::Events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

std::int64_t ProposalJournal::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void ProposalJournal::ThrowOnNext(const std::string& message) {
  std::lock_guard lock(mutex_);
  throw_next_ = message;
}

void ExecOn(Database::testing::DatabaseStack& stack, const std::string& sql) {
  Database::testing::ManagerConnection connection(stack.db);
  // An empty string from Exec means success; otherwise the failure message is shown with the SQL.
  ASSERT_EQ(connection.Exec(sql), "") << sql;
}

Database::testing::Rows QueryDrained(Database::testing::DatabaseStack& stack,
                                     const std::string& sql) {
  // Drained first, so queued writes are visible; EXPECT lets the query still run if the drain
  // fails.
  EXPECT_TRUE(stack.Drain());
  Database::testing::ManagerConnection connection(stack.db);
  return connection.Query(sql);
}

// Needs the exact length and only the digits 0-9 and a-f, so uppercase hex is rejected.
bool IsLowerHex(const std::string& text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

CHEEngine::TelemetryBatch OneMetricBatch(double value) {
  CHEEngine::TelemetryBatch batch;
  batch.metrics.push_back({"CPU", "Overall", "utilization_percent", value});
  batch.timestamp = 1;
  return batch;
}

CHEEngine::TelemetryBatch Batch(const std::vector<std::string>& types) {
  CHEEngine::TelemetryBatch batch;
  // Each type becomes a metric with id "id", name "value" and value 1.0, all with timestamp 1.
  for (const std::string& type : types) batch.metrics.push_back({type, "id", "value", 1.0});
  batch.timestamp = 1;
  return batch;
}

// A single sample that both belongs to batch 1 and closes it.
CHEEngine::TelemetryData ClosingSample() {
  CHEEngine::TelemetryData data;
  data.component_type = "CPU";
  data.component_id = "Overall";
  data.metric_name = "utilization_percent";
  data.value = 50.0;
  data.batch_number = 1;
  data.last_in_batch = true;
  return data;
}

// Every sample repeats batch 1 and closes it, so each one ends a batch on its own.
void FeedSamples(CHEEngine& engine, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    CHEEngineTestPeer::ProcessSample(engine, ClosingSample());
  }
}

void StreamDriver::Batch(const std::vector<Metric>& metrics) {
  // The clock moves before the samples are sent, so each batch is seen at its own time when a step
  // is set.
  if (step_.count() > 0) clock_.Advance(step_);
  // Batch numbers start at 1 for the first call and rise by one per call.
  ++batch_number_;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const Metric& m = metrics[i];
    // Only the last sample of the batch is flagged; with three metrics, i = 2 gives 2 + 1 == 3.
    CHEEngine::TelemetryData data{m.component_type, m.component_id, m.metric_name, m.value,
                                  1,                batch_number_,  i + 1 == metrics.size()};
    CHEEngineTestPeer::ProcessSample(engine_, std::move(data));
  }
}

void StreamDriver::Repeat(const Metric& metric, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) Batch({metric});
}

// One metric per batch, cycling through the list, until the engine's sample total reaches total;
// metrics must be non-empty because the index wraps with % metrics.size().
void StreamDriver::RotateTo(const std::vector<Metric>& metrics, std::int64_t total) {
  std::size_t next = 0;
  while (CHEEngineTestPeer::TotalSamples(engine_) < total) {
    Batch({metrics[next]});
    next = (next + 1) % metrics.size();
  }
}

CheLogCapture::CheLogCapture() {
  // Lowering the che_engine level to TRACE lets every level reach the sink; the destructor
  // detaches the sink but leaves this level set.
  Logger::Instance().SetComponentLevel(LogCategory::che_engine, LogLevel::TRACE);
  Logger::Instance().AttachSink(&sink_);
}

CheLogCapture::~CheLogCapture() { Logger::Instance().DetachSink(&sink_); }

// Returns the level of the first che_engine entry with exactly this text, or nullopt if there is
// none.
std::optional<LogLevel> CheLogCapture::LevelOf(const std::string& text) const {
  for (const auto& entry : sink_.Entries()) {
    if (entry.category == LogCategory::che_engine && entry.text == text) return entry.level;
  }
  return std::nullopt;
}

std::vector<std::string> CheLogCapture::Lines() const {
  std::vector<std::string> lines;
  for (const auto& entry : sink_.Entries()) {
    if (entry.category == LogCategory::che_engine) lines.push_back(entry.text);
  }
  return lines;
}

// Counts exact matches only, whereas Contains matches substrings.
std::size_t CheLogCapture::Count(const std::string& text) const {
  const auto lines = Lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

bool CheLogCapture::Contains(const std::string& part) const {
  for (const auto& line : Lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// quit_ is set under the lock before waking the worker, so the worker sees it and returns;
// operations still queued are dropped without running.
FakeSavePort::~FakeSavePort() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// worker_id_ is stored under the lock so that IsWorkerThread and WorkerId read it consistently.
void FakeSavePort::EnsureWorker() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { Worker(); });
  std::lock_guard lock(mutex_);
  worker_id_ = worker_.get_id();
}

void FakeSavePort::Worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Wakes to quit, or to run when auto-run is on or a RunAll request is open and something is
    // queued.
    cv_.wait(lock, [this] {
      return quit_ || ((auto_run_ || run_requests_ > 0) && !operations_.empty());
    });
    if (quit_) return;
    auto operation = std::move(operations_.front());
    operations_.pop_front();
    busy_ = true;
    // The operation runs without the lock, so it can call Queue or other members without
    // deadlocking.
    lock.unlock();
    operation();
    lock.lock();
    busy_ = false;
    // One RunAll request lasts until the queue is empty, so operations queued during the run also
    // run.
    if (operations_.empty() && run_requests_ > 0) run_requests_ = 0;
    cv_.notify_all();
  }
}

void FakeSavePort::Queue(std::function<void()> operation, const std::string& requester) {
  EnsureWorker();
  {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
    // requesters_ is never trimmed, so Requesters lists everyone who ever queued an operation.
    requesters_.push_back(requester);
  }
  cv_.notify_all();
}

bool FakeSavePort::IsRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeSavePort::WaitForEmpty(std::int32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  drain_waits_.push_back(timeout_ms);
  // With auto-run off, nothing drains the queue, so the answer is given at once without waiting;
  // the timeout is still recorded.
  if (!auto_run_) return operations_.empty() && !busy_;
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return operations_.empty() && !busy_; });
}

bool FakeSavePort::IsWorkerThread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == worker_id_;
}

void FakeSavePort::SetRunning(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

void FakeSavePort::RunAll() {
  EnsureWorker();
  std::unique_lock lock(mutex_);
  // With nothing queued it returns at once; otherwise it blocks until the queue is empty and no
  // operation is running.
  if (operations_.empty()) return;
  run_requests_ = 1;
  cv_.notify_all();
  cv_.wait(lock, [this] { return operations_.empty() && !busy_; });
}

void FakeSavePort::SetAutoRun(bool enabled) {
  EnsureWorker();
  {
    std::lock_guard lock(mutex_);
    auto_run_ = enabled;
  }
  cv_.notify_all();
}

std::vector<std::string> FakeSavePort::Requesters() const {
  std::lock_guard lock(mutex_);
  return requesters_;
}

std::size_t FakeSavePort::Queued() const {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

std::vector<std::int32_t> FakeSavePort::DrainWaits() const {
  std::lock_guard lock(mutex_);
  return drain_waits_;
}

std::thread::id FakeSavePort::WorkerId() const {
  std::lock_guard lock(mutex_);
  return worker_id_;
}

AISaveManager::OperationRunner ScriptedRunner::Runner() {
  // The lambda captures this, so the ScriptedRunner must outlive every copy of the returned
  // runner.
  return [this](std::string_view operation) {
    Call call{std::string(operation), std::this_thread::get_id(), RealNowNs(), 0};
    bool ok = true;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, result] : results_) {
        // The last SetResult entry for a name wins, and unscripted operations succeed.
        if (name == operation) ok = result;
      }
      delay = delay_;
    }
    // The delay was read under the lock but is slept outside it, so other calls are not blocked
    // meanwhile.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    call.end_ns = RealNowNs();
    // Calls are recorded when they finish, so Calls() is ordered by end time, not start time.
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return ok;
  };
}

void ScriptedRunner::SetResult(const std::string& operation, bool ok) {
  std::lock_guard lock(mutex_);
  results_.emplace_back(operation, ok);
}

void ScriptedRunner::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<ScriptedRunner::Call> ScriptedRunner::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedRunner::Operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

}  // namespace Kestrune::CHE::testing
