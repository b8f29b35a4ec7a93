#pragma once

#include <cstdint>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "Core/platform/service/service_control_layer.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// The dispatcher of one service process, once the launch was verified:
// it runs the service's main function on a thread of its own and turns the
// stop signals into STOP controls on the process's main thread.
//
//  - SIGTERM and SIGINT are blocked on the main thread before the service's
//    thread starts (so every later thread inherits the mask) and read from
//    a signalfd; the crash signals are never blocked.
//  - Each stop signal calls the registered handler with
//    SERVICE_CONTROL_STOP once the last reported status accepts STOP; a
//    signal that arrives earlier is held until then. After a STOPPED report
//    signals are read and dropped.
//  - Run returns when the service's main function has returned (an eventfd
//    wakes the main thread); the stop signals stay blocked, so a late one
//    cannot end the process while it exits.
//  - Status reports rewrite the status record (mode 0600) with this
//    process's pid, start time and boot id and an empty token.
//
// Threading: Run on the main thread; RegisterHandler and SetStatus from any
// thread. mutex_ guards handler_, accepts_stop_, stopped_ and
// main_returned_; write_mutex_ keeps status writes in call order.
class ServiceDispatcher {
 public:
  ServiceDispatcher(std::string service_name, std::filesystem::path status_path, int pid,
                    std::uint64_t start_time, std::string boot_id = {});
  ServiceDispatcher(const ServiceDispatcher&) = delete;
  ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

  // 0 once the main function has returned, or a Windows error code when the
  // dispatcher could not be set up (then the main function never ran).
  std::uint32_t Run(const ServiceControlLayer::ServiceMainFunction& service_main);

  // Blocks the stop signals on the calling thread, keeping the previous mask
  // in `previous`. Called before the process tells its controller that it
  // has connected: a stop signal sent from then on must be held, not end the
  // process by its default action. False when the mask could not be set.
  static bool BlockStopSignals(sigset_t& previous);

  std::uint32_t RegisterHandler(std::string_view service_name,
                                ServiceControlLayer::ControlHandler handler,
                                StatusHandle& handle);
  std::uint32_t SetStatus(const StatusHandle& handle, const ServiceStatus& status);

  const std::string& service_name() const { return service_name_; }

 private:
  void Wake();
  // Reads what the signalfd holds; returns the number of stop signals.
  unsigned DrainSignals();

  const std::string service_name_;
  const std::filesystem::path status_path_;
  const int pid_;
  const std::uint64_t start_time_;
  const std::string boot_id_;

  UniqueFd signal_fd_;
  UniqueFd wake_fd_;

  std::mutex mutex_;
  ServiceControlLayer::ControlHandler handler_;  // guarded by mutex_
  bool accepts_stop_ = false;                    // guarded by mutex_
  bool stopped_ = false;                         // guarded by mutex_
  bool main_returned_ = false;                   // guarded by mutex_

  std::mutex write_mutex_;
};

}  // namespace kestrune::platform
