/*
 * Builds and maintains the single machine_identity row. InitializeIdentity checks whether the row
 * exists: if it does, it only queues a last-seen refresh; otherwise it gathers machine facts from
 * the MachineInfo, fills placeholders for empty fields and inserts the row directly through the
 * facade. QueueLastSeenUpdate captures the time and its text when queueing, and hands the write
 * queue a closure calling the static ApplyLastSeen on the connection manager. ApplyLastSeen reads
 * the active session and the stored last_seen to decide how much runtime to add. The static entry
 * points forward to the process-wide instance.
 */
#include "Core/database/machine_identity_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

// FNV-1a 64-bit offset basis and prime, used by ComputeMachineId.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Upper bound, in seconds, on the runtime one ApplyLastSeen call may add.
constexpr std::int64_t kMaxRuntimeStepSeconds = 600;
constexpr std::int64_t kLastSecondBefore2020 = 1577836799;
// Build number from which FormatVersionText renames "Windows 10".
constexpr long kFirstWindows11Build = 22000;

constexpr const char* kInsertIdentity =
    "INSERT INTO machine_identity (machine_id, computer_name, hostname, user_name, "
    "user_full_name, company_name, windows_version, cpu_id, primary_mac_address, "
    "motherboard_serial, windows_product_id, installation_date, installation_date_str, "
    "last_seen, last_seen_str, total_runtime_hours, installer_version, installation_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Returns empty for all-blank text; otherwise it cuts spaces, tabs, CR and LF from both ends only.
std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

MachineIdentityManager::MachineIdentityManager(DbOperationsHandler& handler, SQLiteManager& db,
                                               const kestrune::platform::MachineInfo& machine_info,
                                               const kestrune::platform::Clock& clock)
    : handler_(handler), db_(db), machine_info_(machine_info), clock_(clock) {}

// Built on first call from the process-wide facade, connection manager, system machine info and
// system clock, whose references it keeps for the life of the program.
MachineIdentityManager& MachineIdentityManager::GetInstance() {
  static MachineIdentityManager instance(
      DbOperationsHandler::GetInstance(), SQLiteManager::GetInstance(),
      kestrune::platform::SystemMachineInfo(), kestrune::platform::SystemClock());
  return instance;
}

void MachineIdentityManager::InitializeMachineIdentity() { GetInstance().InitializeIdentity(); }

void MachineIdentityManager::UpdateLastSeen() { GetInstance().QueueLastSeenUpdate(); }

std::string MachineIdentityManager::GetCpuId() const {
  // A brand that is blank after trimming falls back to the vendor text, which may itself be empty.
  std::string brand = TrimBlanks(machine_info_.CpuBrand());
  if (!brand.empty()) return brand;
  return machine_info_.CpuVendor();
}

std::string MachineIdentityManager::GetComputerNameUtf8() const {
  return machine_info_.ComputerName().value_or("Unknown");
}

std::string MachineIdentityManager::GetPrimaryMacAddress() const {
  return machine_info_.PrimaryEthernetMac();
}

std::string MachineIdentityManager::FormatVersionText(std::string product_name,
                                                      const std::string& display_version,
                                                      const std::string& build) {
  // strtol reads leading digits only, and text without them gives 0, so no rename. Example:
  // "Windows 10 Pro", "23H2", "22631" gives "Windows 11 Pro 23H2 (Build 22631)"; build "19045"
  // keeps "Windows 10 Pro".
  const long build_number = std::strtol(build.c_str(), nullptr, 10);
  if (build_number >= kFirstWindows11Build) {
    if (auto pos = product_name.find("Windows 10"); pos != std::string::npos) {
      product_name.replace(pos, 10, "Windows 11");
    }
  }
  std::string text = product_name;
  if (!display_version.empty()) text += " " + display_version;
  return text + " (Build " + build + ")";
}

std::string MachineIdentityManager::GetWindowsVersionString() const {
  const auto release = machine_info_.OperatingSystem();
  // With no OS release data the version is just "Linux". Otherwise the release name and version id
  // are formatted with the kernel release as the build text.
  if (!release) return "Linux";
  return FormatVersionText(release->name, release->version_id, machine_info_.KernelRelease());
}

std::string MachineIdentityManager::ComputeMachineId() const {
  // The three texts are joined without separators and hashed byte by byte, XOR then multiply. The
  // result prints in lower-case hex without leading zeros, so an id can be shorter than 16 digits.
  const std::string source = GetCpuId() + GetPrimaryMacAddress() + GetComputerNameUtf8();
  std::uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : source) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return fmt::format("{:x}", hash);
}

