#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/environment.h"
#include "Core/platform/base/event_log_sink.h"

class CategoryLogFile;
class LogSink;

// Message level and threshold. OFF is a threshold only: it suppresses every
// level, and a message logged at OFF is discarded. A value above OFF (a cast
// int) passes every threshold, prints as "UNK" and is reported as an error;
// a negative value falls below every threshold of 0 or more.
enum class LogLevel : int { TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF };

// The component a line belongs to; the value indexes the per-category level
// override and the category's log file. The name printed in each line and
// the base of the file name are the enumerator's name.
enum class LogCategory : int {
  service_main,
  service_engine,
  che_engine,
  database,
  sensors,
  http_server,
  grpc_server,
  network,
};

inline constexpr std::size_t kLogCategoryCount = 8;

// The current local time as "dd.mm.yyyy HH:MM:SS.mmm". Callers put "[", the
// stamp and "] " in front of their message; the logger strips that prefix
// again, so it never reaches a file.
std::string FormatLogTimestamp();
// The same for a given wall-clock reading.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point time);

// Process-wide set-up functions; each forwards to Logger::Instance().
void ResetLogComponentLevels();
void InitializeLogging(std::string_view application_name);
void SetLogComponentLevel(LogCategory category, std::optional<LogLevel> level);
void SetLogConsoleMirror(bool enabled);
// Must be called before any other thread logs (see Logger::SetLogDirectory).
void SetLogDirectory(const std::filesystem::path& base_directory);
void SetFileLoggingEnabled(bool enabled);
void SetGlobalLogLevel(LogLevel level);
void SetLogRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives);

// The service's logger. Every line is filtered by level (a global minimum
// with a per-category override), stripped of a leading caller stamp, built
// as "[yyyy-mm-dd HH:MM:SS.mmm] [LEVEL] [category] [file.cpp:line] text",
// echoed to standard output when the console mirror is on, reported to the
// event log when it is a warning or worse, handed to the attached sinks, and
// appended to the category's file under <base>/log. A file that reaches the
// size limit is moved to <base>/log/archived as
// "<base>.log.DDMMYYYY-HHMMSS.txt", keeping the newest archives per base.
// A file that cannot be opened or written is skipped for 10 s (steady time
// of the injected clock) and the failure is reported once to the event log
// until a back-off runs out.
//
// The process-wide instance is Logger::Instance(); tests construct their own
// with a fake clock, event-log sink and environment.
//
// Threading:
//  - Log, the level setters, the accessors and the other setters may be
//    called from any thread. Levels are atomics read without a lock.
//  - init_mutex_ guards the lazy set-up (category_files_, log_directory_,
//    archive_directory_ are written only under it). settings_mutex_ guards
//    base_directory_, file_logging_enabled_, console_mirror_ and the rotation
//    limits; it is held only to copy or store them. Order: init_mutex_ before
//    settings_mutex_; neither is held while a category file's mutex is taken.
//  - Each CategoryLogFile has its own mutex, held for the whole file step
//    (open, write, size test, rotation, pruning); categories write in
//    parallel.
//  - app_name_mutex_ guards app_name_ only (leaf lock).
//  - sinks_mutex_ is held shared while sinks are notified and exclusively by
//    AttachSink/DetachSink, so once DetachSink returns the sink receives
//    nothing more. A sink must not log to the same logger from OnLogLine.
//  - The console write and event-log reports run under no logger mutex.
//  - SetLogDirectory destroys the category files that the file step uses
//    without init_mutex_: call it only while no other thread logs (the
//    process entry calls it before starting any thread).
class Logger {
 public:
  explicit Logger(const kestrune::platform::Clock& clock = kestrune::platform::SystemClock(),
                  kestrune::platform::EventLogSink& event_log =
                      kestrune::platform::SystemEventLogSink(),
                  const kestrune::platform::Environment& environment =
                      kestrune::platform::SystemEnvironment());
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The one logger of the process (real clock, syslog, real environment).
  static Logger& Instance();

  // Never throws.
  void Log(LogCategory category, LogLevel level, std::string_view message,
           std::source_location location = std::source_location::current());

  // Whether Log would write a message of `level` in `category` (a category
  // outside the table writes nothing): a caller whose text is costly to
  // build asks first. Never throws.
  bool IsEnabled(LogCategory category, LogLevel level) const;

  int GetGlobalLevel() const;
  void SetGlobalLevel(LogLevel level);
  // Ignored for a category outside the table. An empty level (or a negative
  // one) makes the category follow the global level.
  void SetComponentLevel(LogCategory category, std::optional<LogLevel> level);
  void ResetComponentLevels();
  void SetConsoleMirror(bool enabled);

