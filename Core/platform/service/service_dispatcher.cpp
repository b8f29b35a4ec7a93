/*
 * Runs one service process: Run blocks SIGTERM and SIGINT, reads them from a signalfd and runs the
 * service's main function on its own thread, while the main thread polls the signalfd and an
 * eventfd. RegisterHandler stores the control handler and SetStatus writes the status record and
 * updates accepts_stop_ and stopped_, both waking the loop through the eventfd. The loop hands
 * held stop signals to the handler only when it may, and ends once the main function has set
 * main_returned_.
 */
#include "Core/platform/service/service_dispatcher.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "Core/platform/base/host_thread.h"
#include "Core/platform/service/service_records.h"

namespace kestrune::platform {
namespace {

// Only the owning user can read or write the status record.
constexpr unsigned kStatusRecordMode = 0600;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

ServiceDispatcher::ServiceDispatcher(std::string service_name,
                                     std::filesystem::path status_path, int pid,
                                     std::uint64_t start_time, std::string boot_id)
    : service_name_(std::move(service_name)),
      status_path_(std::move(status_path)),
      pid_(pid),
      start_time_(start_time),
      boot_id_(std::move(boot_id)) {}

bool ServiceDispatcher::BlockStopSignals(sigset_t& previous) {
  const sigset_t stop_signals = StopSignals();
  return ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous) == 0;
}

std::uint32_t ServiceDispatcher::Run(const ServiceControlLayer::ServiceMainFunction& service_main) {
  const sigset_t stop_signals = StopSignals();
  // Blocking before the thread starts means the service thread inherits the mask, so a stop signal
  // is never taken by a thread where its default action would end the process.
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return kErrorServiceNoThread;
  // Non-blocking, so DrainSignals can read until the descriptor is empty without stalling the
  // loop.
  signal_fd_.reset(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signal_fd_ || !wake_fd_) return kErrorServiceNoThread;

  // The main function gets argv = { service name }, as the dispatcher of
  // the original platform passes it.
  std::vector<char> name(service_name_.begin(), service_name_.end());
  name.push_back('\0');
  char* argv[] = {name.data(), nullptr};
  // name and argv live in Run's frame until the join, so the thread's by-reference capture stays
  // valid.
  std::thread service_thread;
  try {
    service_thread = StartHostThread([&] {
      service_main(1, argv);
      {
        std::lock_guard lock(mutex_);
        // Set under the mutex before Wake, so the pass that the wake triggers sees it and breaks.
        main_returned_ = true;
      }
      Wake();
    });
  } catch (const std::system_error&) {
    return kErrorServiceNoThread;
  }

  unsigned held = 0;  // stop signals not yet handed to the handler
  while (true) {
    pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    // An interrupted poll falls through and the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      // Nothing sensible to do but wait for the service thread to finish.
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter, so several Wake calls collapse into one pass.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) held += DrainSignals();

    ServiceControlLayer::ControlHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (main_returned_) break;
      // After a STOPPED report, signals are dropped rather than held.
      if (stopped_) held = 0;
      // Held signals survive passes that may not deliver them: two SIGTERMs before STOP is
      // accepted leave held at 2 until SetStatus reports the STOP right and wakes the loop.
      if (held == 0 || !accepts_stop_ || !handler_) continue;
      handler = handler_;
    }
    // The handler runs without mutex_ because it may call SetStatus, which takes mutex_.
    for (; held > 0; --held) handler(kServiceControlStop);
  }
  service_thread.join();
  return kErrorSuccess;
}

unsigned ServiceDispatcher::DrainSignals() {
  unsigned count = 0;
  signalfd_siginfo info[8];
  while (true) {
    const ssize_t n = ::read(signal_fd_.get(), info, sizeof info);
    if (n <= 0) break;
    // Each read returns whole signalfd_siginfo structs of 128 bytes, one per signal: 256 bytes
    // counts 2.
    count += static_cast<unsigned>(static_cast<std::size_t>(n) / sizeof info[0]);
  }
  return count;
}

void ServiceDispatcher::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

std::uint32_t ServiceDispatcher::RegisterHandler(std::string_view service_name,
                                                 ServiceControlLayer::ControlHandler handler,
                                                 StatusHandle& handle) {
  // A handler for another service name, or an empty one, is refused.
  if (service_name != service_name_ || !handler) return kErrorServiceNotInExe;
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // A non-empty name makes the handle valid for SetStatus.
  handle.service_name = service_name_;
  return kErrorSuccess;
}

std::uint32_t ServiceDispatcher::SetStatus(const StatusHandle& handle, const ServiceStatus& status) {
  if (handle.service_name != service_name_) return kErrorInvalidHandle;
  {
    std::lock_guard write_lock(write_mutex_);
    // Each report carries this process's identity and an empty token.
    const ServiceStatusRecord record{status, pid_, start_time_, "", boot_id_};
    // The record is written before the flags change, so a failed write leaves accepts_stop_ and
    // stopped_ as they were.
    if (ReplaceFileAtomically(status_path_, SerializeStatusRecord(record), kStatusRecordMode) != 0) {
      return kErrorAccessDenied;
    }
    std::lock_guard lock(mutex_);
    accepts_stop_ = (status.controls_accepted & kServiceAcceptStop) != 0;
    stopped_ = status.current_state == kServiceStopped;
  }
  // Waking lets the loop deliver signals held until STOP was accepted; before Run creates the
  // eventfd there is nothing to wake.
  if (wake_fd_) Wake();
  return kErrorSuccess;
}

}  // namespace kestrune::platform
