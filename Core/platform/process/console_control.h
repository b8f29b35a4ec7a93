#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

// Windows console control event codes.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

// A console control handler. It runs inside a signal handler, so it may
// only make async-signal-safe calls: no lock, no allocation, no logging.
// Returning false lets the default action run (the process ends).
using ConsoleControlHandler = bool (*)(std::uint32_t event) noexcept;

// Routes the console events that have a signal form to `handler`: SIGHUP
// is CTRL_CLOSE_EVENT and SIGQUIT is CTRL_BREAK_EVENT. (SIGINT and SIGTERM
// are the service's stop control and are not routed here.) When the handler
// returns false the signal's default action is restored and the signal
// raised again, so the process ends as it would have without a handler.
// Returns false when sigaction failed.
bool InstallConsoleControlSignals(ConsoleControlHandler handler);

// A fixed set of pidfds that a signal handler can walk: each slot is a
// lock-free atomic holding the descriptor + 1 (0 marks a free slot), so a
// zero-initialised object is an empty set and needs no constructor to run.
//
// Threading: Add and Remove may be called from any thread (callers keep
// their own record under their mutex); KillAll is async-signal-safe.
class SignalSafePidfdSet {
 public:
  static constexpr std::size_t kCapacity = 32;

  // False when every slot is taken.
  bool Add(int pidfd) noexcept;
  void Remove(int pidfd) noexcept;
  // SIGKILL through every stored pidfd.
  void KillAll() const noexcept;

 private:
  static_assert(std::atomic<int>::is_always_lock_free);
  std::array<std::atomic<int>, kCapacity> slots_{};
};

}  // namespace kestrune::platform
