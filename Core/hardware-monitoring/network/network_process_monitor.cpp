/*
 * Tracks network figures per process. A rate thread repeatedly counts each process's socket
 * endpoints through the socket owner table. It also removes entries whose process ended or whose
 * pid was taken by another process, and turns byte totals into per-second rates. An optional event
 * thread, started only when elevated, runs a kernel trace session whose TCP/IP callbacks add sent
 * and received bytes to the same entries. Both threads share stats_, a pid-to-Entry map guarded by
 * stats_mutex_, and both watch stop_requested_ and stop_event_. The destructor stops the session
 * by name, waits for etw_finished_, then joins both threads.
 */
#include "Core/hardware-monitoring/network/network_process_monitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "Core/platform/files/sysfs.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// Bounds used by PollInterval: a configured 50 ms becomes 100 ms, and 90000 ms becomes 60000 ms.
constexpr std::int64_t kMinPollMs = 100;
constexpr std::int64_t kMaxPollMs = 60000;
// CountTcpIpEvent drops sends or receives above this size, and those of 0 bytes.
constexpr std::uint32_t kMaxEventBytes = 99'999'999;
constexpr std::string_view kUnknown = "Unknown";
// The pause between repeated stops of the trace session while the destructor waits for the event
// thread to end.
constexpr auto kStopRetry = std::chrono::milliseconds(20);

NetworkProcessMonitor::Settings ConfiguredSettings() {
  const auto settings = Kestrune::ConfigManager::Instance().GetSettings();
  // processPollMs is capped at INT32_MAX before the signed cast, so a value such as 4,000,000,000
  // becomes 2,147,483,647 rather than negative; PollInterval later clamps it to 60000.
  return {static_cast<std::int32_t>(std::min<std::uint32_t>(settings.processPollMs, INT32_MAX)),
          settings.isElevated};
}

}  // namespace

NetworkProcessMonitor::NetworkProcessMonitor()
    : NetworkProcessMonitor(
          platform::SystemProcessSource(), platform::HostRoot::FromEnvironment(),
          platform::SystemClock(), platform::SystemElevationProbe(), ConfiguredSettings(),
          [] { return std::make_shared<platform::LinuxSockDiagSource>(); },
          platform::KernelTcpInodeLister()) {}

NetworkProcessMonitor::NetworkProcessMonitor(const platform::ProcessSource& processes,
                                             platform::HostRoot root,
                                             const platform::Clock& clock,
                                             const platform::ElevationProbe& elevation,
                                             Settings settings, DiagSourceFactory make_diag_source,
                                             platform::SocketOwnerTable::TcpInodeLister list_tcp)
    : processes_(processes),
      clock_(clock),
      elevation_(elevation),
      settings_(settings),
      make_diag_source_(std::move(make_diag_source)),
      sockets_(std::move(root), clock, std::move(list_tcp)) {}

NetworkProcessMonitor::~NetworkProcessMonitor() {
  // Setting stop_requested_ first makes callbacks and the rate loop bail out. Setting stop_event_
  // wakes the rate thread from its interval wait, so its join below does not sit through a whole
  // poll interval.
  stop_requested_.store(true);
  running_.store(false);
  stop_event_.Set();
  if (etw_thread_) {
    // The event thread may not have registered its session yet, so the stop
    // by name is repeated until the thread has ended (at the latest after
    // its current sweep).
    do {
      StopTraceSession(kSessionName);
    } while (!etw_finished_.WaitFor(kStopRetry));
    if (etw_thread_->joinable()) etw_thread_->join();
  }
  if (rate_thread_ && rate_thread_->joinable()) rate_thread_->join();
}

