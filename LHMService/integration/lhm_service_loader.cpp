/*
 * Runs the companion sensor program and talks to it over one record-based connection. Initialize
 * creates and configures a job object, finds a trusted executable, checks the endpoint folder,
 * asks an older instance to end, spawns the child, assigns it to the job and then waits for its
 * endpoint, recording the pid once connected. GetAllSensors sends one request, reads one reply
 * record, cuts it into six sections with CutSections and parses each with ParseSensorDataJson into
 * a fresh AllSensorData, which also becomes the cache the per-section getters return. Shutdown
 * asks the child to end, kills it if needed and forgets its pid. `pipe_handle`, `connected` and
 * `process_info` are shared by all these steps, and OpenVerifiedPipe checks the peer's pid against
 * `process_info` only once a child has been started.
 */
#include "LHMService/integration/lhm_service_loader.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <source_location>
#include <system_error>

#include "Core/platform/process/child_process.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/trust/path_trust.h"
#include "Core/platform/net/pipe_path.h"
#include "Core/platform/base/process.h"
#include "Core/shared-utils/logger.h"
#include "LHMService/integration/lhm_process_record.h"
#include "LHMService/integration/seqpacket_pipe_transport.h"

namespace kestrune::hardware {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each request is one newline-terminated record; the transport sends it as one packet.
constexpr std::string_view kBatchRequest = "BATCH:ALL\n";
constexpr std::string_view kShutdownRequest = "SHUTDOWN\n";

// One read of at most 65535 bytes into a 64 KiB buffer, with room for the
// terminating NUL.
constexpr std::size_t kReplyBufferSize = 65536;
// One byte is held back so that `buffer[bytes_read] = '\0'` in GetAllSensors always stays inside
// the 65536-byte buffer.
constexpr std::size_t kMaxReplyBytes = kReplyBufferSize - 1;
// A section whose payload is exactly this text is skipped, so its list stays empty.
constexpr std::string_view kInitializingMarker = "INITIALIZING";
// Parse failures of payloads this short are not worth a log line.
constexpr std::size_t kSilentParseFailureLength = 10;

// Launcher timing.
constexpr auto kOlderInstanceGrace = 250ms;
// After the 250 ms grace, StopOlderInstance probes up to 20 times at 50 ms intervals, about one
// more second in all.
constexpr int kOlderInstancePolls = 20;
constexpr auto kOlderInstancePollInterval = 50ms;
constexpr auto kFirstConnectDelay = 300ms;
// WaitForEndpoint allows up to 200 attempts 200 ms apart, roughly 40 s after the first 300 ms
// delay, and checks for an early exit on attempts 0, 10, …, 190.
constexpr int kConnectAttempts = 200;
constexpr auto kConnectInterval = 200ms;
constexpr int kExitCheckEvery = 10;
constexpr auto kShutdownGrace = 100ms;
// Upper bound of each WaitForExit in AbandonStart and Shutdown.
constexpr auto kTerminateWait = 2000ms;

constexpr std::uint32_t kJobLimitFlags =
    platform::kJobLimitKillOnJobClose | platform::kJobLimitBreakawayOk;
// Compared against codes from the job layer and from WindowsErrorFromErrno.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotSupported = 50;

// Candidate folders below G, the folder three levels above E.
constexpr const char* kDebugBuildFolder = "apps/lhm-service/bin/Debug/net8.0";
constexpr const char* kReleaseBuildFolder = "apps/lhm-service/bin/Release/net8.0";
// G is E with its last component dropped three times; for E = /opt/k/x/y, G = /opt.
constexpr int kBuildTreeDepth = 3;

constexpr const char* kCacheFolderName = "lhm-cache";
constexpr const char* kTempFolderName = "temp";

// The reply's six sections, in order.
struct Section {
  std::string_view tag;
  // A pointer to member, so one loop in GetAllSensors fills whichever list the section names.
  std::vector<LHMSensorData> AllSensorData::*list;
};
constexpr std::array<Section, 6> kSections = {{
    {"CPU:", &AllSensorData::cpu},
    {"GPU:", &AllSensorData::gpu},
    {"MEMORY:", &AllSensorData::memory},
    {"STORAGE:", &AllSensorData::storage},
    {"MOTHERBOARD:", &AllSensorData::motherboard},
    {"BATTERY:", &AllSensorData::battery},
}};
// Positions of MOTHERBOARD and BATTERY within kSections, which CutSections handles specially; they
// must follow the array's order.
constexpr std::size_t kMotherboardSection = 4;
constexpr std::size_t kBatterySection = 5;

void Log(LogLevel level, std::string_view message,
         std::source_location location = std::source_location::current()) {
  // Every line goes to the sensors category and carries the caller's source location.
  Logger::Instance().Log(LogCategory::sensors, level, message, location);
}

std::string Code(std::uint32_t code) { return std::to_string(code); }

// Drops the carriage returns and line feeds at the end, unless there is
// nothing else.
std::string_view TrimTrailingLineBreaks(std::string_view payload) {
  // For "{…}\r\n" this gives "{…}"; a payload that is only "\r\n" comes back unchanged.
  const auto last = payload.find_last_not_of("\r\n");
  if (last == std::string_view::npos) return payload;
  return payload.substr(0, last + 1);
}

// Cuts the payload of each section out of the reply. A tag counts at its
// first occurrence anywhere. Sections 1 to 4 end one character before the
// next section's tag and need it; MOTHERBOARD ends before BATTERY or at the
// end; BATTERY runs to the end. Tags out of order give the rest of the
// reply.
std::array<std::optional<std::string_view>, kSections.size()> CutSections(std::string_view reply) {
  std::array<std::size_t, kSections.size()> positions{};
  // A missing tag leaves npos, which `found` tests.
  for (std::size_t i = 0; i < kSections.size(); ++i) positions[i] = reply.find(kSections[i].tag);
  const auto found = [&](std::size_t i) { return positions[i] != std::string_view::npos; };
  const auto until_next = [&](std::size_t i, std::size_t next) {
    const std::size_t start = positions[i] + kSections[i].tag.size();
    const std::size_t rest = reply.size() - start;
    // Computed signed so that a next tag lying before this payload's start gives a negative gap
    // and so the rest of the reply. For "CPU:{a}\nGPU:{b}", start is 4, GPU is at 8, the gap is 3
    // and the payload is "{a}"; the one character dropped is whatever precedes the next tag.
    const long long gap = static_cast<long long>(positions[next]) - static_cast<long long>(start) - 1;
    const std::size_t length = gap < 0 ? rest : std::min(rest, static_cast<std::size_t>(gap));
    return reply.substr(start, length);
  };
  const auto to_end = [&](std::size_t i) {
    // Only the payloads that run to the end are trimmed; until_next leaves line breaks inside its
    // range.
    return TrimTrailingLineBreaks(reply.substr(positions[i] + kSections[i].tag.size()));
  };

  std::array<std::optional<std::string_view>, kSections.size()> payloads;
  // CPU to STORAGE each need their successor's tag as well, so a CPU tag without a GPU tag yields
  // no CPU payload.
  for (std::size_t i = 0; i < kMotherboardSection; ++i) {
    if (found(i) && found(i + 1)) payloads[i] = until_next(i, i + 1);
  }
  if (found(kMotherboardSection)) {
    payloads[kMotherboardSection] = found(kBatterySection)
                                        ? until_next(kMotherboardSection, kBatterySection)
                                        : to_end(kMotherboardSection);
  }
  if (found(kBatterySection)) payloads[kBatterySection] = to_end(kBatterySection);
  return payloads;
}

std::string NotFoundText(const fs::path& e) {
  // Only the first two candidates are named here, though FindExecutable also searches the build
  // folders.
  return "LibreHardwareMonitor service not found!\n\n"
         "Please ensure KestruneLHMService.exe is located in one of these locations:\n"
         "1. " + (e / "LHM").string() + "/ (recommended)\n"
         "2. " + e.string() + "/\n\n"
         "Without this service, temperature and advanced sensor data will not be available.";
}

std::string StartFailureText(std::uint32_t first, std::uint32_t second, const fs::path& program) {
  std::string text = "Failed to start LibreHardwareMonitor service!\n\n";
  // An access-denied code from either attempt replaces the code details with the administrator
  // hint.
  if (first == kErrorAccessDenied || second == kErrorAccessDenied) {
    return text +
           "Access denied - Please run Kestrune as Administrator for full sensor support.\n\n"
           "Without administrator privileges, temperature and voltage sensors will not be available.";
  }
  return text + "First error: " + Code(first) + "\n" + "Second error: " + Code(second) + "\n" +
         "Path: " + program.string() + "\n\n" +
         "Please check that the file is not corrupted and has proper permissions.";
}

}  // namespace

