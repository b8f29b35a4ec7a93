#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/service/service_control_layer.h"

namespace kestrune::testing {

// A service manager held in memory: errors are chosen per operation, the
// service's state is set by the test, and every status report is kept in
// order together with notes the test adds (for ordering checks).
//
// Threading: every member is safe from any thread; mutex_ guards all state.
class FakeServiceControlLayer final : public platform::ServiceControlLayer {
 public:
  struct Entry {
    std::optional<platform::ServiceStatus> report;  // a status report, or
    std::string note;                               // a note of the test
  };

  // Errors the operations give (0: success).
  std::uint32_t open_manager_error = 0;
  std::uint32_t create_error = 0;
  std::uint32_t open_service_error = 0;
  std::uint32_t query_error = 0;
  std::uint32_t dispatcher_error = platform::kErrorFailedServiceControllerConnect;
  std::uint32_t register_error = 0;
  std::uint32_t terminate_error = 0;
  // A query counts down; at zero the state becomes RUNNING (-1: never).
  int queries_until_running = -1;
  // Each StartService sets queries_until_running to this (-1: leaves it).
  int queries_after_start = -1;
  // A query that finds the service RUNNING counts down; at zero the state
  // becomes STOPPED, as when its process ends (-1: never).
  int running_queries_until_stopped = -1;
  // ControlService stops the service at once, instead of answering that
  // it is not running. A START_PENDING service refuses every control
  // (1061), as one still starting does.
  bool control_stops = false;
  // Each StartService leaves the service START_PENDING (a process that
  // has not reported yet) instead of as it was, until a query makes it
  // RUNNING.
  bool pending_after_start = false;
  // Called by each StartService, after the fields above took effect, with
  // the fake's lock held: it may change the public fields, and must not
  // call the fake.
  std::function<void()> on_start;
  // The process id every status reports (0: none).
  std::uint32_t process_id = 0;

  void SetState(std::uint32_t state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  void Note(std::string text) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::nullopt, std::move(text)});
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<platform::ServiceStatus> Reports() const {
    std::lock_guard lock(mutex_);
    std::vector<platform::ServiceStatus> reports;
    for (const auto& entry : entries_) {
      if (entry.report) reports.push_back(*entry.report);
    }
    return reports;
  }
  int StartRequests() const {
    std::lock_guard lock(mutex_);
    return start_requests_;
  }
  int Queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  int ControlRequests() const {
    std::lock_guard lock(mutex_);
    return control_requests_;
  }
  std::uint32_t State() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The process ids TerminateServiceProcess ended, in order.
  std::vector<std::uint32_t> Terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
  }
  std::optional<platform::ServiceConfig> Created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  ControlHandler Handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }

  std::uint32_t OpenSCManager(std::uint32_t access, platform::ManagerHandle& manager) override {
    if (open_manager_error != 0) return open_manager_error;
    manager = platform::ManagerHandle(access);
    return 0;
  }
  std::uint32_t CreateService(const platform::ManagerHandle&, const platform::ServiceConfig& config,
                              std::uint32_t access, platform::ServiceHandle& service) override {
    if (create_error != 0) return create_error;
    std::lock_guard lock(mutex_);
    created_ = config;
    service = platform::ServiceHandle(config.name, access);
    return 0;
  }
  std::uint32_t OpenService(const platform::ManagerHandle&, std::string_view name,
                            std::uint32_t access, platform::ServiceHandle& service) override {
    if (open_service_error != 0) return open_service_error;
    service = platform::ServiceHandle(std::string(name), access);
    return 0;
  }
  std::uint32_t ChangeServiceDescription(const platform::ServiceHandle&,
                                         std::string_view description) override {
    std::lock_guard lock(mutex_);
    if (created_) created_->description = std::string(description);
    return 0;
  }
  std::uint32_t QueryServiceStatusEx(const platform::ServiceHandle&,
                                     platform::ServiceStatusProcess& status) override {
    if (query_error != 0) return query_error;
    std::lock_guard lock(mutex_);
    ++queries_;
    if (queries_until_running >= 0 && queries_until_running-- == 0) {
      state_ = platform::kServiceRunning;
    }
    if (state_ == platform::kServiceRunning && running_queries_until_stopped >= 0 &&
        running_queries_until_stopped-- == 0) {
      state_ = platform::kServiceStopped;
    }
    status = {};
    status.status.current_state = state_;
    status.process_id = process_id;
    return 0;
  }
  std::uint32_t StartService(const platform::ServiceHandle&) override {
    std::lock_guard lock(mutex_);
    ++start_requests_;
    if (queries_after_start >= 0) queries_until_running = queries_after_start;
    if (pending_after_start) state_ = platform::kServiceStartPending;
    if (on_start) on_start();
    return 0;
  }
  std::uint32_t ControlService(const platform::ServiceHandle&, std::uint32_t,
                               platform::ServiceStatus&) override {
    std::lock_guard lock(mutex_);
    ++control_requests_;
    if (state_ == platform::kServiceStartPending) return platform::kErrorServiceCannotAcceptCtrl;
    if (!control_stops) return platform::kErrorServiceNotActive;
    state_ = platform::kServiceStopped;
    return 0;
  }
  // Success ends the service: its state becomes STOPPED.
  std::uint32_t TerminateServiceProcess(const platform::ServiceHandle&,
                                        std::uint32_t process_id) override {
    if (terminate_error != 0) return terminate_error;
    std::lock_guard lock(mutex_);
    terminated_.push_back(process_id);
    state_ = platform::kServiceStopped;
    return 0;
  }
  std::uint32_t StartServiceCtrlDispatcher(std::string_view, ServiceMainFunction) override {
    return dispatcher_error;
  }
  std::uint32_t RegisterServiceCtrlHandler(std::string_view name, ControlHandler handler,
                                           platform::StatusHandle& handle) override {
    if (register_error != 0) return register_error;
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    handle.service_name = std::string(name);
    return 0;
  }
  std::uint32_t SetServiceStatus(const platform::StatusHandle&,
                                 const platform::ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({status, ""});
    return 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t state_ = platform::kServiceStopped;
  int start_requests_ = 0;
  int queries_ = 0;
  int control_requests_ = 0;
  std::vector<std::uint32_t> terminated_;
  std::optional<platform::ServiceConfig> created_;
  ControlHandler handler_;
  std::vector<Entry> entries_;
};

}  // namespace kestrune::testing