  // Sets the event-log source (empty means "Kestrune") and lets the
  // environment variable DEV_VERBOSE_CONSOLE ("1", "true", "yes", "on", any
  // letter case) switch the console mirror on; it never switches it off.
  void Initialize(std::string_view application_name);

  // One event-log entry under the current source name.
  void ReportToEventLog(kestrune::platform::EventLogType type, std::string_view text);

  // The message without a leading "[dd.mm.yyyy HH:MM:SS.mmm]" stamp and the
  // white space after it; white space before the stamp stays.
  static std::string StripTimestampPrefix(std::string_view message);

  // Lazy set-up of the folders and the eight category files; runs once until
  // SetLogDirectory.
  void EnsureDirectories();

  // The default base folder: the product data folder, else the executable's
  // folder, else the current folder.
  std::filesystem::path GetLogBaseDirectory() const;

  // <base>/log, after the lazy set-up; also when file logging is off and the
  // folder does not exist.
  std::filesystem::path GetLogDirectory();

  bool IsFileLoggingEnabled() const;

  // <folder>/<file_base>.log, or <folder>/<file_base>_<pid>.log.
  static std::filesystem::path MakeLogFileName(const std::filesystem::path& folder,
                                               std::string_view file_base, bool with_pid);

  // Moves the closed live file to <archive_folder>/<archive_base>.log.<stamp>.txt
  // and prunes that base's archives to the newest `max_archives`. Does not
  // test the size. Returns whether the live file was moved away; when it was
  // not (max_archives 0, or the move and the copy failed) it still holds its
  // lines.
  bool RotateIfNeeded(const std::filesystem::path& archive_folder,
                      const std::filesystem::path& live_path, std::string_view archive_base,
                      std::uint64_t max_archives);

  // Sets the base folder and returns the logger to the state before set-up:
  // the category files are closed and destroyed and the next passing line
  // sets up under the new folder. Must not run while another thread logs.
  void SetLogDirectory(const std::filesystem::path& base_directory);

  // Switching off skips the file step but leaves open files open; switching
  // on also clears the failure-report latch.
  void SetFileLoggingEnabled(bool enabled);

  // A zero argument keeps the stored value.
  void SetRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives);

  // Observers of every line that passes the threshold, independent of file
  // logging. The sink must outlive its attachment.
  void AttachSink(LogSink* sink);
  void DetachSink(LogSink* sink);

 private:
  // The level a message of the category at `index` needs: the category's
  // own level when set, else the global one.
  int ThresholdOf(unsigned index) const;
  // The file step for one line: open on demand, append and flush, rotate when
  // the file reached max_file_bytes, back off 10 s after a failure.
  void WriteToFile(CategoryLogFile& file, const std::string& line, std::uint64_t max_file_bytes,
                   std::uint64_t max_archives);
  // Reports `text` as an error unless a failure was already reported.
  void ReportFailureOnce(const std::string& text);
  void StartBackoff(CategoryLogFile& file);
  void PruneArchives(const std::filesystem::path& archive_folder, std::string_view archive_base,
                     std::uint64_t max_archives);
  std::string FormatLineTimestamp(kestrune::platform::Clock::WallTime time) const;
  std::string AppName() const;

  const kestrune::platform::Clock& clock_;
  kestrune::platform::EventLogSink& event_log_;
  const kestrune::platform::Environment& environment_;

  mutable std::mutex app_name_mutex_;
  std::string app_name_;  // guarded by app_name_mutex_; written under init_mutex_ too

  std::mutex init_mutex_;
  std::atomic<bool> initialized_{false};

  std::atomic<int> global_level_{static_cast<int>(LogLevel::INFO)};

  mutable std::mutex settings_mutex_;
  std::filesystem::path base_directory_;  // guarded by settings_mutex_
  bool file_logging_enabled_ = true;      // guarded by settings_mutex_
  bool console_mirror_ = false;           // guarded by settings_mutex_
  std::uint64_t max_file_bytes_;          // guarded by settings_mutex_
  std::uint64_t max_archives_;            // guarded by settings_mutex_

  // Written under init_mutex_; read by the file step after initialized_.
  std::vector<std::unique_ptr<CategoryLogFile>> category_files_;
  std::array<std::atomic<int>, kLogCategoryCount> component_levels_;
  std::filesystem::path log_directory_;
  std::filesystem::path archive_directory_;
  std::atomic<bool> failure_reported_{false};

  std::shared_mutex sinks_mutex_;
  std::vector<LogSink*> sinks_;  // guarded by sinks_mutex_
};
