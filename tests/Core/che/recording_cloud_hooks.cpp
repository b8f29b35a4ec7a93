/*
 * Implements the recording hooks declared in the header. The setters store canned answers or error
 * texts. Each override takes mutex_, counts or records its call, and then returns the stored
 * answer or throws. The getters hand back copies of the records, taken under the same lock.
 */
#include "tests/Core/che/recording_cloud_hooks.h"

#include <stdexcept>
#include <utility>

namespace Kestrune::CHE::testing {

void RecordingCloudHooks::SetActivityLabel(std::string label, std::string error) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
  label_error_ = std::move(error);
}

void RecordingCloudHooks::SetCauseProcess(std::string process, std::string error) {
  std::lock_guard lock(mutex_);
  cause_ = std::move(process);
  cause_error_ = std::move(error);
}

void RecordingCloudHooks::SetSignatureJson(std::string json, std::string error) {
  std::lock_guard lock(mutex_);
  signature_json_ = std::move(json);
  signature_error_ = std::move(error);
}

void RecordingCloudHooks::SetKnownProcessesError(std::string error) {
  std::lock_guard lock(mutex_);
  known_error_ = std::move(error);
}

// Each getter returns a copy made under the lock, so a test can inspect it while other threads
// keep appending to the live vector.
std::vector<RecordingCloudHooks::AdviceReport> RecordingCloudHooks::AdviceReports() const {
  std::lock_guard lock(mutex_);
  return advice_;
}

std::vector<bool> RecordingCloudHooks::CloudResults() const {
  std::lock_guard lock(mutex_);
  return cloud_results_;
}

std::vector<bool> RecordingCloudHooks::ConnectivityReports() const {
  std::lock_guard lock(mutex_);
  return connectivity_;
}

std::vector<RecordingCloudHooks::RollupFlush> RecordingCloudHooks::RollupFlushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

std::vector<std::uint64_t> RecordingCloudHooks::SignatureExports() const {
  std::lock_guard lock(mutex_);
  return signature_limits_;
}

std::vector<RecordingCloudHooks::KnownProcesses> RecordingCloudHooks::KnownProcessCalls() const {
  std::lock_guard lock(mutex_);
  return known_;
}

// Queries are counted but not stored, so queries_ is added to the sizes of the five record
// vectors, and known_ is left out; for example two label queries and one cloud result give 3.
std::size_t RecordingCloudHooks::CallsOtherThanKnownProcesses() const {
  std::lock_guard lock(mutex_);
  return queries_ + advice_.size() + cloud_results_.size() + connectivity_.size() +
         flushes_.size() + signature_limits_.size();
}

std::string RecordingCloudHooks::GetCurrentActivityLabel() {
  std::lock_guard lock(mutex_);
  // The query is counted before the error check, so a query that throws still shows in
  // CallsOtherThanKnownProcesses.
  ++queries_;
  if (!label_error_.empty()) throw std::runtime_error(label_error_);
  return label_;
}

std::string RecordingCloudHooks::GetLikelyCauseProcess() {
  std::lock_guard lock(mutex_);
  ++queries_;
  if (!cause_error_.empty()) throw std::runtime_error(cause_error_);
  return cause_;
}

void RecordingCloudHooks::RecordAdviceResult(bool success, std::int32_t elapsed_ms,
                                             bool cache_hit, const std::string& text) {
  std::lock_guard lock(mutex_);
  advice_.push_back({success, elapsed_ms, cache_hit, text});
}

void RecordingCloudHooks::RecordCloudResult(bool success) {
  std::lock_guard lock(mutex_);
  cloud_results_.push_back(success);
}

void RecordingCloudHooks::RecordCloudConnectivity(bool reachable) {
  std::lock_guard lock(mutex_);
  connectivity_.push_back(reachable);
}

void RecordingCloudHooks::RecordRollupFlush(std::int32_t states, std::int32_t samples) {
  std::lock_guard lock(mutex_);
  flushes_.push_back({states, samples});
}

std::string RecordingCloudHooks::ExportBehavioralSignatureJson(std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  // The limit is recorded before the possible throw, so a failing export still appears in
  // SignatureExports.
  signature_limits_.push_back(limit);
  if (!signature_error_.empty()) throw std::runtime_error(signature_error_);
  return signature_json_;
}

void RecordingCloudHooks::SetKnownProcesses(
    std::int32_t ttl_s, const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) {
  std::lock_guard lock(mutex_);
  // The call and its lists are stored first, and the throw then unwinds the lock_guard, which
  // releases mutex_ on the way out.
  known_.push_back({ttl_s, lists});
  if (!known_error_.empty()) throw std::runtime_error(known_error_);
}

}  // namespace Kestrune::CHE::testing