LHMServiceWrapper::LHMServiceWrapper(LHMServiceWrapperOptions options)
    : options_(std::move(options)) {
  // When neither the option nor the executable path gives a folder, E stays empty and
  // FindExecutable checks no candidate.
  if (options_.executable_folder) {
    executable_folder_ = *options_.executable_folder;
  } else if (const auto self = platform::ExecutablePath()) {
    executable_folder_ = self->parent_path();
  }
  // The injected root wins; otherwise ProgramDataFolder, which may leave `data_root_` empty.
  data_root_ = options_.data_root ? options_.data_root : platform::ProgramDataFolder();
  if (data_root_) {
    // The endpoint is derived from the pipe name under D/product; any error text is kept for
    // Initialize's refusal message.
    auto endpoint = platform::PipeSocketPath(kLHMPipeName, *data_root_ / platform::kProductFolderName);
    endpoint_ = std::move(endpoint.path);
    endpoint_error_ = std::move(endpoint.error);
  } else {
    endpoint_error_ = "no data folder";
  }
  transport_ = options_.transport;
  // An injected transport is used as given; the default one exists only when an endpoint path was
  // derived, so otherwise `transport_` stays null and OpenVerifiedPipe always yields -1.
  if (!transport_ && endpoint_) transport_ = std::make_shared<SeqPacketPipeTransport>(*endpoint_);
}

