#include "Core/database/active_time_event_manager.h"

#include <chrono>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

constexpr auto kIdWait = std::chrono::milliseconds(500);

// Rows left open by a run that ended without its orderly stop end at their
// last sign of life, keeping the duration they had recorded.
constexpr const char* kCloseLeftOpenRows =
    "UPDATE machine_sessions SET end_time = COALESCE(last_heartbeat, start_time), "
    "duration_seconds = COALESCE(last_heartbeat, start_time) - start_time, "
    "is_active = 0, termination_type = 'CRASH' WHERE is_active = 1";

}  // namespace

std::int32_t ActiveTimeEventManager::SessionRef::Resolve() const {
  if (id > 0) return id;
  return pending ? pending->id.load() : 0;
}

ActiveTimeEventManager::ActiveTimeEventManager(DbOperationsHandler& handler, SQLiteManager& db,
                                               const kestrune::platform::Clock& clock)
    : handler_(handler), db_(db), clock_(clock) {}

ActiveTimeEventManager& ActiveTimeEventManager::GetInstance() {
  static ActiveTimeEventManager instance(DbOperationsHandler::GetInstance(),
                                         SQLiteManager::GetInstance(),
                                         kestrune::platform::SystemClock());
  return instance;
}

std::optional<ActiveTimeEventManager::SessionRef> ActiveTimeEventManager::OpenSession() {
  if (current_session_id_ <= 0 && pending_ && pending_->id.load() > 0) {
    current_session_id_ = pending_->id.load();
  }
  if (current_session_id_ > 0) return SessionRef{current_session_id_, nullptr};
  if (pending_) {
    std::lock_guard lock(pending_->mutex);
    if (!pending_->done) return SessionRef{0, pending_};
  }
  return std::nullopt;
}

std::int32_t ActiveTimeEventManager::GetCurrentSessionId() {
  OpenSession();
  return current_session_id_;
}

void ActiveTimeEventManager::Forget() {
  current_session_id_ = 0;
  session_start_time_ = 0;
  pending_.reset();
}

void ActiveTimeEventManager::QueueClose(const SessionRef& session, std::int64_t end_time) {
  SQLiteManager& db = db_;
  handler_.QueueWriteOperation([&db, session, end_time] {
    const std::int32_t id = session.Resolve();
    if (id <= 0) return;  // the insertion failed: there is no row to close
    std::int64_t duration = 0;
    if (auto s =
            db.CreateStatement("SELECT start_time FROM machine_sessions WHERE session_id = ?")) {
      s->BindInt(1, id);
      if (s->StepRow()) duration = end_time - s->ColumnInt64(0);
    }
    auto update = db.CreateStatement(
        "UPDATE machine_sessions SET end_time = ?, duration_seconds = ?, is_active = 0, "
        "termination_type = 'NORMAL' WHERE session_id = ?");
    if (!update) return;
    update->BindInt64(1, end_time);
    update->BindInt64(2, duration);
    update->BindInt(3, id);
    update->Step();
    LogDatabase(LogLevel::INFO, "[ACTIVE_TIME] Session ended: " + std::to_string(id));
  });
}

void ActiveTimeEventManager::EndCurrentSession() {
  const auto session = OpenSession();
  if (!session) return;
  QueueClose(*session, UnixSeconds(clock_));
  Forget();
}

bool ActiveTimeEventManager::TryStartSessionNow(std::int64_t now) {
  // Our own open row is closed at once too, so that it is closed NORMAL
  // before the statement below would take it for a crashed run's row.
  if (current_session_id_ > 0) {
    const DbResult closed = handler_.ExecuteSQL(
        "UPDATE machine_sessions SET end_time = ?, duration_seconds = ? - start_time, "
        "is_active = 0, termination_type = 'NORMAL' WHERE session_id = ?",
        {SqlValue(now), SqlValue(now), SqlValue(static_cast<std::int64_t>(current_session_id_))});
    if (!closed.success) return false;
    LogDatabase(LogLevel::INFO,
                "[ACTIVE_TIME] Session ended: " + std::to_string(current_session_id_));
    Forget();
  }
  if (!handler_.ExecuteSQL(kCloseLeftOpenRows).success) return false;
  DbOperationsHandler::Rows rows;
  const DbResult inserted = handler_.QueryRows(
      "INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?) "
      "RETURNING session_id",
      {SqlValue(now), SqlValue(now)}, rows);
  if (!inserted.success || rows.size() != 1 || rows[0].size() != 1) return false;
  const std::int32_t id = static_cast<std::int32_t>(std::stoll(rows[0][0]));
  if (id <= 0) return false;
  session_start_time_ = now;
  current_session_id_ = id;
  pending_.reset();
  LogDatabase(LogLevel::INFO, "[ACTIVE_TIME] New session started with ID: " + std::to_string(id));
  return true;
}

