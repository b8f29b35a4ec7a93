/*
 * Keeps a behaviour signature per process name, built from clamped CPU, memory, I/O and network
 * samples, and mirrors the signatures into che_behavioral_signatures. RecordProcessBehavior
 * appends each sample to a rolling window for its name, counts runs by the gap between samples and
 * refreshes the averages; GetAllSignatures copies the signatures out. SaveToDatabase turns each
 * signature into a StoredSignature and queues a write that WriteSignature performs as an update
 * followed by a conditional insert. LoadFromDatabase, which the constructor runs, replaces the
 * signature map with the stored rows and turns their whole seconds back into 100-ns ticks.
 */
#include "Core/che/behavioral_signatures.h"

#include <cmath>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

#include "Core/che/che_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::CHE {

namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kWindowValues = 1000;
constexpr std::size_t kValuesForAverages = 10;
// A gap of at least this long (100-ns ticks) starts a new run.
constexpr std::int64_t kNewRunGapTicks = 31LL * 10'000'000LL;
// Converts between the 100-ns ticks held in memory and the whole seconds stored in rows.
constexpr std::int64_t kSignatureTicksPerSecond = 10'000'000LL;
// Stored rows hold the name and path cut to these lengths.
constexpr std::size_t kStoredNameBytes = 100;
constexpr std::size_t kStoredPathBytes = 200;

// A NaN maps to the upper limit and a negative value to 0: with high 100, -5 gives 0 and 250 gives
// 100.
double Clamp(double value, double high) {
  if (std::isnan(value)) return high;
  if (value < 0.0) return 0.0;
  return value > high ? high : value;
}

// The only caller passes windows of at least ten values, so the division never sees zero.
double Mean(const std::deque<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) /
         static_cast<double>(values.size());
}

// The figure as a decimal text of 6 significant digits would give it back,
// which is what the stored rows hold: 1234.5678 -> 1234.57.
double SixDigits(double value) {
  // Infinities and NaN would not survive the text round trip, so they pass through unchanged.
  if (!std::isfinite(value)) return value;
  return std::strtod(fmt::format("{:.6g}", value).c_str(), nullptr);
}

// The columns a save writes, bound in this order after the name and path.
struct StoredSignature {
  std::string name;
  std::string path;
  double avg_cpu_usage;
  double avg_memory_mb;
  double avg_io_mbps;
  double avg_network_mbps;
  double trust_score;
  std::int32_t execution_count;
  std::int32_t anomaly_count;
  std::int64_t first_seen;  // whole seconds since 1970
  std::int64_t last_seen;   // whole seconds since 1970
};

// The integer division truncates the seconds, so anything under one second is dropped.
StoredSignature ToStored(const BehavioralSignature& s) {
  return {s.process_name.substr(0, kStoredNameBytes),
          s.process_path.substr(0, kStoredPathBytes),
          SixDigits(s.avg_cpu_usage),
          SixDigits(s.avg_memory_mb),
          SixDigits(s.avg_io_mbps),
          SixDigits(s.avg_network_mbps),
          SixDigits(s.trust_score),
          s.execution_count,
          s.anomaly_count,
          s.first_seen / kSignatureTicksPerSecond,
          s.last_seen / kSignatureTicksPerSecond};
}

// Binds the seven figures and last_seen from `first`.
void BindFigures(Database::SqlStatement& statement, int first, const StoredSignature& s) {
  statement.BindDouble(first, s.avg_cpu_usage);
  statement.BindDouble(first + 1, s.avg_memory_mb);
  statement.BindDouble(first + 2, s.avg_io_mbps);
  statement.BindDouble(first + 3, s.avg_network_mbps);
  statement.BindDouble(first + 4, s.trust_score);
  statement.BindInt(first + 5, s.execution_count);
  statement.BindInt(first + 6, s.anomaly_count);
}