// The destructor stops the child even when the owner never calls Shutdown.
LHMServiceWrapper::~LHMServiceWrapper() { Shutdown(); }

void LHMServiceWrapper::Trace(std::string_view event) const {
  if (options_.trace_for_test) options_.trace_for_test(event);
}

bool LHMServiceWrapper::WaitUnlessStopped(platform::Clock::Duration duration) const {
  const std::stop_token& token = options_.stop_token;
  // A stop that is already pending returns false without waiting at all.
  if (token.stop_requested()) return false;
  std::mutex mutex;
  std::condition_variable woken;
  // Registered before the lock is taken: the callback runs at once (and
  // locks) when a stop is already pending.
  std::stop_callback on_stop(token, [&] {
    std::lock_guard lock(mutex);
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  const auto deadline = options_.clock->SteadyNow() + duration;
  // The predicate is rechecked on every wakeup, so this returns at the deadline or at the first
  // stop, whichever comes first.
  options_.clock->WaitUntil(woken, lock, deadline, [&] { return token.stop_requested(); });
  // True only when the whole duration passed with no stop.
  return !token.stop_requested();
}

// --- The exchange ----------------------------------------------------------

int LHMServiceWrapper::OpenVerifiedPipe() const {
  if (!transport_) return -1;
  const int handle = transport_->Open();
  if (handle < 0) return -1;
  const auto peer = transport_->Peer(handle);
  // The uid must be our effective uid. The pid is compared only while `process_info` holds a
  // started child, so before the spawn (in StopOlderInstance) any same-uid peer is accepted.
  const bool trusted = peer && peer->uid == ::geteuid() &&
                       (!process_info.valid() || peer->pid == process_info.pid());
  if (!trusted) {
    // A refused connection is closed here, so callers only ever receive handles they must close.
    transport_->Close(handle);
    return -1;
  }
  return handle;
}

bool LHMServiceWrapper::ConnectPipe() const {
  // Overwrites `pipe_handle` without closing the old handle; callers close first, as
  // drop_connection does. On failure `pipe_handle` becomes -1.
  pipe_handle = OpenVerifiedPipe();
  if (pipe_handle < 0) return false;
  connected = true;
  return true;
}

void LHMServiceWrapper::ClosePipe() const {
  if (pipe_handle >= 0 && transport_) transport_->Close(pipe_handle);
  pipe_handle = -1;
}

AllSensorData LHMServiceWrapper::GetAllSensors() const {
  AllSensorData result;
  // Without a connection the result is empty and `cached_sensors` keeps its last value.
  if (!connected) return result;
  Log(LogLevel::DEBUG, "[LHM] Getting fresh sensor data with BATCH:ALL");

  const auto deadline = options_.exchange_deadline;
  // A hung companion must not block the caller for ever, and a late reply
  // must never be paired with a later request: a timed-out exchange drops
  // the connection.
  const auto drop_connection = [this] {
    connected = false;
    ClosePipe();
  };

  std::uint32_t written = transport_->Write(pipe_handle, kBatchRequest, deadline);
  // A peer that went away gets one reconnect and one more write; a second failure falls through to
  // the checks below.
  if (written == kErrorBrokenPipe || written == kErrorPipeNotConnected) {
    drop_connection();
    if (!ConnectPipe()) return result;
    written = transport_->Write(pipe_handle, kBatchRequest, deadline);
  }
  // Other write errors keep the connection and only return an empty result.
  if (written == kErrorTimeout) drop_connection();
  if (written != kPipeOk) return result;

  std::array<char, kReplyBufferSize> buffer;
  std::size_t bytes_read = 0;
  const std::uint32_t read =
      transport_->ReadOnce(pipe_handle, buffer.data(), kMaxReplyBytes, deadline, bytes_read);
  if (read != kPipeOk) {
    if (read == kErrorBrokenPipe || read == kErrorPipeNotConnected || read == kErrorTimeout) {
      drop_connection();
    }
    return result;
  }
  // The clamp keeps the NUL index valid even if the transport reports more bytes than asked for.
  bytes_read = std::min(bytes_read, kMaxReplyBytes);
  buffer[bytes_read] = '\0';
  // strnlen stops at the first embedded NUL, so anything after one is ignored.
  const std::string reply(buffer.data(), ::strnlen(buffer.data(), bytes_read));

  const auto payloads = CutSections(reply);
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    if (!payloads[i]) continue;
    const std::string_view payload = *payloads[i];
    if (payload.empty() || payload == kInitializingMarker) continue;
    ParseSensorDataJson(payload, result.*kSections[i].list);
  }
  // The cache is replaced after every successful read, even when all six sections came back empty.
  cached_sensors = result;
  return result;
}

void LHMServiceWrapper::ParseSensorDataJson(std::string_view payload,
                                            std::vector<LHMSensorData>& sensors) const {
  // Whitespace-only payloads are skipped without parsing or logging.
  if (payload.find_first_not_of(" \t\n\r") == std::string_view::npos) return;

  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors);
  } catch (const Json::Exception& error) {
    // Past its nesting limit the reader throws instead of reporting; a deep
    // reply must not end the sensor thread.
    errors = error.what();
  }
  if (!parsed) {
    // For example, a bad 8-byte payload returns silently, while an 11-byte one is logged.
    if (payload.size() > kSilentParseFailureLength) {
      Log(LogLevel::ERROR, "Failed to parse sensor JSON: " + errors);
    }
    return;
  }
  try {
    // A reply without a "Sensors" array appends nothing.
    if (!root.isMember("Sensors") || !root["Sensors"].isArray()) return;
    for (const Json::Value& element : root["Sensors"]) {
      LHMSensorData sensor;
      // Missing fields become "" or 0.0; a field of a kind that cannot convert throws, which the
      // handler below catches.
      sensor.type = element.get("Type", "").asString();
      sensor.name = element.get("Name", "").asString();
      sensor.value = element.get("Value", 0.0).asDouble();
      sensor.hardware = element.get("Hardware", "").asString();
      sensor.identifier = element.get("Identifier", "").asString();
      sensors.push_back(std::move(sensor));
    }
  } catch (const std::exception& error) {
    // Readings appended before the failing element stay in `sensors`.
    Log(LogLevel::ERROR, std::string("Error parsing sensor JSON: ") + error.what());
  }
}

