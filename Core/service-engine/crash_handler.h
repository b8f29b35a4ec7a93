#pragma once

#include <signal.h>

#include <filesystem>

// Crash handling of the service executable: process hardening at start, a
// fault filter for SIGSEGV/SIGBUS/SIGILL/SIGFPE, a terminate handler and a
// SIGABRT handler, which leave a dump file (see crash_dump_writer.h for the
// format), a record in "kestrune_crash.log", an ERROR line in the
// service_main log and an event under the source "Kestrune", then end the
// process.
//
// Files: crash dumps go to <data root>/Kestrune/crash-dumps as
// "kestrune_crash_<DDMMYYYY>_<HHMMSS>.dmp" (a fault), or with "_terminate"
// / "_abort" before ".dmp" (the full dumps). A name that exists already is
// never overwritten: "kestrune_crash_<DDMMYYYY>_<HHMMSS>_<pid>.dmp" is used
// instead (and replaced when it exists).
//
// Ending the process:
//   fault filter       the signal's default action (the process dies by the
//                      signal) after reporting;
//   terminate handler  exit code 4 on the thread that runs main; on any
//                      other thread it aborts, so an exception escaping a
//                      worker ends in the SIGABRT handler;
//   SIGABRT handler    exit code 3.
// While the service is stopping (stop flag set or keep-running flag clear)
// nothing is written, but the exit stays a failure: the fault filter still
// dies by its signal, terminate exits 4 and abort 3.
//
// Only one report runs at a time: the handlers share one latch, set by the
// first of them and never cleared. A thread that faults, aborts or
// terminates while another thread holds it sleeps, so the first report
// completes and its handler ends the process; a second fault or abort on
// the reporting thread itself returns at once (the process then dies by the
// signal).
//
// The handlers never block on the logger's or the configuration's locks
// (the faulting thread may hold them): each call into the logger, the
// configuration or the event log is abandoned after about 100 ms, and a
// settings read that could not run counts as one that threw. Everything
// before those calls (dump, crash text, crash-log write) uses only
// async-signal-safe calls and fixed buffers.
//
// Threading: the Install functions run on the main thread before any other
// thread; the handlers run on whichever thread crashes.
namespace kestrune::service {

// Process-level hardening: 8 MiB default thread stacks, an alternate
// signal stack and stack bounds for the calling (main) thread, the bound
// for crash-time calls, the local-time offset, the executable and dump
// folders, an early backtrace so that the unwinder is loaded before any
// crash, and three notes on standard error.
void InstallCrashProtection();

// The installation order of the process entry: InstallCrashProtection, the
// fault filter, the terminate handler, the SIGABRT handler, then the
// product and crash-dump folders (created; errors ignored), the crash-dump
// folder stored for the filter and the logger pointed at the product
// folder.
void InstallCrashHandlers();

// The fault filter (installed for SIGSEGV, SIGBUS, SIGILL and SIGFPE).
void KestruneUnhandledExceptionFilter(int signal_number, siginfo_t* info, void* ucontext);

// The terminate handler; never returns.
[[noreturn]] void KestruneTerminateHandler();

// The SIGABRT handler.
void SigAbortHandler(int signal_number);

// Writes one full dump of this process into <data root>/Kestrune/crash-dumps
// (the executable's folder without a data root); `reason` (null or empty
// for none) becomes part of the name. Never throws; async-signal-safe.
void WriteFullMinidump(const wchar_t* reason) noexcept;

// Where the fault filter writes its dump (set by InstallCrashHandlers; the
// executable's folder while empty).
void SetCrashDumpFolder(const std::filesystem::path& folder);

}  // namespace kestrune::service