std::int64_t NetworkProcessMonitor::NowNs() const {
  // Steady-clock nanoseconds, the unit of rate_time and last_update, so UpdateRates can subtract
  // them directly.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

std::chrono::milliseconds NetworkProcessMonitor::PollInterval() const {
  return std::chrono::milliseconds(
      std::clamp<std::int64_t>(settings_.process_poll_ms, kMinPollMs, kMaxPollMs));
}

bool NetworkProcessMonitor::Start() {
  // exchange makes a second or concurrent call return at once without starting more threads.
  if (running_.exchange(true)) return true;
  const bool elevated = elevation_.IsElevated();
  stop_requested_.store(false);
  stop_event_.Reset();
  // The event thread needs the configured flag, the live elevation probe and a diag factory; if
  // any is missing, only the rate thread runs.
  if (settings_.is_elevated && elevated && make_diag_source_) {
    StopTraceSession(kSessionName);  // a leftover of an earlier monitor; the result does not matter
    // Reset before the thread starts, so the destructor's wait tracks this event thread rather
    // than an earlier one.
    etw_finished_.Reset();
    etw_thread_ = std::make_unique<std::thread>([this] { KrabsETWThread(); });
  }
  // The rate thread always runs, so endpoint counts appear even when byte figures stay 0.
  rate_thread_ = std::make_unique<std::thread>([this] { RateLoop(); });
  return true;
}

void NetworkProcessMonitor::KrabsETWThread() {
  // The provider outlives the session, which holds it by reference.
  KernelEventProvider provider(kTcpIpEnableFlags, kTcpIpEventClass);
  try {
    // The session receives a fresh diag source from the factory, plus pointers to sockets_, clock_
    // and the schemas; sockets_ is also read by the rate thread's CountEndpoints.
    trace_ = std::make_unique<KernelTraceSession>(
        std::u16string(kSessionName),
        KernelTraceSources{make_diag_source_(), &sockets_, &clock_, &BuiltInEventSchemas()});
    provider.AddEventCallback([this](const EVENT_RECORD& record,
                                     const krabs::trace_context& context) {
      OnTcpIpEvent(record, context);
    });
    trace_->Enable(provider);
    // If the destructor has already asked to stop, the session is enabled but never started.
    if (!stop_requested_.load()) trace_->Start();
  } catch (const std::exception& e) {
    auto& logger = Logger::Instance();
    logger.Log(LogCategory::sensors, LogLevel::ERROR,
               std::string("[NetworkProcessMonitor] KrabsETW error: ") + e.what());
    // These extra lines only name two known failures; every error ends the thread without a retry,
    // and byte figures then stay 0.
    if (dynamic_cast<const krabs::need_to_be_admin_failure*>(&e) != nullptr) {
      logger.Log(LogCategory::sensors, LogLevel::ERROR,
                 "[NetworkProcessMonitor] Need Administrator privileges!");
    } else if (dynamic_cast<const krabs::trace_already_registered*>(&e) != nullptr) {
      logger.Log(LogCategory::sensors, LogLevel::ERROR,
                 "[NetworkProcessMonitor] Another kernel trace is already running!");
      logger.Log(LogCategory::sensors, LogLevel::ERROR,
                 "Stop it with: logman stop \"NT Kernel Logger\" -ets");
    }
  }
  try {
    // The session is destroyed here on the event thread, which alone touches trace_, and before
    // the provider it references leaves scope.
    trace_.reset();
  } catch (...) {
    // The session's destructor swallows its own errors; nothing else throws.
  }
  // Signalled last, so the destructor's stop loop ends only after the session is gone.
  etw_finished_.Set();
}

void NetworkProcessMonitor::OnTcpIpEvent(const EVENT_RECORD& record,
                                         const krabs::trace_context& context) {
  if (stop_requested_.load()) return;
  try {
    const std::uint8_t opcode = record.header.descriptor.opcode;
    const EventSchema schema(record, context);
    EventPropertyParser parser(schema);
    const auto pid = parser.Parse<std::uint32_t>(u"PID");
    // Events with pid 0 are discarded before any further property is read.
    if (pid == 0) return;
    const bool traffic = opcode == 10 || opcode == 11 || opcode == 26 || opcode == 27;
    // Only traffic opcodes read size. A connection event lacking that property would otherwise
    // throw and be dropped, instead of making its process known.
    const std::uint32_t size = traffic ? parser.Parse<std::uint32_t>(u"size") : 0;
    CountTcpIpEvent(opcode, pid, size);
  } catch (const std::exception&) {
    // An event that cannot be read (no schema, a missing or short property)
    // is dropped.
  }
}

void NetworkProcessMonitor::RateLoop() {
  // Read once; settings_ is const, so the interval cannot change while the loop runs.
  const auto interval = PollInterval();
  while (!stop_requested_.load()) {
    try {
      // A failing pass is logged, and the loop carries on at the next interval.
      RatePass();
    } catch (const std::exception& e) {
      Logger::Instance().Log(LogCategory::sensors, LogLevel::ERROR,
                             std::string("[NetworkProcessMonitor] Rate pass failed: ") + e.what());
    }
    // WaitFor returns true once stop_event_ is set, ending the loop without waiting out the
    // interval.
    if (stop_event_.WaitFor(interval, clock_)) break;
  }
}

void NetworkProcessMonitor::RatePass() {
  UpdateConnectionCounts();
  UpdateRates();
}

std::string NetworkProcessMonitor::GetProcessName(
    const std::optional<platform::ProcessSnapshotEntry>& process) const {
  // Yields Unknown when the process is not found, its image path cannot be read, or the path has
  // no base name.
  if (!process) return std::string(kUnknown);
  const auto path = processes_.ReadImagePath(process->token);
  if (!path) return std::string(kUnknown);
  const std::string_view base = platform::HostPathName(*path);
  return base.empty() ? std::string(kUnknown) : std::string(base);
}

NetworkProcessMonitor::Entry& NetworkProcessMonitor::EntryFor(std::uint32_t pid,
                                                              std::int64_t now_ns) {
  // try_emplace default-constructs an entry only when the pid is new.
  auto [it, created] = stats_.try_emplace(pid);
  Entry& entry = it->second;
  if (created) {
    // The first rate covers the time since the entry was created.
    entry.rate_time = now_ns;
    entry.stats.last_update = now_ns;
  }
  // pid is 0 only on a fresh entry, so naming and the token lookup run once per entry; callers
  // hold stats_mutex_ and never pass pid 0.
  if (entry.stats.pid == 0) {
    const auto process = processes_.Identify(pid);
    entry.stats.pid = pid;
    entry.stats.process_name = GetProcessName(process);
    // token stays empty when Identify fails; UpdateConnectionCounts then erases the entry at the
    // next pass that finds its pid alive or gone.
    if (process) entry.token = process->token;
  }
  return entry;
}

void NetworkProcessMonitor::CountTcpIpEvent(std::uint16_t opcode, std::uint32_t pid,
                                            std::uint32_t size) {
  if (stop_requested_.load() || pid == 0) return;
  const bool send = opcode == 10 || opcode == 26;
  const bool receive = opcode == 11 || opcode == 27;
  const bool connection = opcode >= 12 && opcode <= 16;
  if (send || receive) {
    // For example, a 0-byte or a 120,000,000-byte send is ignored without creating an entry.
    if (size < 1 || size > kMaxEventBytes) return;
    std::lock_guard lock(stats_mutex_);
    Entry& entry = EntryFor(pid, NowNs());
    (send ? entry.sent_bytes : entry.received_bytes) += size;
  } else if (connection) {
    std::lock_guard lock(stats_mutex_);
    // A connection event only creates a missing entry; it never touches byte totals of an existing
    // one.
    if (!stats_.contains(pid)) EntryFor(pid, NowNs());
  }
}

void NetworkProcessMonitor::UpdateConnectionCounts() {
  // Counted before stats_mutex_ is taken, so reading the socket tables does not hold up the event
  // thread's counting.
  const std::map<std::uint32_t, std::uint32_t> counts = sockets_.CountEndpoints();
  // Which processes still run, read before the lock: the socket owners
  // (the owner cache may still name a process that has just ended) and
  // every known entry.
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, count] : counts) pids.push_back(pid);
  {
    std::lock_guard lock(stats_mutex_);
    for (const auto& [pid, entry] : stats_) pids.push_back(pid);
  }
  std::map<std::uint32_t, std::optional<platform::ProcessToken>> alive;
  for (const std::uint32_t pid : pids) {
    // A pid that is both a socket owner and an entry is identified only once.
    if (alive.contains(pid)) continue;
    const auto process = processes_.Identify(pid);
    alive[pid] = process ? std::optional(process->token) : std::nullopt;
  }

  const std::int64_t now = NowNs();
  std::lock_guard lock(stats_mutex_);
  // An entry whose process ended, or whose pid another process took, goes.
  std::erase_if(stats_, [&](const auto& item) {
    const auto found = alive.find(item.first);
    if (found == alive.end()) return false;  // created since the check
    // For example, an entry for pid 4321 tied to token A is erased when pid 4321 now identifies as
    // token B or not at all; an entry without a token is erased as well.
    return !found->second || !item.second.token || *found->second != *item.second.token;
  });
  // Counts are zeroed first, so a process that closed all its endpoints shows 0 rather than a
  // stale count.
  for (auto& [pid, entry] : stats_) entry.stats.connection_count = 0;
  for (const auto& [pid, count] : counts) {
    // alive[pid] already exists for every counted pid, since all of them were looked up above; pid
    // 0 and ended processes get no entry.
    if (pid == 0 || !alive[pid]) continue;
    EntryFor(pid, now).stats.connection_count = count;
  }
}

