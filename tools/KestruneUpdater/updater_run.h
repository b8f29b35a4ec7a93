#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/log_sink.h"

namespace kestrune::updater {

// The updater program: the service hands it a plan it cannot carry out
// itself (its own binary, the companion's) over an inherited descriptor;
// the updater stops the service, replaces the files with backups beside
// them, starts the service again, checks that it stays up and answers,
// and only then records the versions. A run that fails once it has
// stopped the service puts the old files back and starts the old service.

// Exit codes.
inline constexpr int kUpdaterFinished = 0;
inline constexpr int kUpdaterFailed = 1;   // refused or failed; see the log
inline constexpr int kUpdaterRejected = 2;  // bad arguments or plan; nothing touched

// The plan may not be larger than this.
inline constexpr std::size_t kMaxPlanBytes = 16u * 1024u * 1024u;

struct UpdaterArguments {
  int plan_fd = -1;
  std::filesystem::path log;
  std::string service;
};

// Exactly "--plan-handle <fd> --log <path> --service <name>" (the program
// name not included), a descriptor of 0 or more and no empty value.
std::optional<UpdaterArguments> ParseUpdaterArguments(const std::vector<std::string>& arguments);

// Reads the plan from `arguments.plan_fd` to its end (closing it), checks
// every record before anything changes, then stops, replaces, starts and
// verifies (StartedServiceCheck) as the plan says, through an update
// manager over `services`, and records the versions and removes the update
// folders once the services stay up. A failure after the first stop stops
// what the run started (ending a process that refuses the stop), restores
// every replaced target, starts the services it stopped once nothing of
// the new program holds them, holds them to the same check and records
// nothing. Lines go to Logger::Instance() under service_engine; the last
// is "Update finished", "Update rolled back: <reason>" (the old services
// run and answer), "Update rolled back, but service <name> is not running:
// <why>" (one line per such service) or the refusal. Returns one of the
// exit codes above.
//
// Threading: one run per process at a time; blocks for the whole update.
int RunUpdater(const UpdaterArguments& arguments, Kestrune::UpdateManagerServices services);

// Writes every line it is told of to a descriptor as
// "[YYYY-MM-DD HH:MM:SS.mmm] [LEVEL] text".
//
// Threading: OnLogLine may run on several threads; each line is one
// write(2) on an O_APPEND descriptor, so lines never interleave.
class UpdaterLogFile final : public LogSink {
 public:
  explicit UpdaterLogFile(int fd) : fd_(fd) {}
  void OnLogLine(LogCategory category, LogLevel level, std::string_view text,
                 std::string_view line) override;

  // The line as written: the stamp and level of the logger's `line`, then
  // `text`.
  static std::string Format(std::string_view text, std::string_view line);

 private:
  int fd_;
};

}  // namespace kestrune::updater
