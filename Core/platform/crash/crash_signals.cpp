#include "Core/platform/crash/crash_signals.h"

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "Core/platform/base/host_thread.h"

namespace kestrune::platform {
namespace {

// Page-fault error code bit: the access was a write.
constexpr unsigned long long kPageFaultWriteBit = 0x2;

// A fault this close below the recorded stack counts as running off the
// stack even where the guard area is only a page: a large frame can skip
// past the guard page.
constexpr std::uintptr_t kMinimumGuardReach = 64 * 1024;

bool IsBelowStack(std::uintptr_t address) noexcept {
  const ThreadStackBounds bounds = CurrentThreadStackBounds();
  if (!bounds.known || address >= bounds.low) return false;
  const std::uintptr_t reach = bounds.guard > kMinimumGuardReach ? bounds.guard : kMinimumGuardReach;
  return bounds.low - address <= reach;
}

std::uint32_t FloatingPointCode(int code) noexcept {
  switch (code) {
    case FPE_INTDIV:
      return kExceptionIntDivideByZero;
    case FPE_INTOVF:
      return kExceptionIntOverflow;
    case FPE_FLTDIV:
      return kExceptionFltDivideByZero;
    case FPE_FLTOVF:
      return kExceptionFltOverflow;
    case FPE_FLTUND:
      return kExceptionFltUnderflow;
    case FPE_FLTRES:
      return kExceptionFltInexactResult;
    default:
      return kExceptionFltInvalidOperation;
  }
}

}  // namespace

FaultDescription DescribeFault(int signal_number, const siginfo_t* info,
                               const void* ucontext) noexcept {
  FaultDescription fault;
  const auto* context = static_cast<const ucontext_t*>(ucontext);
  if (context != nullptr) {
    fault.exception_address = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  }
  // si_code > 0 means the kernel raised the signal for a fault; kill,
  // tgkill and sigqueue give SI_USER, SI_TKILL or SI_QUEUE (all <= 0).
  const bool from_fault = info != nullptr && info->si_code > 0;
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS: {
      fault.exception_code = kExceptionAccessViolation;
      if (!from_fault) break;
      const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
      if (IsBelowStack(address)) {
        fault.exception_code = kExceptionStackOverflow;
        break;
      }
      fault.has_access_info = true;
      fault.fault_address = address;
      if (context != nullptr) {
        const auto error = static_cast<unsigned long long>(context->uc_mcontext.gregs[REG_ERR]);
        fault.is_write = (error & kPageFaultWriteBit) != 0;
      }
      break;
    }
    case SIGFPE:
      fault.exception_code =
          from_fault ? FloatingPointCode(info->si_code) : kExceptionFltInvalidOperation;
      break;
    case SIGILL:
      fault.exception_code = kExceptionIllegalInstruction;
      break;
    default:
      fault.exception_code = kExceptionAccessViolation;
      break;
  }
  return fault;
}

bool InstallSignalHandler(int signal_number, FaultHandler handler) noexcept {
  struct sigaction action{};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

bool InstallFaultSignalHandler(FaultHandler handler) noexcept {
  bool ok = true;
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    ok = InstallSignalHandler(signal_number, handler) && ok;
  }
  return ok;
}

void RaiseWithDefaultAction(int signal_number) noexcept {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  // tgkill to this thread: raise() would do the same, but keep to the
  // plain system call inside a handler.
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal_number);
}

}  // namespace kestrune::platform
