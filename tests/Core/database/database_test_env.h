#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/platform/firmware/machine_info.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::Database::testing {

using Rows = std::vector<std::vector<std::string>>;

// Moves a FakeClock forward by `step` every `period` of real time from a
// background thread, so workers that sleep on it (the write queue's start
// delay, pauses and idle waits) move on without real waiting. Fake time
// runs about 20 times faster than real time with the defaults.
class ClockTicker {
 public:
  explicit ClockTicker(kestrune::testing::FakeClock& clock,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20),
                       std::chrono::milliseconds period = std::chrono::milliseconds(1));
  ~ClockTicker();
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Records the lines of the process-wide logger while it lives, with the
// `database` category opened down to `level`.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::TRACE);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Has(std::string_view part) const { return Count(part) > 0; }
  int Count(std::string_view part) const;
  void Clear() { sink_.Clear(); }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

// Statements run on some connection, for preparing fixtures and reading
// what the code under test wrote.
class QueryConnection {
 public:
  virtual ~QueryConnection() = default;
  // Runs the text; SQLite's message, or "" on success.
  virtual std::string Exec(const std::string& sql) = 0;
  // Every row as texts (NULL as "<null>").
  virtual Rows Query(const std::string& sql) = 0;
  // Column 0 of the first row as an integer (-999999 without a row).
  std::int64_t Int(const std::string& sql);
  // Column 0 of the first row ("<no row>" without one).
  std::string Text(const std::string& sql);
};

// A second connection to a database file, for files the code under test
// has not opened yet or has closed again.
class RawConnection final : public QueryConnection {
 public:
  explicit RawConnection(const std::filesystem::path& path);
  ~RawConnection() override;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  std::string Exec(const std::string& sql) override;
  Rows Query(const std::string& sql) override;

 private:
  sqlite3* db_ = nullptr;
};

// The connection manager's own connection. While a write queue runs its
// idle checkpoints on that connection, a second connection of the same
// process may briefly read an older snapshot, so tests read what the code
// wrote through this one.
class ManagerConnection final : public QueryConnection {
 public:
  explicit ManagerConnection(SQLiteManager& db) : db_(db) {}

  std::string Exec(const std::string& sql) override;
  Rows Query(const std::string& sql) override;

 private:
  SQLiteManager& db_;
};

// Identity sources with settable answers.
struct FakeMachineInfo final : kestrune::platform::MachineInfo {
  std::string CpuVendor() const override { return vendor; }
  std::string CpuBrand() const override { return brand; }
  std::optional<std::string> ComputerName() const override { return computer; }
  std::optional<std::string> UserName() const override { return user; }
  std::string PrimaryEthernetMac() const override { return mac; }
  std::optional<kestrune::platform::OsRelease> OperatingSystem() const override { return os; }
  std::string KernelRelease() const override { return kernel; }

  std::string vendor = "GenuineTest";
  std::string brand = "A";
  std::optional<std::string> computer = "B";
  std::optional<std::string> user = "tester";
  std::string mac;
  std::optional<kestrune::platform::OsRelease> os;
  std::string kernel = "6.1.0-28-amd64";
};

// A database stack of its own in a temporary data root: connection
// manager, write queue and facade.
//  - `queue_clock` is ticked, so the queue's 3 s start delay and its pauses
//    pass in a few real milliseconds;
//  - `clock` auto-advances: waits of the manager and the facade (busy
//    pauses, the recovery pause) return at once. Its wall time starts at
//    2025-01-01 00:00:00 UTC and moves only with those waits.
struct DatabaseStack {
  // `ticking` false leaves the queue's clock still until StartTicking.
  explicit DatabaseStack(bool ticking = true);

  void StartTicking() { ticker.emplace(queue_clock); }

  // <root>/Kestrune/database/kestrune.db.
  std::filesystem::path DefaultPath() const;
  // Initialize("") and the full schema; false when either failed.
  bool OpenWithSchema();
  // Waits (real time, at most 20 s) until the queue has nothing queued or
  // running.
  bool Drain();
  // Runs `sql` on the write queue's thread and waits for it; SQLite's
  // message, or "" on success. The queue's writes and idle checkpoints run
  // on the one connection, and a DROP TABLE from another thread that meets
  // one of their statements in flight is refused ("database table is
  // locked"), so statements that drop a table go this way.
  std::string ExecOnWriter(const std::string& sql);

  kestrune::testing::TempDir root{"kestrune-db"};
  kestrune::testing::FakeEnvironment environment;
  kestrune::testing::FakeElevationProbe elevation{false};
  kestrune::testing::FakeClock clock;
  kestrune::testing::FakeClock queue_clock;
  std::optional<ClockTicker> ticker;
  SQLiteManager db{clock, environment, elevation};
  DbWriteQueue queue{db, queue_clock};
  DbOperationsHandler handler{db, queue, clock};
};

// The suite's bounded wait with the database tests' limit: 20 s for a write
// queue that drains under the sanitizers on a busy machine.
template <typename Predicate>
bool WaitFor(Predicate&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return kestrune::testing::Eventually(std::forward<Predicate>(condition), timeout);
}

// File mode bits of `path` (07777), or -1 when it cannot be read.
int ModeOf(const std::filesystem::path& path);

}  // namespace Kestrune::Database::testing
