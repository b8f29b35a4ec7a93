#pragma once

#include <cstdint>
#include <string>

#include "Core/platform/base/clock.h"
#include "Core/platform/firmware/machine_info.h"

namespace Kestrune::Database {

class DbOperationsHandler;
class SQLiteManager;

// One `machine_identity` row in memory. Texts are UTF-8; times are whole
// seconds since 1970 (UTC).
struct MachineIdentityRecord {
  std::string machine_id;
  std::string company_name;
  std::string user_name;
  std::string user_full_name;
  std::string computer_name;
  std::string hostname;
  std::int64_t installation_date = 0;
  std::string windows_product_id;
  std::string motherboard_serial;
  std::string cpu_id;
  std::string primary_mac_address;
  std::string windows_version;
  std::int64_t last_seen = 0;
  double total_runtime_hours = 0.0;
  std::string installer_version;
  std::string installation_type;
};

// Records once per database file who and what the machine is, in the single
// row of `machine_identity`, and keeps its last-seen time and accumulated
// running time current. The machine id is the FNV-1a 64-bit hash of the
// processor brand (or vendor), the first wired Ethernet address and the
// computer name, in lower-case hexadecimal without leading zeros.
//
// The identity comes from a MachineInfo (a fake in tests). All writes run on
// the write queue, with every value bound to a placeholder.
//
// Threading: InitializeIdentity runs on the start-up thread; the last-seen
// operations may run on any thread. The manager keeps no state of its own;
// its closures carry only the connection manager and values, so they may
// run after the manager is gone.
class MachineIdentityManager {
 public:
  MachineIdentityManager(DbOperationsHandler& handler, SQLiteManager& db,
                         const kestrune::platform::MachineInfo& machine_info,
                         const kestrune::platform::Clock& clock);

  MachineIdentityManager(const MachineIdentityManager&) = delete;
  MachineIdentityManager& operator=(const MachineIdentityManager&) = delete;

  // The process-wide manager over the process-wide facade and this machine.
  static MachineIdentityManager& GetInstance();

  // The service host's calls, on the process-wide manager.
  static void InitializeMachineIdentity();
  static void UpdateLastSeen();

  // Creates the identity row when the table is empty; otherwise refreshes
  // the last-seen time. Reports only through the log.
  void InitializeIdentity();
  // Queues the last-seen write for the current time.
  void QueueLastSeenUpdate();

  // The last-seen write itself, on the calling thread: moves last_seen and
  // its text forward to `now` (never back) and, while a session is active,
  // adds to total_runtime_hours the time from the later of that session's
  // last heartbeat (or start) and the old last_seen up to `now`, between 0
  // and 600 s. Any number of calls between two heartbeats so count each
  // span once.
  static void ApplyLastSeen(SQLiteManager& db, std::int64_t now, const std::string& now_text);

  // "<product>[ <display>] (Build <build>)", where a product naming
  // "Windows 10" on build 22000 or later reads "Windows 11".
  static std::string FormatVersionText(std::string product_name, const std::string& display_version,
                                       const std::string& build);

 private:
  std::string ComputeMachineId() const;
  std::string GetCpuId() const;
  std::string GetComputerNameUtf8() const;
  std::string GetPrimaryMacAddress() const;
  std::string GetWindowsVersionString() const;

  DbOperationsHandler& handler_;
  SQLiteManager& db_;
  const kestrune::platform::MachineInfo& machine_info_;
  const kestrune::platform::Clock& clock_;
};

}  // namespace Kestrune::Database