// --- Starting the companion ------------------------------------------------

std::optional<fs::path> LHMServiceWrapper::FindExecutable() const {
  const fs::path& e = executable_folder_;
  fs::path g = e;
  for (int i = 0; i < kBuildTreeDepth; ++i) g = g.parent_path();

  // Only folders derived from the service's own location: a candidate in
  // the current folder would let whoever controls it plant a program that
  // then runs with the service's rights.
  const std::vector<fs::path> candidates = {
      e / "LHM" / kLHMExecutableName,
      e / kLHMExecutableName,
      g / kDebugBuildFolder / kLHMExecutableName,
      g / kReleaseBuildFolder / kLHMExecutableName,
  };
  // With an empty E no candidate is tried and the not-found path runs.
  if (!e.empty()) {
    for (const fs::path& candidate : candidates) {
      if (!fs::exists(candidate)) continue;  // throws when the status is unknown
      std::string reason;
      // Candidates are tried in list order, E/LHM first, and the first one that passes the owner
      // and permission check wins.
      if (platform::IsTrustedFile(candidate, ::geteuid(), reason)) return candidate;
      Log(LogLevel::INFO, "LHM candidate refused (unsafe owner or permissions): " + candidate.string());
    }
  }

  Log(LogLevel::INFO, "LHM service executable not found");
  Log(LogLevel::INFO, "Searched in:");
  for (const fs::path& candidate : candidates) Log(LogLevel::INFO, "  - " + candidate.string());
  // The not-found message also appears when candidates existed but were all refused.
  ShowLHMServiceError(NotFoundText(e));
  return std::nullopt;
}

