#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Core/platform/base/clock.h"

namespace Kestrune::Database {

class DbOperationsHandler;
class SQLiteManager;

// Records how long the service runs: each start opens one `machine_sessions`
// row, a heartbeat keeps its last-heartbeat time and duration current (and
// advances the machine identity's running time), an orderly stop closes it
// as "NORMAL", and the next start closes rows left open as "CRASH" at their
// last heartbeat.
//
// StartNewSession records the new row (and closes rows left open) at once,
// through the handler's direct statements, so every run that got as far as
// start-up leaves its row even when it is killed during the write queue's
// start delay. Every other access is a closure on the write queue. When the
// direct statements fail, the start is queued instead and waits up to 500 ms
// for the new row's id; when the queue has not run the insertion by then,
// heartbeats and the end are still queued and take the id the insertion
// publishes when they run after it.
//
// Threading: StartNewSession, UpdateSessionHeartbeat, EndCurrentSession and
// GetCurrentSessionId are called from one thread (the service host's
// worker); the members are that thread's. Only the insertion's outcome
// crosses threads, through the shared PendingInsert. Closures carry the
// connection manager and values only.
class ActiveTimeEventManager {
 public:
  ActiveTimeEventManager(DbOperationsHandler& handler, SQLiteManager& db,
                         const kestrune::platform::Clock& clock);

  ActiveTimeEventManager(const ActiveTimeEventManager&) = delete;
  ActiveTimeEventManager& operator=(const ActiveTimeEventManager&) = delete;

  // The process-wide manager over the process-wide facade.
  static ActiveTimeEventManager& GetInstance();

  void StartNewSession();
  void UpdateSessionHeartbeat();
  void EndCurrentSession();
  // The open session's id; 0 while there is none or it is not known yet.
  std::int32_t GetCurrentSessionId();

 private:
  // The outcome of one insertion, shared with its closure.
  struct PendingInsert {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
    std::atomic<std::int32_t> id{0};
  };

  // The session a closure acts on: a known id, or the insertion that will
  // publish it.
  struct SessionRef {
    std::int32_t id = 0;
    std::shared_ptr<PendingInsert> pending;
    std::int32_t Resolve() const;
  };

  // Takes over a published id; then the open session, if any.
  std::optional<SessionRef> OpenSession();
  void QueueClose(const SessionRef& session, std::int64_t end_time);
  void Forget();
  // The direct start: closes our own open row NORMAL and other open rows
  // CRASH, then inserts the new row. False when a statement failed.
  bool TryStartSessionNow(std::int64_t now);

  DbOperationsHandler& handler_;
  SQLiteManager& db_;
  const kestrune::platform::Clock& clock_;

  std::int32_t current_session_id_ = 0;
  std::int64_t session_start_time_ = 0;
  std::shared_ptr<PendingInsert> pending_;
};

}  // namespace Kestrune::Database
