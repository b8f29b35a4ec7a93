/*
 * Maps SIGHUP and SIGQUIT onto Windows console control events and hands them to one handler, which
 * is stored in an atomic so the signal handler can read it. When the handler declines, or none is
 * set, the signal's default action is restored and the signal raised again. SignalSafePidfdSet
 * keeps pidfds in a fixed array of atomics, which Add and Remove claim and free with
 * compare-exchange, so that KillAll can walk it inside a signal handler.
 */
#include "Core/platform/process/console_control.h"

#include <signal.h>

#include <cerrno>

#include "Core/platform/process/child_process.h"

namespace kestrune::platform {
namespace {

std::atomic<ConsoleControlHandler> g_handler{nullptr};

void OnConsoleSignal(int signal_number) {
  const int saved_errno = errno;
  const ConsoleControlHandler handler = g_handler.load();
  // Only SIGHUP maps to the close event; every other routed signal (SIGQUIT) maps to the break
  // event.
  const std::uint32_t event = signal_number == SIGHUP ? kCtrlCloseEvent : kCtrlBreakEvent;
  const bool handled = handler != nullptr && handler(event);
  if (!handled) {
    // The default action: the signal stays blocked until this handler
    // returns, then ends the process.
    struct sigaction fallback {};
    // The signal stays blocked while this handler runs, so the raise below takes effect only after
    // the handler returns.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    ::raise(signal_number);
  }
  errno = saved_errno;
}

}  // namespace

bool InstallConsoleControlSignals(ConsoleControlHandler handler) {
  // The handler is stored before sigaction is called, so a signal that arrives just after
  // installation already sees it.
  g_handler.store(handler);
  struct sigaction action {};
  action.sa_handler = &OnConsoleSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts slow system calls that the signal interrupts, instead of failing them with
  // EINTR.
  action.sa_flags = SA_RESTART;
  bool ok = ::sigaction(SIGHUP, &action, nullptr) == 0;
  // The second sigaction is tried even if the first one failed, because `ok` is evaluated last.
  ok = ::sigaction(SIGQUIT, &action, nullptr) == 0 && ok;
  return ok;
}

bool SignalSafePidfdSet::Add(int pidfd) noexcept {
  for (auto& slot : slots_) {
    int expected = 0;
    // The compare-exchange claims only a free (zero) slot. The stored value is pidfd + 1, so
    // descriptor 0 is kept as 1 and cannot be mistaken for a free slot. Adding the same pidfd
    // twice uses two slots.
    if (slot.compare_exchange_strong(expected, pidfd + 1)) return true;
  }
  return false;
}

void SignalSafePidfdSet::Remove(int pidfd) noexcept {
  for (auto& slot : slots_) {
    int expected = pidfd + 1;
    // Each call clears only the first slot that holds this pidfd.
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void SignalSafePidfdSet::KillAll() const noexcept {
  for (const auto& slot : slots_) {
    const int stored = slot.load();
    // One is subtracted to get back the descriptor that Add stored.
    if (stored != 0) KillThroughPidfd(stored - 1);
  }
}

}  // namespace kestrune::platform