void MachineIdentityManager::InitializeIdentity() {
  int count = 0;
  // A failed count query is treated like an empty table, so the insert is still attempted.
  if (handler_.QuerySingleInt("SELECT COUNT(*) FROM machine_identity", count).success &&
      count > 0) {
    QueueLastSeenUpdate();
    LogDatabase(LogLevel::INFO, "Machine identity already exists, updating last seen.");
    return;
  }

  MachineIdentityRecord record;
  record.machine_id = ComputeMachineId();
  record.computer_name = GetComputerNameUtf8();
  record.user_name = machine_info_.UserName().value_or("Unknown");
  record.user_full_name = "--";
  record.windows_version = GetWindowsVersionString();
  record.cpu_id = GetCpuId();
  record.primary_mac_address = GetPrimaryMacAddress();
  record.company_name = "--";
  record.installer_version = "2.0.0";
  record.installation_type = "new";
  record.installation_date = UnixSeconds(clock_);
  record.last_seen = record.installation_date;
  const std::string date_text = LocalDateTimeText(record.installation_date);

  // An empty id stops creation, reported only through the log.
  if (record.machine_id.empty()) {
    LogDatabase(LogLevel::ERROR, "ERROR: Machine ID is empty, cannot store identity!");
    return;
  }
  // Empty fields get placeholder texts. motherboard_serial is never set above, so it always gets
  // "Not Available".
  if (record.cpu_id.empty()) record.cpu_id = "Unknown CPU";
  if (record.primary_mac_address.empty()) record.primary_mac_address = "00:00:00:00:00:00";
  if (record.motherboard_serial.empty()) record.motherboard_serial = "Not Available";
  // A clock reading at or before kLastSecondBefore2020 is logged, and the clock is read again for
  // both times.
  if (record.installation_date <= kLastSecondBefore2020) {
    LogDatabase(LogLevel::ERROR,
                "ERROR: Invalid installation date: " + std::to_string(record.installation_date));
    record.installation_date = UnixSeconds(clock_);
    record.last_seen = record.installation_date;
  }

  // The order must match kInsertIdentity's column list. date_text fills both text columns because
  // last_seen starts equal to installation_date.
  DbOperationsHandler::Params params = {
      record.machine_id,
      record.computer_name,
      record.hostname,
      record.user_name,
      record.user_full_name,
      record.company_name,
      record.windows_version,
      record.cpu_id,
      record.primary_mac_address,
      record.motherboard_serial,
      record.windows_product_id,
      record.installation_date,
      date_text,
      record.last_seen,
      date_text,
      record.total_runtime_hours,
      record.installer_version,
      record.installation_type,
  };
  // Written at once, not through the write queue, which starts seconds
  // later: the row must exist before the HTTP server listens, or the
  // first-run gate lets every request pass and the form cannot be saved.
  if (handler_.ExecuteSQL(kInsertIdentity, params).success) {
    LogDatabase(LogLevel::INFO, "Machine identity created successfully!");
    LogDatabase(LogLevel::INFO, "Machine ID: " + record.machine_id);
    LogDatabase(LogLevel::INFO, "Computer: " + record.computer_name);
    LogDatabase(LogLevel::INFO, "User: " + record.user_name);
    LogDatabase(LogLevel::INFO, "Windows: " + record.windows_version);
  }
}

// The time and its text are fixed here, at queueing, not when the closure runs. The closure holds
// the connection manager and values only, not this manager.
void MachineIdentityManager::QueueLastSeenUpdate() {
  const std::int64_t now = UnixSeconds(clock_);
  SQLiteManager& db = db_;
  handler_.QueueWriteOperation(
      [&db, now, text = LocalDateTimeText(now)] { ApplyLastSeen(db, now, text); },
      "MachineIdentityManager::UpdateLastSeen");
}

void MachineIdentityManager::ApplyLastSeen(SQLiteManager& db, std::int64_t now,
                                           const std::string& now_text) {
  std::int64_t last_activity = 0;
  // The newest active session's last heartbeat, or its start time when it has none; 0 when no
  // session is active or the statement fails, which then adds no runtime.
  if (auto s = db.CreateStatement(
          "SELECT COALESCE(last_heartbeat, start_time) FROM machine_sessions WHERE is_active = 1 "
          "ORDER BY session_id DESC LIMIT 1");
      s && s->StepRow()) {
    last_activity = s->ColumnInt64(0);
  }
  std::int64_t last_seen = 0;
  if (auto s = db.CreateStatement("SELECT COALESCE(last_seen, 0) FROM machine_identity LIMIT 1");
      s && s->StepRow()) {
    last_seen = s->ColumnInt64(0);
  }
  // Both the heartbeat and the cloud summary's last-seen writes land here,
  // many times per heartbeat interval: a span already counted up to the
  // row's own last_seen is not counted again.
  double hours = 0.0;
  // Example: last activity 1000, last_seen 1200, now 1500 counts from 1200, giving 300 s or 0.0833
  // h. With now 3000, the 1800 s are clamped to 600 s, or 0.1667 h. A now before the counted-until
  // time adds 0.
  if (last_activity > 0) {
    const std::int64_t counted_until = std::max(last_activity, last_seen);
    hours = static_cast<double>(std::clamp<std::int64_t>(now - counted_until, 0,
                                                         kMaxRuntimeStepSeconds)) /
            3600.0;
  }
  // A capture older than the stored time (writes queued out of order, a
  // clock set back) leaves last_seen where it is.
  const bool advances = now >= last_seen;
  // One UPDATE does both jobs. The CASEs keep last_seen and its text unless advances is 1, while
  // runtime is added either way, with a NULL total counting as 0. A failed prepare skips the write
  // without logging.
  if (auto s = db.CreateStatement(
          "UPDATE machine_identity SET last_seen = CASE WHEN ? THEN ? ELSE last_seen END, "
          "last_seen_str = CASE WHEN ? THEN ? ELSE last_seen_str END, "
          "total_runtime_hours = COALESCE(total_runtime_hours,0) + ?")) {
    s->BindInt(1, advances ? 1 : 0);
    s->BindInt64(2, now);
    s->BindInt(3, advances ? 1 : 0);
    s->BindText(4, now_text);
    s->BindDouble(5, hours);
    s->Step();
  }
}

}  // namespace Kestrune::Database