void NetworkProcessMonitor::UpdateRates() {
  const std::int64_t now = NowNs();
  std::lock_guard lock(stats_mutex_);
  for (auto& [pid, entry] : stats_) {
    // Nanoseconds are truncated to whole milliseconds before dividing: 2,500,400,000 ns becomes
    // 2500 ms, then 2.5 s.
    const double elapsed = static_cast<double>((now - entry.rate_time) / 1'000'000) / 1000.0;
    // Under a second, the entry is skipped and rate_time is kept, so the next pass measures over
    // the longer span.
    if (elapsed < 1.0) continue;
    NetworkProcessStats& stats = entry.stats;
    // Rate = bytes added since the last recorded total / elapsed; for example, sent_bytes 600,000
    // with total_sent 100,000 over 2.5 s gives 200,000 bytes per second.
    stats.send_rate = static_cast<double>(entry.sent_bytes - stats.total_sent) / elapsed;
    stats.receive_rate = static_cast<double>(entry.received_bytes - stats.total_received) / elapsed;
    stats.total_sent = entry.sent_bytes;
    stats.total_received = entry.received_bytes;
    stats.last_update = now;
    entry.rate_time = now;
  }
}

NetworkProcessStats NetworkProcessMonitor::GetProcessStats(std::uint32_t pid) const {
  std::lock_guard lock(stats_mutex_);
  const auto found = stats_.find(pid);
  // Returns a copy taken under the lock; an unknown pid yields a default NetworkProcessStats.
  return found == stats_.end() ? NetworkProcessStats{} : found->second.stats;
}

}  // namespace kestrune::hardware
