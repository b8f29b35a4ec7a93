/*
 * Implements the process-wide logger. Log filters each message by the per-category override or the
 * global level, sets up the folders and per-category file records on first use, builds one line
 * and hands it to the console, the event log, the attached sinks and the category file. Levels are
 * atomics read without locks. The console, file and rotation settings sit under settings_mutex_,
 * the set-up state under init_mutex_, and each file under its own mutex. WriteToFile falls back to
 * a pid-suffixed name and backs off after failures, and it archives and prunes a file that has
 * reached the size limit.
 */
#include "Core/shared-utils/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/process.h"
#include "Core/shared-utils/category_log_file.h"
#include "Core/shared-utils/log_sink.h"

namespace fs = std::filesystem;
using kestrune::platform::Clock;
using kestrune::platform::EventLogType;

namespace {

// Each line falls back to these limits when a stored limit is zero, so a zero size or a zero
// archive count never reaches the rotation code from Log.
constexpr std::uint64_t kDefaultMaxFileBytes = 2ULL * 1024 * 1024;
constexpr std::uint64_t kDefaultMaxArchives = 10;
constexpr auto kFailureBackoff = std::chrono::seconds(10);
constexpr const char* kDefaultAppName = "Kestrune";
// Any stored value below zero means the category has no override and ThresholdOf uses the global
// level.
constexpr int kUnsetLevel = -1;

// `name` appears in every formatted line, and `file_base` names the category's live file and its
// archives.
struct CategoryEntry {
  int id;
  const char* name;
  const char* file_base;
};

// Kept in id order: the id is the index of the override and the file record.
constexpr std::array<CategoryEntry, kLogCategoryCount> kCategories{{
    {0, "service_main", "service_main"},
    {1, "service_engine", "service_engine"},
    {2, "che_engine", "che_engine"},
    {3, "database", "database"},
    {4, "sensors", "sensors"},
    {5, "http_server", "http_server"},
    {6, "grpc_server", "grpc_server"},
    {7, "network", "network"},
}};

// Maps the integer value of a level to its name; any value outside 0..5 prints UNK.
const char* LevelName(int level) {
  switch (level) {
    case 0: return "TRACE";
    case 1: return "DEBUG";
    case 2: return "INFO";
    case 3: return "WARN";
    case 4: return "ERROR";
    case 5: return "FATAL";
    default: return "UNK";
  }
}

// The same set as isspace in the C locale, with no locale lookup and no risk from a negative char.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits a wall-clock reading into local broken-down time and milliseconds.
std::pair<std::tm, int> SplitLocal(std::chrono::system_clock::time_point time) {
  // Flooring, unlike truncation, keeps the millisecond part within 0..999 for times before the
  // epoch too: -0.25 s splits into -1 s and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::tm local = kestrune::platform::ToLocalTime(
      static_cast<std::time_t>(seconds.time_since_epoch().count()));
  return {local, static_cast<int>(millis)};
}

