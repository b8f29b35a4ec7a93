#pragma once

namespace kestrune::platform {

// How LowerCurrentThreadToIdlePriority lowered the calling thread.
enum class IdlePriorityMethod {
  sched_idle,  // the thread runs under SCHED_IDLE
  nice_19,     // SCHED_IDLE was refused; the thread's nice value is 19
  unchanged,   // neither took
};

// Lowers the calling thread so that it only runs when nothing else wants the
// CPU: SCHED_IDLE first, nice 19 when the scheduler refuses it. Meant as the
// first call of a background thread.
//
// Threading: affects only the calling thread; callable from any thread.
IdlePriorityMethod LowerCurrentThreadToIdlePriority();

// Returns the thread with kernel id `tid` (of this process) to SCHED_OTHER at
// nice 0, so that a lowered thread is scheduled promptly again. Returns
// whether the scheduler accepted it. The caller makes sure the thread is
// still alive.
//
// Threading: callable from any thread.
bool RestoreThreadPriority(int tid);

}  // namespace kestrune::platform