// Updates the row of (local, name, path), then inserts it when there is
// none, so that every save leaves one row per (machine, name, path).
void WriteSignature(Database::DbOperationsHandler& database, const StoredSignature& s) {
  // Both statements run on the handler's connection, inside the queued write on the writer thread.
  Database::SQLiteManager& connection = database.Connection();
  auto update = connection.CreateStatement(
      "UPDATE che_behavioral_signatures SET avg_cpu_usage = ?, avg_memory_mb = ?, "
      "avg_io_mbps = ?, avg_network_mbps = ?, trust_score = ?, execution_count = ?, "
      "anomaly_count = ?, last_seen = ? "
      "WHERE machine_id = 'local' AND process_name = ? AND process_path = ?");
  // If the update cannot be prepared, the insert is not tried either, so that save writes nothing.
  if (!update) return;
  BindFigures(*update, 1, s);
  update->BindInt64(8, s.last_seen);
  update->BindText(9, s.name);
  update->BindText(10, s.path);
  // When no row matches the key, the update changes nothing and the insert below adds the row.
  update->Step();

  // NOT EXISTS turns the insert into a no-op once the update has found the row. first_seen is
  // written only here, so an existing row keeps its stored first_seen. The id is 32 hex digits
  // made from 16 random bytes.
  auto insert = connection.CreateStatement(
      "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, "
      "process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, trust_score, "
      "execution_count, anomaly_count, first_seen, last_seen) "
      "SELECT lower(hex(randomblob(16))), 'local', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
      "WHERE NOT EXISTS (SELECT 1 FROM che_behavioral_signatures WHERE machine_id = 'local' "
      "AND process_name = ? AND process_path = ?)");
  if (!insert) return;
  insert->BindText(1, s.name);
  insert->BindText(2, s.path);
  BindFigures(*insert, 3, s);
  // Placeholders 1 and 2 are the name and path, 3 to 9 the figures, 10 and 11 the two times, and
  // 12 and 13 repeat the key for the NOT EXISTS test.
  insert->BindInt64(10, s.first_seen);
  insert->BindInt64(11, s.last_seen);
  insert->BindText(12, s.name);
  insert->BindText(13, s.path);
  insert->Step();
}

}  // namespace

// A null handler falls back to the process-wide one. The stored rows are loaded at once, so the
// signatures start from the database.
BehavioralSignatureCollector::BehavioralSignatureCollector(
    const kestrune::platform::Clock& clock, Database::DbOperationsHandler* database)
    : clock_(clock),
      db_(database != nullptr ? database : &Database::DbOperationsHandler::GetInstance()) {
  LoadFromDatabase();
}