void LHMServiceWrapper::StopOlderInstance() {
  const int older = OpenVerifiedPipe();
  if (older < 0) return;
  // The handle is borrowed into `pipe_handle` so that ClosePipe closes it.
  pipe_handle = older;
  transport_->Write(pipe_handle, kShutdownRequest, options_.exchange_deadline);
  // A stop during the grace ends the method at once, with no polling.
  const bool waited = WaitUnlessStopped(kOlderInstanceGrace);
  ClosePipe();
  connected = false;
  if (!waited) return;
  // Polls until the endpoint stops accepting connections, at most 20 times; the method returns
  // without any result either way.
  for (int poll = 0; poll < kOlderInstancePolls; ++poll) {
    const int probe = OpenVerifiedPipe();
    if (probe < 0) break;
    transport_->Close(probe);
    if (!WaitUnlessStopped(kOlderInstancePollInterval)) return;
  }
}

std::vector<std::string> LHMServiceWrapper::ChildEnvironment() const {
  // The variables go into the child's environment only: setenv in the
  // running service would race with every thread that reads it.
  std::map<std::string, std::string> overrides;
  // The child sees D as its ProgramData.
  overrides["ProgramData"] = data_root_->string();
  const fs::path product = *data_root_ / platform::kProductFolderName;
  const auto private_folder = [&](const char* name) -> std::optional<fs::path> {
    const fs::path folder = product / name;
    std::error_code ec;
    platform::CreateFolders(folder, product, ec);  // a failure shows in the check
    std::string reason;
    // A folder that fails the privacy check is left out, so its variables are not overridden.
    if (platform::IsPrivateFolder(folder, ::geteuid(), reason)) return folder;
    Log(LogLevel::INFO, "LHM data folder refused (unsafe owner or permissions): " + folder.string());
    return std::nullopt;
  };
  if (const auto cache = private_folder(kCacheFolderName)) {
    overrides["DOTNET_BUNDLE_EXTRACT_BASE_DIR"] = cache->string();
  }
  if (const auto temp = private_folder(kTempFolderName)) {
    overrides["TMP"] = temp->string();
    overrides["TEMP"] = temp->string();
  }
  // The merged list becomes the child's envp in StartProgram.
  return platform::EnvironmentWith(overrides);
}

