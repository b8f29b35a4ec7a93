#pragma once

#include <signal.h>

#include <cstdint>

namespace kestrune::platform {

// The crash dump: a text file of our own (no minidump library exists on
// this platform), written by a crash handler with async-signal-safe calls
// only. Layout, one item per line unless noted:
//
//   KESTRUNE-LINUX-DUMP 1
//   kind: exception | full
//   reason: <text>                       the exception code or the word
//                                        "terminate"/"abort"
//   pid: <decimal>
//   thread: <decimal kernel thread id>
//   time: <unix seconds>.<milliseconds>  wall clock, UTC
//   signal: <number> code: <si_code> errno: <si_errno> address: 0x<hex>
//                                        only when a siginfo was given
//   registers:                           only when a signal context was
//     <name> 0x<16 hex digits>           given: the 23 general registers
//   frames: <count>                      return addresses, innermost first
//     0x<16 hex digits>
//   --- maps ---                         a copy of the process's memory map
//   <text>                               (the proc file "maps")
//   --- status ---                       full kind only: the process's
//   <text>                               status file
//   --- threads ---                      full kind only: the stat line of
//   <one stat line per thread>           every thread of the process
//   --- end ---
//
// Readers match section headers exactly; a dump cut short by a second fault
// lacks the "--- end ---" line.
//
// Threading: one writer per descriptor; async-signal-safe.

enum class CrashDumpKind { kException, kFull };

struct CrashDumpContent {
  CrashDumpKind kind = CrashDumpKind::kException;
  const char* reason = "";
  const siginfo_t* info = nullptr;
  const void* ucontext = nullptr;
  void* const* frames = nullptr;
  int frame_count = 0;
};

// Writes the dump to `fd`. Returns whether every write succeeded.
bool WriteCrashDump(int fd, const CrashDumpContent& content) noexcept;

}  // namespace kestrune::platform