void BehavioralSignatureCollector::RecordProcessBehavior(const std::string& process_name,
                                                         const std::string& executable_path,
                                                         double cpu_percent, double memory,
                                                         double io_rate, double network_rate) {
  if (process_name.empty() || process_name.size() > kMaxNameBytes) {
    LogChe(LogLevel::ERROR, "[CHE] WARNING: Invalid process name in RecordProcessBehavior");
    return;
  }
  // Memory is capped at 1,000,000, I/O and network at 10,000 and CPU at 100 percent.
  const double cpu = Clamp(cpu_percent, 100.0);
  const double mem = Clamp(memory, 1'000'000.0);
  const double io = Clamp(io_rate, 10'000.0);
  const double net = Clamp(network_rate, 10'000.0);

  std::lock_guard lock(mutex_);
  // The first sample of a name creates an empty window here.
  SampleWindow& window = sample_windows_[process_name];
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  // With the last sample at t, a sample at t + 31 s starts a new run and one at t + 30 s continues
  // the current one. Windows live only in memory, so the first sample of a name after a load
  // always opens a new run.
  const bool new_run = !window.active ||
                       (window.last_sample != 0 && now - window.last_sample >= kNewRunGapTicks);
  if (new_run) {
    window.active = true;
    window.run_start = now;
  }
  window.last_sample = now;

  window.cpu_samples.push_back(cpu);
  window.memory_samples.push_back(mem);
  window.io_samples.push_back(io);
  window.network_samples.push_back(net);
  // All four deques grow together, so checking the CPU deque alone caps every one of them at the
  // newest 1000 values.
  while (window.cpu_samples.size() > kWindowValues) {
    window.cpu_samples.pop_front();
    window.memory_samples.pop_front();
    window.io_samples.pop_front();
    window.network_samples.pop_front();
  }

  BehavioralSignature& signature = signatures_[process_name];
  // A signature with an empty name was just created by the lookup. Accepted names are never empty,
  // so loaded signatures skip this branch, and their first new sample raises execution_count by
  // one. The path is taken only here, so later paths for the same name are ignored.
  if (signature.process_name.empty()) {
    signature.process_name = process_name;
    signature.process_path = executable_path;
    signature.first_seen = now;
    signature.execution_count = 1;
  } else if (new_run) {
    ++signature.execution_count;
  }
  signature.last_seen = now;

  // Until ten samples have arrived, the loaded averages, or zeros for a new name, stay in place.
  if (window.cpu_samples.size() >= kValuesForAverages) {
    signature.avg_cpu_usage = Mean(window.cpu_samples);
    signature.avg_memory_mb = Mean(window.memory_samples);
    signature.avg_io_mbps = Mean(window.io_samples);
    signature.avg_network_mbps = Mean(window.network_samples);
  }
}

std::vector<BehavioralSignature> BehavioralSignatureCollector::GetAllSignatures() const {
  std::lock_guard lock(mutex_);
  std::vector<BehavioralSignature> all;
  all.reserve(signatures_.size());
  for (const auto& [name, signature] : signatures_) all.push_back(signature);
  return all;
}

void BehavioralSignatureCollector::SaveToDatabase() {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return;
  Database::DbOperationsHandler* database = db_;
  // Each capture holds a StoredSignature made under the lock, so the queued write never touches
  // the map.
  for (const auto& [name, signature] : signatures_) {
    database->QueueWriteOperation(
        [database, stored = ToStored(signature)] { WriteSignature(*database, stored); },
        "Unknown");
  }
}

void BehavioralSignatureCollector::LoadFromDatabase() {
  // Only the handler pointer is read under the lock; the query is prepared outside it.
  Database::DbOperationsHandler* database = nullptr;
  {
    std::lock_guard lock(mutex_);
    database = db_;
  }
  if (database == nullptr) return;
  auto select = database->Connection().CreateStatement(
      "SELECT process_name, process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, "
      "avg_network_mbps, trust_score, anomaly_count, execution_count, first_seen, last_seen "
      "FROM che_behavioral_signatures WHERE machine_id = 'local'");
  if (!select) return;
  std::lock_guard lock(mutex_);
  // Signatures that have only been recorded in memory and not yet stored are dropped here. The
  // sample windows are kept.
  signatures_.clear();
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  while (select->StepRow()) {
    BehavioralSignature s;
    s.process_name = select->ColumnText(0);
    s.process_path = select->ColumnText(1);
    s.avg_cpu_usage = select->ColumnDouble(2);
    s.avg_memory_mb = select->ColumnDouble(3);
    s.avg_io_mbps = select->ColumnDouble(4);
    s.avg_network_mbps = select->ColumnDouble(5);
    s.trust_score = select->ColumnDouble(6);
    s.anomaly_count = select->ColumnInt(7);
    s.execution_count = select->ColumnInt(8);
    const std::int64_t first_seen = select->ColumnInt64(9);
    const std::int64_t last_seen = select->ColumnInt64(10);
    // A stored time of zero or less becomes the load time for first_seen; for last_seen it becomes
    // first_seen.
    s.first_seen = first_seen > 0 ? first_seen * kSignatureTicksPerSecond : now;
    s.last_seen = last_seen > 0 ? last_seen * kSignatureTicksPerSecond : s.first_seen;
    // The first row of a name wins.
    const std::string name = s.process_name;
    // When rows share a name but differ in path, only the first row the query returns is kept.
    signatures_.try_emplace(name, std::move(s));
  }
  LogChe(LogLevel::INFO, fmt::format("[CHE] Loaded {} behavioral signatures from database.",
                                     signatures_.size()));
}

void BehavioralSignatureCollector::SetDatabaseHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  // Later saves and loads use this handler. The constructor has already loaded through the earlier
  // one.
  db_ = handler;
}

}  // namespace Kestrune::CHE