std::string FormatLocal(std::chrono::system_clock::time_point time, const char* pattern) {
  const auto [local, millis] = SplitLocal(time);
  char buffer[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which would leave only the
  // milliseconds. Both patterns used here produce 19 characters.
  const std::size_t n = std::strftime(buffer, sizeof(buffer), pattern, &local);
  // Milliseconds are zero-padded to three digits, so 7 ms is written as .007.
  return fmt::format("{}.{:03}", std::string_view(buffer, n), millis);
}

std::string_view BaseName(std::string_view file) {
  // Both separators are searched, so a source path in either style is cut down to its file name.
  const auto slash = file.find_last_of("/\\");
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

std::string FormatLogTimestamp() {
  return FormatLogTimestamp(kestrune::platform::SystemClock().WallNow());
}

std::string FormatLogTimestamp(std::chrono::system_clock::time_point time) {
  // StripTimestampPrefix recognises exactly this day-first shape, so a message that carries such a
  // stamp loses it before the line gets the logger's own.
  return FormatLocal(time, "%d.%m.%Y %H:%M:%S");
}

void ResetLogComponentLevels() { Logger::Instance().ResetComponentLevels(); }
void InitializeLogging(std::string_view application_name) {
  Logger::Instance().Initialize(application_name);
}
void SetLogComponentLevel(LogCategory category, std::optional<LogLevel> level) {
  Logger::Instance().SetComponentLevel(category, level);
}
void SetLogConsoleMirror(bool enabled) { Logger::Instance().SetConsoleMirror(enabled); }
void SetLogDirectory(const fs::path& base_directory) {
  Logger::Instance().SetLogDirectory(base_directory);
}
void SetFileLoggingEnabled(bool enabled) { Logger::Instance().SetFileLoggingEnabled(enabled); }
void SetGlobalLogLevel(LogLevel level) { Logger::Instance().SetGlobalLevel(level); }
void SetLogRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives) {
  Logger::Instance().SetRotationLimits(max_file_bytes, max_archives);
}

Logger::Logger(const Clock& clock, kestrune::platform::EventLogSink& event_log,
               const kestrune::platform::Environment& environment)
    : clock_(clock),
      event_log_(event_log),
      environment_(environment),
      max_file_bytes_(kDefaultMaxFileBytes),
      max_archives_(kDefaultMaxArchives) {
  // Each category starts with no override, which means it follows the global level.
  for (auto& level : component_levels_) level.store(kUnsetLevel, std::memory_order_relaxed);
}

Logger::~Logger() = default;

// Built on the first call; the language serializes construction when several threads make that
// first call at once.
Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

// An index past the table uses the global level, and an override of 0 or more replaces it. With a
// global WARN and che_engine at TRACE, TRACE lines from che_engine pass while the other categories
// stay at WARN.
int Logger::ThresholdOf(unsigned index) const {
  int threshold = global_level_.load(std::memory_order_relaxed);
  if (index < kLogCategoryCount) {
    const int override_level = component_levels_[index].load(std::memory_order_relaxed);
    if (override_level >= 0) threshold = override_level;
  }
  return threshold;
}

bool Logger::IsEnabled(LogCategory category, LogLevel level) const {
  const auto index = static_cast<unsigned>(category);
  // OFF as a message level is never enabled, whatever the threshold.
  if (level == LogLevel::OFF || index >= kLogCategoryCount) return false;
  return static_cast<int>(level) >= ThresholdOf(index);
}

void Logger::Log(LogCategory category, LogLevel level, std::string_view message,
                 std::source_location location) {
  const int level_value = static_cast<int>(level);
  // Repeats the IsEnabled filter so a filtered message costs no formatting. An unknown category
  // gets through here but stops at the file-record size check below.
  if (level == LogLevel::OFF) return;
  const auto index = static_cast<unsigned>(category);
  if (level_value < ThresholdOf(index)) return;

  try {
    // Set-up happens on the first line that passes the filter, so while everything is filtered out
    // no folder is created.
    EnsureDirectories();
    if (index >= category_files_.size()) return;

    bool file_logging = false;
    bool console = false;
    std::uint64_t max_bytes = 0;
    std::uint64_t max_archives = 0;
    {
      // The settings are copied under the lock and used after it is released, so the formatting
      // and I/O below hold no settings lock.
      std::lock_guard lock(settings_mutex_);
      file_logging = file_logging_enabled_;
      console = console_mirror_;
      max_bytes = max_file_bytes_ != 0 ? max_file_bytes_ : kDefaultMaxFileBytes;
      max_archives = max_archives_ != 0 ? max_archives_ : kDefaultMaxArchives;
    }

    // The event log and the sinks receive `text`, the message without a caller stamp; only the
    // console and the file receive the full `line`.
    const std::string text = StripTimestampPrefix(message);
    const Clock::WallTime now = clock_.WallNow();
    const std::string line =
        fmt::format("[{}] [{}] [{}] [{}:{}] {}", FormatLineTimestamp(now), LevelName(level_value),
                    kCategories[index].name, BaseName(location.file_name()), location.line(),
                    text);

    if (console) {
      const std::string with_newline = line + '\n';
      std::fwrite(with_newline.data(), 1, with_newline.size(), stdout);
      std::fflush(stdout);
    }

    // Every level from ERROR up is reported as an error and WARN as a warning. Lower levels never
    // reach the event log.
    if (level_value >= static_cast<int>(LogLevel::ERROR)) {
      ReportToEventLog(EventLogType::kError, text);
    } else if (level == LogLevel::WARN) {
      ReportToEventLog(EventLogType::kWarning, text);
    }

    {
      // The shared lock lets several threads notify the sinks at once, and AttachSink and
      // DetachSink take the lock exclusively, so the list cannot change during a call.
      std::shared_lock lock(sinks_mutex_);
      for (LogSink* sink : sinks_) sink->OnLogLine(category, level, text, line);
    }

    if (file_logging) WriteToFile(*category_files_[index], line, max_bytes, max_archives);
  } catch (...) {
    // Logging must never take its caller down; a line that cannot be built
    // (out of memory) or an observer that throws only loses this line.
  }
}

int Logger::GetGlobalLevel() const { return global_level_.load(std::memory_order_relaxed); }

void Logger::SetGlobalLevel(LogLevel level) {
  global_level_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::SetComponentLevel(LogCategory category, std::optional<LogLevel> level) {
  const auto index = static_cast<unsigned>(category);
  if (index >= kLogCategoryCount) return;
  // nullopt stores the unset marker, which makes the category follow the global level again.
  component_levels_[index].store(level ? static_cast<int>(*level) : kUnsetLevel,
                                 std::memory_order_relaxed);
}

void Logger::ResetComponentLevels() {
  for (auto& level : component_levels_) level.store(kUnsetLevel, std::memory_order_relaxed);
}

void Logger::SetConsoleMirror(bool enabled) {
  std::lock_guard lock(settings_mutex_);
  console_mirror_ = enabled;
}

void Logger::Initialize(std::string_view application_name) {
  // init_mutex_ serializes this with set-up, so a name given before the first line is the name
  // set-up keeps.
  std::lock_guard init_lock(init_mutex_);
  {
    std::lock_guard name_lock(app_name_mutex_);
    app_name_ = application_name.empty() ? std::string(kDefaultAppName)
                                         : std::string(application_name);
  }
  const auto verbose = environment_.Get("DEV_VERBOSE_CONSOLE");
  if (!verbose) return;
  std::string value = *verbose;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The value is compared in lower case, so "TRUE" or "On" also count. This can only switch the
  // console mirror on; an unset or other value leaves it as it was.
  if (value == "1" || value == "true" || value == "yes" || value == "on") {
    std::lock_guard settings_lock(settings_mutex_);
    console_mirror_ = true;
  }
}

std::string Logger::AppName() const {
  std::lock_guard lock(app_name_mutex_);
  return app_name_;
}

void Logger::ReportToEventLog(EventLogType type, std::string_view text) {
  std::string source = AppName();
  // Before the set-up or Initialize has named the source, reports go out
  // under the product name rather than an empty source.
  if (source.empty()) source = kDefaultAppName;
  event_log_.Report(source, type, text);
}

std::string Logger::StripTimestampPrefix(std::string_view message) {
  // "[dd.mm.yyyy HH:MM:SS.mmm]": the stamp FormatLogTimestamp produces.
  static constexpr std::string_view kShape = "[00.00.0000 00:00:00.000]";
  std::string copy(message);
  std::size_t i = 0;
  while (i < copy.size() && IsSpace(copy[i])) ++i;
  // Unless the rest of the text can hold a whole stamp, the message comes back unchanged.
  if (copy.size() - i < kShape.size()) return copy;
  for (std::size_t k = 0; k < kShape.size(); ++k) {
    const char expected = kShape[k];
    const char actual = copy[i + k];
    // Each '0' in the shape matches any digit, and every other character must match exactly, so a
    // stamp with a single-digit day or missing milliseconds is left in place.
    if (expected == '0' ? !IsDigit(actual) : actual != expected) return copy;
  }
  std::size_t j = i + kShape.size();
  while (j < copy.size() && IsSpace(copy[j])) ++j;
  // Spaces before the stamp are kept. The stamp and the spaces after it are removed, so the text
  // starts right where the stamp was.
  copy.erase(i, j - i);
  return copy;
}

void Logger::EnsureDirectories() {
  // Double-checked: this acquire load pairs with the release store at the end, so a thread that
  // sees true also sees the filled category_files_ and the folder paths.
  if (initialized_.load(std::memory_order_acquire)) return;
  std::lock_guard init_lock(init_mutex_);
  if (initialized_.load(std::memory_order_relaxed)) return;

  {
    std::lock_guard name_lock(app_name_mutex_);
    if (app_name_.empty()) app_name_ = kDefaultAppName;
  }

  fs::path base;
  bool file_logging = false;
  {
    std::lock_guard settings_lock(settings_mutex_);
    base = base_directory_;
    file_logging = file_logging_enabled_;
  }
  // A base given by SetLogDirectory wins; otherwise the fallback chain below is used.
  if (base.empty()) base = GetLogBaseDirectory();
  log_directory_ = base / "log";
  archive_directory_ = log_directory_ / "archived";

  // While file logging is off no folders are made here; WriteToFile creates any that are missing
  // when it opens a file.
  if (file_logging) {
    const fs::path product = kestrune::platform::ProductFolder(environment_).value_or(fs::path());
    const std::pair<const fs::path*, const char*> folders[] = {
        {&log_directory_, "Failed to create log directory '{}': {}"},
        {&archive_directory_, "Failed to create log archive directory '{}': {}"},
    };
    for (const auto& [folder, pattern] : folders) {
      std::error_code ec;
      // Any failed folder turns file logging off until SetFileLoggingEnabled(true) is called. Both
      // folders are still tried, but ReportFailureOnce lets only the first failure through.
      if (!kestrune::platform::CreateFolders(*folder, product, ec)) {
        ReportFailureOnce(fmt::format(fmt::runtime(pattern), folder->string(), ec.message()));
        std::lock_guard settings_lock(settings_mutex_);
        file_logging_enabled_ = false;
      }
    }
  }

  // The records are built even with file logging off, so a later enable finds them ready. Each
  // record's index equals its category id.
  category_files_.clear();
  category_files_.reserve(kCategories.size());
  for (const auto& entry : kCategories) {
    category_files_.push_back(
        std::make_unique<CategoryLogFile>(entry.id, entry.name, entry.file_base));
  }
  initialized_.store(true, std::memory_order_release);
}

fs::path Logger::GetLogBaseDirectory() const {
  // The product folder comes first, then the executable's folder, then the current directory; "."
  // is used when even that cannot be read.
  if (auto product = kestrune::platform::ProductFolder(environment_)) return *product;
  if (auto executable = kestrune::platform::ExecutablePath()) return executable->parent_path();
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

fs::path Logger::GetLogDirectory() {
  EnsureDirectories();
  // SetLogDirectory clears the path under this same lock, so the read here never sees it
  // half-written.
  std::lock_guard init_lock(init_mutex_);
  return log_directory_;
}

bool Logger::IsFileLoggingEnabled() const {
  std::lock_guard lock(settings_mutex_);
  return file_logging_enabled_;
}

fs::path Logger::MakeLogFileName(const fs::path& folder, std::string_view file_base,
                                 bool with_pid) {
  if (with_pid) {
    // The suffix gives each process its own name, e.g. che_engine_4120.log beside che_engine.log.
    return folder / fmt::format("{}_{}.log", file_base, kestrune::platform::CurrentProcessId());
  }
  return folder / fmt::format("{}.log", file_base);
}

bool Logger::RotateIfNeeded(const fs::path& archive_folder, const fs::path& live_path,
                            std::string_view archive_base, std::uint64_t max_archives) {
  // A zero limit leaves the live file where it is and returns false.
  if (max_archives == 0) return false;

  const std::tm local = SplitLocal(clock_.WallNow()).first;
  // The stamp reads day, month, year, hyphen, then hours, minutes and seconds. Two rotations
  // within the same second get the same archive name.
  const std::string stamp =
      fmt::format("{:02}{:02}{:04}-{:02}{:02}{:02}", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  const fs::path archive_path = archive_folder / fmt::format("{}.log.{}.txt", archive_base, stamp);

  std::error_code ec;
  const bool moved = kestrune::platform::MoveFileReplacing(live_path, archive_path, ec);

  // Pruning runs whether or not the move succeeded.
  PruneArchives(archive_folder, archive_base, max_archives);
  return moved;
}

void Logger::PruneArchives(const fs::path& archive_folder, std::string_view archive_base,
                           std::uint64_t max_archives) {
  struct Archive {
    fs::path path;
    std::optional<fs::file_time_type> written;
  };
  const std::string prefix = fmt::format("{}.log.", archive_base);
  constexpr std::string_view kSuffix = ".txt";

  std::vector<Archive> archives;
  std::error_code ec;
  // Any directory error abandons pruning, so a partial listing never decides what gets deleted.
  fs::directory_iterator it(archive_folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const bool regular = it->is_regular_file(ec);
    if (ec) return;
    if (!regular) continue;
    const std::string name = it->path().filename().string();
    // Only names of the form <base>.log.<stamp>.txt count. A pid-suffixed base such as
    // che_engine_4120 does not match the prefix of che_engine, so each base prunes only its own
    // archives.
    if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    archives.push_back({it->path(), time_ec ? std::nullopt : std::optional(written)});
  }
  if (ec) return;
  // Nothing is deleted until there are more than max_archives; with 10 allowed and 12 found, the
  // two that sort last go.
  if (archives.size() <= max_archives) return;

  // Newest first; archives whose time could not be read go last. Equal (or
  // missing) times are ordered by path, greater first, so the order is total.
  std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
    if (a.written.has_value() != b.written.has_value()) return a.written.has_value();
    if (a.written && *a.written != *b.written) return *a.written > *b.written;
    return a.path.string() > b.path.string();
  });
  for (std::size_t i = static_cast<std::size_t>(max_archives); i < archives.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(archives[i].path, remove_ec);
  }
}

void Logger::SetLogDirectory(const fs::path& base_directory) {
  {
    std::lock_guard settings_lock(settings_mutex_);
    // The new base is stored first, so the next set-up, which reads it under settings_mutex_,
    // picks it up.
    base_directory_ = base_directory;
  }
  std::lock_guard init_lock(init_mutex_);
  for (auto& file : category_files_) {
    // Taking each file's mutex waits for any write in progress before its stream is closed.
    std::lock_guard file_lock(file->mutex);
    if (file->stream.is_open()) file->stream.close();
  }
  category_files_.clear();
  log_directory_.clear();
  archive_directory_.clear();
  // Clearing the flag lets a failure under the new base be reported again. Setting initialized_ to
  // false last makes the next line run set-up again.
  failure_reported_.store(false);
  initialized_.store(false, std::memory_order_release);
}

void Logger::SetFileLoggingEnabled(bool enabled) {
  std::lock_guard lock(settings_mutex_);
  file_logging_enabled_ = enabled;
  // Re-enabling re-arms the one-time failure report.
  if (enabled) failure_reported_.store(false);
}

void Logger::SetRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives) {
  std::lock_guard lock(settings_mutex_);
  // A zero keeps the current limit instead of disabling rotation or archiving.
  if (max_file_bytes != 0) max_file_bytes_ = max_file_bytes;
  if (max_archives != 0) max_archives_ = max_archives;
}

void Logger::AttachSink(LogSink* sink) {
  if (sink == nullptr) return;
  std::unique_lock lock(sinks_mutex_);
  // Null and duplicates are ignored, so each sink hears of every line once.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void Logger::DetachSink(LogSink* sink) {
  std::unique_lock lock(sinks_mutex_);
  // Removes every copy, and a sink that was never attached is simply not found. The exclusive lock
  // waits for any OnLogLine in progress, so once this returns the sink can be destroyed.
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void Logger::ReportFailureOnce(const std::string& text) {
  // exchange makes the report happen once across all threads until the flag is reset: at the end
  // of a back-off, by SetLogDirectory, or by re-enabling file logging.
  if (!failure_reported_.exchange(true)) ReportToEventLog(EventLogType::kError, text);
}

void Logger::StartBackoff(CategoryLogFile& file) {
  file.backoff_active = true;
  // The steady clock keeps a wall-clock change from stretching or skipping the ten-second pause.
  file.retry_after = clock_.SteadyNow() + kFailureBackoff;
}

std::string Logger::FormatLineTimestamp(Clock::WallTime time) const {
  return FormatLocal(time, "%Y-%m-%d %H:%M:%S");
}

void Logger::WriteToFile(CategoryLogFile& file, const std::string& line,
                         std::uint64_t max_file_bytes, std::uint64_t max_archives) {
  std::lock_guard lock(file.mutex);

  if (file.backoff_active) {
    // Lines that arrive during the back-off are dropped, not queued.
    if (clock_.SteadyNow() < file.retry_after) return;
    file.backoff_active = false;
    // Re-arming before the retry lets a repeated failure be reported again, at most about once per
    // back-off.
    failure_reported_.store(false);
    if (file.stream.is_open()) file.stream.close();
  }

  if (!file.stream.is_open()) {
    // The folders may be missing when file logging was off at set-up or
    // someone removed them; a failure here shows up as a failed open.
    const fs::path product = kestrune::platform::ProductFolder(environment_).value_or(fs::path());
    for (const fs::path* folder : {&log_directory_, &archive_directory_}) {
      std::error_code ec;
      if (!fs::exists(*folder, ec)) kestrune::platform::CreateFolders(*folder, product, ec);
    }

    file.path = MakeLogFileName(log_directory_, file.file_base, file.use_pid_suffix);
    // clear() resets the failbits left by an earlier failed open or write; without it the reopened
    // stream would stay failed.
    file.stream.clear();
    file.stream.open(file.path, std::ios::out | std::ios::app);
    if (!file.stream.is_open()) {
      // Another process may hold the plain name; fall back to a name of our
      // own for the rest of this record's life.
      file.use_pid_suffix = true;
      file.path = MakeLogFileName(log_directory_, file.file_base, true);
      file.stream.clear();
      file.stream.open(file.path, std::ios::out | std::ios::app);
    }
    if (!file.stream.is_open()) {
      StartBackoff(file);
      ReportFailureOnce(fmt::format("Failed to open log file '{}'.", file.path.string()));
      return;
    }
  }

  // A full disk does not throw; it leaves the stream failed, and a failed
  // stream drops every later line silently. Treat it like any write error:
  // report, close and retry after the back-off with a fresh stream.
  bool written = false;
  try {
    file.stream << line << '\n';
    file.stream.flush();
    // The stream state after the flush decides success, so a failed flush counts as a failed write
    // even though nothing threw.
    written = static_cast<bool>(file.stream);
  } catch (...) {
    written = false;
  }
  if (!written) {
    ReportFailureOnce(fmt::format("Failed writing to log file '{}'.", file.path.string()));
    StartBackoff(file);
    if (file.stream.is_open()) file.stream.close();
    return;
  }
  // Only a successful write clears the retry time, and backoff_active is already false at this
  // point.
  file.retry_after = Clock::SteadyTime{};

  std::error_code size_ec;
  // The size comes from the disk after the flush. With the 2 MiB default, the line that brings the
  // file to 2097152 bytes or more triggers rotation. If the size cannot be read, rotation waits
  // for a later line.
  const std::uintmax_t size = fs::file_size(file.path, size_ec);
  if (size_ec || size < max_file_bytes) return;

  file.stream.flush();
  file.stream.close();
  // A pid-suffixed file archives under a pid-suffixed base as well, so its archives and their
  // pruning stay apart from the plain name's.
  const std::string archive_base =
      file.use_pid_suffix
          ? fmt::format("{}_{}", file.file_base, kestrune::platform::CurrentProcessId())
          : file.file_base;
  const bool archived = RotateIfNeeded(archive_directory_, file.path, archive_base, max_archives);

  if (archived) {
    // Start the new file empty even if another process recreated the name
    // in the meantime.
    file.stream.clear();
    // Opening with trunc and closing at once leaves an empty file under the live name.
    file.stream.open(file.path, std::ios::out | std::ios::trunc);
    file.stream.close();
  }
  // When the live file could not be archived it still holds its only copy
  // of the lines: keep appending to it instead of truncating.
  file.stream.clear();
  file.stream.open(file.path, std::ios::out | std::ios::app);
  // A failed reopen starts the back-off, and the first line after it tries a fresh open.
  if (!file.stream.is_open()) {
    ReportFailureOnce(
        fmt::format("Failed to reopen log file '{}' after rotation.", file.path.string()));
    StartBackoff(file);
  }
}