bool LHMServiceWrapper::StartProgram(const fs::path& program) {
  platform::SpawnRequest request;
  request.program = program;
  // The second argument is the service's own pid.
  request.argv = {program.string(), std::to_string(platform::CurrentProcessId())};
  request.envp = ChildEnvironment();
  // The child runs in E.
  request.working_directory = executable_folder_;

  // Windows tries two sets of creation flags; on Linux both are the same
  // spawn, and the second attempt is kept for its log lines.
  const int first = platform::ChildProcess::Spawn(request, process_info);
  if (first == 0) return true;
  // The errno is converted to a Windows-style code for the log line and for StartFailureText.
  const std::uint32_t first_code = platform::WindowsErrorFromErrno(first);
  Log(LogLevel::INFO, "Failed to start LHM service (primary flags): " + Code(first_code));
  // `process_info` is cleared before the retry, so the second spawn starts from an empty handle.
  process_info.Reset();

  const int second = platform::ChildProcess::Spawn(request, process_info);
  if (second == 0) return true;
  const std::uint32_t second_code = platform::WindowsErrorFromErrno(second);
  Log(LogLevel::INFO, "Failed to start LHM service (fallback flags): " + Code(second_code));
  ShowLHMServiceError(StartFailureText(first_code, second_code, program));
  // The job is released; Initialize then returns false without calling AbandonStart.
  job_handle.reset();
  return false;
}

bool LHMServiceWrapper::WaitForEndpoint() {
  // The first delay gives the child time to create its endpoint; a stop here abandons the start as
  // cancelled.
  if (!WaitUnlessStopped(kFirstConnectDelay)) return AbandonStart(true);
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (ConnectPipe()) {
      // Recorded only after a connection whose peer pid matched the child; the record receives its
      // own duplicate pidfd.
      RecordLHMProcess(static_cast<std::uint32_t>(process_info.pid()), process_info.DuplicatePidfd());
      return true;
    }
    if (attempt % kExitCheckEvery == 0) {
      Trace("exit-check " + std::to_string(attempt));
      if (const auto exit_code = process_info.ExitCode()) {
        Log(LogLevel::INFO, "LHM service exited unexpectedly with code: " +
                                Code(static_cast<std::uint32_t>(*exit_code)));
        // A child that already exited ends the loop early and leads to AbandonStart(false).
        break;
      }
    }
    if (!WaitUnlessStopped(kConnectInterval)) return AbandonStart(true);
  }
  return AbandonStart(false);
}

bool LHMServiceWrapper::AbandonStart(bool cancelled) {
  if (cancelled) {
    Log(LogLevel::INFO, "[LHM] Companion start cancelled");
  } else {
    Log(LogLevel::WARN,
        "[LHM] Failed to establish pipe connection to KestruneLHMService after fast retries; "
        "continuing without LHM (PDH-only mode).");
  }
  // A child still running is killed and waited for up to 2 s, then reset so a later Shutdown finds
  // nothing to stop. It was never recorded, since recording happens only after a connection.
  if (process_info.valid()) {
    if (!process_info.ExitCode()) {
      Trace("kill");
      process_info.Kill();
    }
    process_info.WaitForExit(kTerminateWait);
    process_info.Reset();
  }
  ClosePipe();
  connected = false;
  job_handle.reset();
  // Always false, so callers can return its result directly.
  return false;
}

