#pragma once

#include <signal.h>

#include <cstdint>

namespace kestrune::platform {

// Windows exception codes the crash report uses for Linux faults.
inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kExceptionFltDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kExceptionFltInexactResult = 0xC000008F;
inline constexpr std::uint32_t kExceptionFltInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kExceptionFltOverflow = 0xC0000091;
inline constexpr std::uint32_t kExceptionFltUnderflow = 0xC0000093;
inline constexpr std::uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kExceptionIntOverflow = 0xC0000095;
inline constexpr std::uint32_t kExceptionStackOverflow = 0xC00000FD;

// What a fatal signal means in the terms of a Windows exception record.
struct FaultDescription {
  std::uint32_t exception_code = 0;
  // An access violation raised by the hardware carries the kind of access
  // and the address (the record's two parameters); one sent with kill has
  // neither.
  bool has_access_info = false;
  bool is_write = false;
  std::uintptr_t fault_address = 0;
  // Where the thread was: the instruction pointer of the signal context.
  std::uintptr_t exception_address = 0;
};

// Maps a SIGSEGV, SIGBUS, SIGILL or SIGFPE to its exception record:
//  - SIGSEGV/SIGBUS raised by a fault: 0xC0000005 with Write/Read (bit 1 of
//    the page-fault error code) and the address; a fault in the guard area
//    just below the thread's stack (PrepareThreadForCrashHandling recorded
//    it) is a stack overflow, 0xC00000FD;
//  - SIGSEGV/SIGBUS sent by a process: 0xC0000005 without access info;
//  - SIGFPE: by si_code, FPE_INTDIV being 0xC0000094;
//  - SIGILL: 0xC000001D.
// Async-signal-safe.
FaultDescription DescribeFault(int signal_number, const siginfo_t* info,
                               const void* ucontext) noexcept;

using FaultHandler = void (*)(int, siginfo_t*, void*);

// Installs `handler` for SIGSEGV, SIGBUS, SIGILL and SIGFPE with
// SA_SIGINFO | SA_ONSTACK. Returns false when one of them failed.
bool InstallFaultSignalHandler(FaultHandler handler) noexcept;

// Installs `handler` for one signal with SA_SIGINFO | SA_ONSTACK.
bool InstallSignalHandler(int signal_number, FaultHandler handler) noexcept;

// Restores the default action of `signal_number` and raises it on the
// calling thread, so the process ends by that signal once the handler
// returns (or at once when the signal is not blocked). Async-signal-safe.
void RaiseWithDefaultAction(int signal_number) noexcept;

}  // namespace kestrune::platform
