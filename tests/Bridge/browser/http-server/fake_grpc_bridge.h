/*
 * Declares the fake as overrides of each GrpcBridge member. The Set...Retriever overrides only log
 * their own name. Each getter turns its arguments into text and passes them, with its own name, to
 * the private Answer. That name is the key for the per-operation answer, throw and hook maps. A
 * test fills those maps, or blocks the bridge, before sending the request that reaches the getter.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/grpc_bridge.h"

namespace kestrune::testing {

// A GrpcBridge for the route tests: every getter records its call (name
// and arguments, as "GetCpuProcesses(25)"), then answers its canned text
// ("{\"from\":\"<name>\"}" unless set), throws, or waits until released.
// Setters are recorded and otherwise ignored.
//
// Threading: every member may be called from any thread; mutex_ guards all
// state.
class FakeGrpcBridge final : public kestrune::service::GrpcBridge {
 public:
  // The text replaces the default answer until it is set again. An empty text is kept as empty.
  void SetAnswer(const std::string& operation, std::string text);
  // The getter throws std::runtime_error(message), until ClearThrow.
  void SetThrow(const std::string& operation, std::string message);
  // Removes both the runtime_error throw and the int throw for the operation.
  void ClearThrow(const std::string& operation);
  // The getter throws an int (not a standard exception).
  void SetThrowNonStandard(const std::string& operation);
  // A hook run inside the getter before it answers.
  void SetHook(const std::string& operation, std::function<void()> hook);

  // While blocked, every getter waits until Release.
  void Block();
  // Wakes every waiting getter, which then answers as configured at that moment.
  void Release();
  // The number of getters currently parked by Block. It lets a test see that its requests reached
  // the bridge before it releases them.
  int Waiting() const;

  // A copy of every recorded call in arrival order, setter records included.
  std::vector<std::string> Calls() const;
  // The number of recorded calls that begin with prefix.
  int CallCount(const std::string& prefix) const;

  // The retriever is dropped, so a getter's answers come only from the fake's own maps.
  void SetSensorsRetriever(TextRetriever) override { Record("SetSensorsRetriever"); }
  void SetProcessesRetriever(TextRetriever) override { Record("SetProcessesRetriever"); }
  void SetCpuProcessesRetriever(LimitRetriever) override { Record("SetCpuProcessesRetriever"); }
  void SetMemoryProcessesRetriever(LimitRetriever) override {
    Record("SetMemoryProcessesRetriever");
  }
  void SetGpuProcessesRetriever(LimitRetriever) override { Record("SetGpuProcessesRetriever"); }
  void SetDiskProcessesRetriever(LimitRetriever) override { Record("SetDiskProcessesRetriever"); }
  void SetNetworkProcessesRetriever(LimitRetriever) override {
    Record("SetNetworkProcessesRetriever");
  }
  void SetTelemetryRetriever(TextRetriever) override { Record("SetTelemetryRetriever"); }
  void SetNetworkTelemetryRetriever(TextRetriever) override {
    Record("SetNetworkTelemetryRetriever");
  }
  void SetInventoryRetriever(TextRetriever) override { Record("SetInventoryRetriever"); }
  void SetDiskRefresher(TextRetriever) override { Record("SetDiskRefresher"); }
  void SetProcessVerifier(ProcessVerifier) override { Record("SetProcessVerifier"); }
  void SetSystemStatusRetriever(TextRetriever) override { Record("SetSystemStatusRetriever"); }
  void SetActiveViewSetter(ViewSetter) override { Record("SetActiveViewSetter"); }
  void SetHealthPredictionsRetriever(TextRetriever) override {
    Record("SetHealthPredictionsRetriever");
  }
  void SetCheStatusRetriever(TextRetriever) override { Record("SetCheStatusRetriever"); }
  void SetCheStatisticsRetriever(TextRetriever) override { Record("SetCheStatisticsRetriever"); }
  void SetCheLearningProgressRetriever(TextRetriever) override {
    Record("SetCheLearningProgressRetriever");
  }
  void SetCheV2EnsembleRetriever(TextRetriever) override { Record("SetCheV2EnsembleRetriever"); }
  void SetCheV2PipelineRetriever(TextRetriever) override { Record("SetCheV2PipelineRetriever"); }
  void SetCheV2ThresholdsRetriever(TextRetriever) override {
    Record("SetCheV2ThresholdsRetriever");
  }
  void SetCheV2FeedbackRetriever(TextRetriever) override { Record("SetCheV2FeedbackRetriever"); }

  std::string GetSensors() override { return Answer("GetSensors", ""); }
  std::string GetProcesses() override { return Answer("GetProcesses", ""); }
  // The limit is written in decimal inside the parentheses, as in GetCpuProcesses(25).
  std::string GetCpuProcesses(std::uint32_t limit) override {
    return Answer("GetCpuProcesses", std::to_string(limit));
  }
  std::string GetMemoryProcesses(std::uint32_t limit) override {
    return Answer("GetMemoryProcesses", std::to_string(limit));
  }
  std::string GetGpuProcesses(std::uint32_t limit) override {
    return Answer("GetGpuProcesses", std::to_string(limit));
  }
  std::string GetDiskProcesses(std::uint32_t limit) override {
    return Answer("GetDiskProcesses", std::to_string(limit));
  }
  std::string GetNetworkProcesses(std::uint32_t limit) override {
    return Answer("GetNetworkProcesses", std::to_string(limit));
  }
  std::string GetTelemetry() override { return Answer("GetTelemetry", ""); }
  std::string GetNetworkTelemetry() override { return Answer("GetNetworkTelemetry", ""); }
  std::string GetInventory() override { return Answer("GetInventory", ""); }
  std::string RefreshDisks() override { return Answer("RefreshDisks", ""); }
  // Although named like a setter, this one goes through Answer, so it can be blocked, made to
  // throw or given an answer. It records as SetActiveView(view).
  std::string SetActiveView(const std::string& view) override {
    return Answer("SetActiveView", view);
  }
  // Name and path are joined by a comma, as VerifyProcess(name,path).
  std::string VerifyProcess(const std::string& name, const std::string& path) override {
    return Answer("VerifyProcess", name + "," + path);
  }
  std::string GetSystemStatus() override { return Answer("GetSystemStatus", ""); }
  std::string GetHealthPredictions() override { return Answer("GetHealthPredictions", ""); }
  std::string GetCheStatus() override { return Answer("GetCheStatus", ""); }
  std::string GetCheStatistics() override { return Answer("GetCheStatistics", ""); }
  std::string GetCheLearningProgress() override { return Answer("GetCheLearningProgress", ""); }
  std::string GetCheV2Ensemble() override { return Answer("GetCheV2Ensemble", ""); }
  std::string GetCheV2Pipeline() override { return Answer("GetCheV2Pipeline", ""); }
  std::string GetCheV2Thresholds() override { return Answer("GetCheV2Thresholds", ""); }
  std::string GetCheV2Feedback() override { return Answer("GetCheV2Feedback", ""); }

 private:
  void Record(const std::string& call);
  std::string Answer(const std::string& operation, const std::string& arguments);

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  // Signalled by Release; getters wait on it while blocked_ is true.
  std::condition_variable released_;
  // Keyed by operation name. An operation with no entry answers {"from":"<name>"}.
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::string> throws_;
  // Only the presence of a key matters; the stored value is always true.
  std::map<std::string, bool> throws_non_standard_;
  std::map<std::string, std::function<void()>> hooks_;
  // Every call in arrival order, with each getter's arguments in parentheses.
  std::vector<std::string> calls_;
  bool blocked_ = false;
  // The number of getters currently inside the wait in Answer.
  int waiting_ = 0;
};

}  // namespace kestrune::testing