void ActiveTimeEventManager::StartNewSession() {
  const std::int64_t now = UnixSeconds(clock_);
  // Recorded at once while the database is open: the write queue begins
  // seconds after start-up, and a run killed before then would otherwise
  // leave no session row at all. The queued form below stays for a
  // database that refuses the direct statements.
  if (!OpenSession() || current_session_id_ > 0) {
    if (TryStartSessionNow(now)) return;
  }

  if (const auto session = OpenSession()) {
    QueueClose(*session, now);
    Forget();
  }

  session_start_time_ = now;
  SQLiteManager& db = db_;

  // Rows left open by a run that ended without its orderly stop end at
  // their last sign of life, keeping the duration they had recorded.
  handler_.QueueWriteOperation([&db] {
    if (auto s = db.CreateStatement(kCloseLeftOpenRows)) s->Step();
  });

  auto pending = std::make_shared<PendingInsert>();
  pending_ = pending;
  handler_.QueueWriteOperation([&db, now, pending] {
    if (auto s = db.CreateStatement("INSERT INTO machine_sessions (start_time, is_active, "
                                    "last_heartbeat) VALUES (?, 1, ?)")) {
      s->BindInt64(1, now);
      s->BindInt64(2, now);
      // Without a completed insert the last row id belongs to another row.
      const SqlStatement::WriteOutcome outcome = s->StepWrite();
      const std::int32_t id = outcome.ok ? static_cast<std::int32_t>(outcome.last_insert_rowid) : 0;
      if (id <= 0) {
        LogDatabase(LogLevel::INFO, "[ACTIVE_TIME] Failed to create new session - no row ID!");
      } else {
        pending->id = id;
        LogDatabase(LogLevel::INFO,
                    "[ACTIVE_TIME] New session started with ID: " + std::to_string(id));
      }
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->done = true;
    }
    pending->done_cv.notify_all();
  });

  {
    std::unique_lock lock(pending->mutex);
    clock_.WaitUntil(pending->done_cv, lock, clock_.SteadyNow() + kIdWait,
                     [&pending] { return pending->done; });
  }
  current_session_id_ = pending->id.load();
  if (current_session_id_ == 0) {
    LogDatabase(LogLevel::INFO,
                "[ACTIVE_TIME] Warning: Session ID is still 0 after creation attempt");
  }
}

void ActiveTimeEventManager::UpdateSessionHeartbeat() {
  const auto session = OpenSession();
  if (!session) return;
  const std::int64_t now = UnixSeconds(clock_);
  const std::int64_t duration = now - session_start_time_;
  SQLiteManager& db = db_;
  handler_.QueueWriteOperation([&db, session = *session, now, duration] {
    // The running time is measured against the previous heartbeat, so it
    // must be taken before this heartbeat is recorded.
    MachineIdentityManager::ApplyLastSeen(db, now, LocalDateTimeText(now));
    const std::int32_t id = session.Resolve();
    if (id <= 0) return;
    if (auto s = db.CreateStatement(
            "UPDATE machine_sessions SET last_heartbeat = ?, duration_seconds = ? "
            "WHERE session_id = ? AND is_active = 1")) {
      s->BindInt64(1, now);
      s->BindInt64(2, duration);
      s->BindInt(3, id);
      s->Step();
    }
  });
}

}  // namespace Kestrune::Database