bool LHMServiceWrapper::Initialize() {
  std::uint32_t error = 0;
  // The job comes first; if it cannot be created or configured, nothing is searched or spawned.
  job_handle = options_.job_objects->Create(error);
  if (!job_handle) {
    Log(LogLevel::INFO, "CRITICAL: Failed to create job object: " + Code(error));
    Log(LogLevel::INFO, "Without job object, LHM service cannot be guaranteed to terminate with parent!");
    return false;
  }
  error = options_.job_objects->Configure(*job_handle, kJobLimitFlags);
  if (error != 0) {
    Log(LogLevel::INFO, "CRITICAL: Failed to configure job object: " + Code(error));
    job_handle.reset();
    return false;
  }

  const auto program = FindExecutable();
  if (!program) return false;  // the job stays open until Shutdown

  // The endpoint lives in a private folder: whoever could create files
  // there could pose as the companion.
  std::string refusal = endpoint_error_;
  const bool endpoint_usable =
      transport_ && (!endpoint_ || platform::EnsurePipesFolder(endpoint_->parent_path(), refusal));
  if (!endpoint_usable) {
    Log(LogLevel::INFO, "[LHM] Companion endpoint refused: " + refusal);
    job_handle.reset();
    return false;
  }

  // Runs before the spawn, while the pid check in OpenVerifiedPipe is still off.
  StopOlderInstance();
  // No child exists yet, so AbandonStart only closes the pipe and releases the job.
  if (options_.stop_token.stop_requested()) return AbandonStart(true);
  if (!StartProgram(*program)) return false;

  error = options_.job_objects->Assign(*job_handle, process_info.pid());
  // An assignment failure is logged but does not end the start; the child still runs and
  // WaitForEndpoint follows.
  if (error != 0) {
    Log(LogLevel::INFO, "CRITICAL: Failed to assign LHM service to job object: " + Code(error));
    if (error == kErrorAccessDenied) {
      Log(LogLevel::INFO, "Job assignment denied; proceeding without job (pipe-coupled shutdown).");
    } else if (error == kErrorNotSupported) {
      Log(LogLevel::INFO, "Job objects not supported; proceeding without job (pipe-coupled shutdown).");
    }
  }
  return WaitForEndpoint();
}

// --- Stopping the companion ------------------------------------------------

void LHMServiceWrapper::Shutdown() {
  // The polite request is sent only on a live connection, followed by a 100 ms grace before any
  // kill.
  if (connected && pipe_handle >= 0) {
    transport_->Write(pipe_handle, kShutdownRequest, options_.exchange_deadline);
    options_.clock->SleepFor(kShutdownGrace);
  }
  ClosePipe();

  int pid = 0;
  if (process_info.valid()) {
    // An empty exit code means the child is still running.
    if (!process_info.ExitCode()) {
      Trace("kill");
      // A failed kill is retried once, without checking the second result.
      if (const int error = process_info.Kill(); error != 0) {
        Log(LogLevel::INFO, "First TerminateProcess failed with error: " +
                                Code(platform::WindowsErrorFromErrno(error)));
        process_info.Kill();
      }
      // After a timeout there is one more kill and one more wait of up to 2 s.
      if (!process_info.WaitForExit(kTerminateWait)) {
        Log(LogLevel::INFO, "WARNING: LHM service did not terminate within timeout!");
        if (process_info.pid() != 0) {
          process_info.Kill();
          process_info.WaitForExit(kTerminateWait);
        }
      }
    }
    // The pid is read before Reset clears it.
    pid = process_info.pid();
    process_info.Reset();
  }
  // A second call, such as the destructor after an explicit Shutdown, finds `pipe_handle` at -1
  // and `process_info` reset, so only these resets run again.
  job_handle.reset();
  connected = false;
  // Only a child that was started is forgotten; ForgetLHMProcess also closes the record's pidfd.
  if (pid != 0) ForgetLHMProcess(static_cast<std::uint32_t>(pid));
}

std::unique_ptr<ILHMWrapper> CreateLHMWrapper() { return std::make_unique<LHMServiceWrapper>(); }

std::unique_ptr<ILHMWrapper> CreateLHMWrapper(std::stop_token stop_token) {
  LHMServiceWrapperOptions options;
  options.stop_token = std::move(stop_token);
  return std::make_unique<LHMServiceWrapper>(std::move(options));
}

void ShowLHMServiceError(std::string_view message) {
  // Reporting is a single ERROR log line; nothing is shown beyond it.
  Log(LogLevel::ERROR, std::string("[LHM Service Error] ") + std::string(message));
}

}  // namespace kestrune::hardware
