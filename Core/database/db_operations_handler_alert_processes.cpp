// Alert process capture: what the machine was running when an alert was
// raised, stored per executable beside the alert. This source is the only
// part of the database layer that calls the hardware monitor facade, so
// only binaries that capture link it.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"

namespace Kestrune::Database {
namespace {

using kestrune::hardware::kCpuView;
using kestrune::hardware::kGpuView;
using kestrune::hardware::kMemoryView;
using kestrune::hardware::ProcessInfo;
using kestrune::hardware::TopProcessKind;

constexpr std::uint64_t kRowsPerView = 10;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;
constexpr std::int32_t kNoRank = 999;
constexpr std::string_view kExeSuffix = ".exe";

constexpr const char* kInsertWithDisk =
    "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, "
    "memory_mb, gpu_percent, network_mbps, disk_mbps, rank_cpu, rank_memory, rank_disk, "
    "user_name, command_line) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertWithoutDisk =
    "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, "
    "memory_mb, gpu_percent, network_mbps, rank_cpu, rank_memory, user_name, command_line) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One process as the views describe it.
struct ProcessRecord {
  std::string name;
  std::string path;
  double cpu_percent = 0.0;
  double memory_mb = 0.0;
  double gpu_percent = 0.0;
  double network_mbps = 0.0;
  double disk_mbps = 0.0;
};

ProcessRecord RecordOf(const ProcessInfo& row) {
  ProcessRecord record;
  record.name = row.name;
  record.path = row.executable_path;
  record.cpu_percent = row.cpu_percent;
  record.memory_mb = static_cast<double>(row.memory_mb);
  return record;
}

// The record of the row's process, created from the row when missing.
ProcessRecord& RecordFor(std::map<std::uint32_t, ProcessRecord>& records, const ProcessInfo& row) {
  return records.try_emplace(row.pid, RecordOf(row)).first->second;
}

// The executable's file name (after the last "/" or "\") or else the
// process name, lower-cased, without a trailing ".exe".
std::string GroupKey(const ProcessRecord& record) {
  std::string key = record.name;
  if (!record.path.empty()) {
    const std::size_t separator = record.path.find_last_of("/\\");
    const std::string file =
        separator == std::string::npos ? record.path : record.path.substr(separator + 1);
    if (!file.empty()) key = file;
  }
  std::transform(key.begin(), key.end(), key.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (key.size() >= kExeSuffix.size() + 1 && key.ends_with(kExeSuffix)) {
    key.resize(key.size() - kExeSuffix.size());
  }
  return key;
}

// Ranks 1, 2, ... by `total`, highest first; groups without a positive
// total rank 999.
template <typename Total, typename Rank>
void RankBy(std::vector<DbOperationsHandler::AlertProcessGroup>& groups, Total total, Rank rank) {
  std::vector<DbOperationsHandler::AlertProcessGroup*> order;
  for (auto& group : groups) order.push_back(&group);
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto* a, const auto* b) { return a->*total > b->*total; });
  std::int32_t next = 1;
  for (auto* group : order) group->*rank = group->*total > 0.0 ? next++ : kNoRank;
}

// The process_name each group is stored under. Rows are unique per
// (alert_id, process_name), and two executables can share a display name (a
// truncated process name, one script name run by two interpreters), so a
// group whose name an earlier group of this capture took is stored under its
// key, which no other group has; should that be taken too, under the key
// followed by " (2)", " (3)", ... The names depend only on the groups, so a
// repeated capture of the same alert names its rows alike and the INSERT
// still ignores them.
std::vector<std::string> AlertRowProcessNames(
    const std::vector<DbOperationsHandler::AlertProcessGroup>& groups) {
  std::set<std::string> taken;
  std::vector<std::string> names;
  names.reserve(groups.size());
  for (const auto& group : groups) {
    std::string name = group.name;
    if (taken.contains(name)) name = group.key;
    for (int suffix = 2; taken.contains(name); ++suffix) {
      name = fmt::format("{} ({})", group.key, suffix);
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::vector<DbOperationsHandler::AlertProcessGroup> DbOperationsHandler::GroupAlertProcesses(
    const std::vector<ProcessInfo>& cpu, const std::vector<ProcessInfo>& memory,
    const std::vector<ProcessInfo>& gpu, const std::vector<ProcessInfo>& network,
    const std::vector<ProcessInfo>& disk) {
  std::map<std::uint32_t, ProcessRecord> records;
  for (const ProcessInfo& row : cpu) records[row.pid] = RecordOf(row);  // a repeat keeps the later
  for (const ProcessInfo& row : memory) RecordFor(records, row);
  for (const ProcessInfo& row : gpu) RecordFor(records, row).gpu_percent = row.gpu_percent;
  for (const ProcessInfo& row : network) {
    RecordFor(records, row).network_mbps =
        static_cast<double>(row.network_bytes_per_sec) / kBytesPerMiB;
  }
  for (const ProcessInfo& row : disk) {
    RecordFor(records, row).disk_mbps = static_cast<double>(row.disk_bytes_per_sec) / kBytesPerMiB;
  }

  std::map<std::string, AlertProcessGroup> by_key;
  for (const auto& [pid, record] : records) {
    const std::string key = GroupKey(record);
    AlertProcessGroup& group = by_key[key];
    group.key = key;
    if (group.name.empty()) group.name = record.name.empty() ? key : record.name;
    group.cpu_percent += record.cpu_percent;
    group.memory_mb += record.memory_mb;
    group.gpu_percent += record.gpu_percent;
    group.network_mbps += record.network_mbps;
    group.disk_mbps += record.disk_mbps;
  }

  std::vector<AlertProcessGroup> groups;
  groups.reserve(by_key.size());
  for (auto& [key, group] : by_key) groups.push_back(std::move(group));
  RankBy(groups, &AlertProcessGroup::cpu_percent, &AlertProcessGroup::rank_cpu);
  RankBy(groups, &AlertProcessGroup::memory_mb, &AlertProcessGroup::rank_memory);
  RankBy(groups, &AlertProcessGroup::disk_mbps, &AlertProcessGroup::rank_disk);
  return groups;
}

DbResult DbOperationsHandler::CaptureProcessesForAlert(const Alert& alert) {
  return CaptureProcessesForAlert(alert.alert_id);
}

DbResult DbOperationsHandler::CaptureProcessesForAlert(const std::string& alert_id) {
  return SafeExecute(
      [this, &alert_id]() -> DbResult {
        kestrune::hardware::HardwareMonitor* monitor = hardware_monitor_.load();
        if (monitor == nullptr) return {false, "Hardware monitor not available", 0, 0};

        const auto cpu = monitor->GetTopProcesses(TopProcessKind(kCpuView), kRowsPerView);
        const auto memory = monitor->GetTopProcesses(TopProcessKind(kMemoryView), kRowsPerView);
        const auto gpu = monitor->GetTopProcesses(TopProcessKind(kGpuView), kRowsPerView);
        const auto network = monitor->GetTopNetworkProcesses(kRowsPerView);
        const auto disk = monitor->GetTopDiskProcesses(kRowsPerView);
        const std::vector<AlertProcessGroup> groups =
            GroupAlertProcesses(cpu, memory, gpu, network, disk);
        const std::vector<std::string> row_names = AlertRowProcessNames(groups);

        bool has_disk_columns = false;
        if (auto probe = db_.CreateStatement("PRAGMA table_info(alert_processes)")) {
          while (probe->StepRow()) {
            if (probe->ColumnText(1) == "disk_mbps") has_disk_columns = true;
          }
        }
        const char* insert = has_disk_columns ? kInsertWithDisk : kInsertWithoutDisk;
        const auto rank = [](std::int32_t value) { return value < 1 ? kNoRank : value; };

        // A row that could not be stored is a failure, not a capture; a
        // duplicate that the INSERT ignores is stored already.
        std::size_t failed = 0;
        for (std::size_t i = 0; i < groups.size(); ++i) {
          const AlertProcessGroup& group = groups[i];
          auto statement = db_.CreateStatement(insert);
          if (!statement) {
            ++failed;
            continue;
          }
          int index = 1;
          statement->BindText(index++, alert_id);
          statement->BindText(index++, row_names[i]);
          statement->BindInt(index++, 0);
          statement->BindDouble(index++, group.cpu_percent);
          statement->BindDouble(index++, group.memory_mb);
          statement->BindDouble(index++, group.gpu_percent);
          statement->BindDouble(index++, group.network_mbps);
          if (has_disk_columns) statement->BindDouble(index++, group.disk_mbps);
          statement->BindInt(index++, rank(group.rank_cpu));
          statement->BindInt(index++, rank(group.rank_memory));
          if (has_disk_columns) statement->BindInt(index++, rank(group.rank_disk));
          statement->BindText(index++, "");
          statement->BindText(index++, "<aggregated>");
          if (!statement->Step()) ++failed;
        }
        if (failed > 0) {
          return {false,
                  fmt::format("Failed to store {} of {} process groups", failed, groups.size()), 0,
                  0};
        }

        LogDatabase(LogLevel::DEBUG,
                    fmt::format("[DB] Captured (aggregated) {} process groups for alert {} (CPU "
                                "list: {}, Memory list: {}, GPU list: {}, Network list: {})",
                                groups.size(), alert_id, cpu.size(), memory.size(), gpu.size(),
                                network.size()));
        return {true, "", 0, static_cast<std::int32_t>(groups.size())};
      },
      "CaptureProcessesForAlert");
}

}  // namespace Kestrune::Database
