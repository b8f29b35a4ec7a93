#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Core/hardware-monitoring/network/kernel_trace_session.h"
#include "Core/hardware-monitoring/network/network_process_stats.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/elevation.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/platform/process/process_source.h"
#include "Core/platform/net/sock_diag_source.h"
#include "Core/platform/net/socket_owner_table.h"

namespace kestrune::hardware {

// Per-process network figures: the IPv4 TCP and UDP endpoints each process
// holds, counted by a rate thread from the system's socket tables, and the
// bytes it sent and received, counted from the kernel's TCP/IP events and
// turned into rates by the same thread, at most once a second per process.
//
// The events come from a kernel trace session ("KestruneNetworkMonitor") run
// by an event thread, which is started only when both the settings and the
// elevation probe say the service runs as root: the session samples the
// kernel's TCP socket diagnostics, whose byte counters only root can read
// for every socket. Otherwise byte figures stay 0.
//
// Entries are tied to their process: one whose process has ended, or whose
// pid now belongs to another process, is removed after the next endpoint
// count, so a new process starts from zero under its own name.
//
// Threading: GetProcessStats and CountTcpIpEvent may be called from any
// thread; stats_mutex_ guards the entries and no other lock is taken while
// it is held. OnTcpIpEvent runs on the event thread, which alone touches
// trace_. Start and the destructor are called by the owner; the destructor
// stops the session by name and joins both threads.
class NetworkProcessMonitor {
 public:
  // The two configuration values the monitor reads.
  struct Settings {
    std::int32_t process_poll_ms = 2000;
    bool is_elevated = false;
  };

  // Makes the socket diagnostics a new event session reads.
  using DiagSourceFactory = std::function<std::shared_ptr<platform::SockDiagSource>()>;

  // The name of the event thread's trace session.
  static constexpr std::u16string_view kSessionName = u"KestruneNetworkMonitor";

  // Reads this machine (host root from the environment, real clock, the
  // configured settings, the kernel's socket diagnostics).
  NetworkProcessMonitor();
  // All references must outlive the monitor. Without `make_diag_source`
  // there is no event thread, and byte figures stay 0. Without `list_tcp`
  // the endpoint counts read the kernel's TCP table under `root`.
  NetworkProcessMonitor(const platform::ProcessSource& processes, platform::HostRoot root,
                        const platform::Clock& clock, const platform::ElevationProbe& elevation,
                        Settings settings, DiagSourceFactory make_diag_source = {},
                        platform::SocketOwnerTable::TcpInodeLister list_tcp = {});
  // Stops the session and joins both threads; returns within about one
  // socket-table pass.
  ~NetworkProcessMonitor();
  NetworkProcessMonitor(const NetworkProcessMonitor&) = delete;
  NetworkProcessMonitor& operator=(const NetworkProcessMonitor&) = delete;

  // Starts the rate thread, and the event thread when the service runs as
  // root; always true. A second call does nothing.
  bool Start();
  // The figures of process `pid`; all zero with an empty name for a process
  // it does not know.
  NetworkProcessStats GetProcessStats(std::uint32_t pid) const;

  // Counts one TCP/IP event of the kernel: opcodes 10 and 26 are sends, 11
  // and 27 receives (of 1 to 99,999,999 bytes), 12 to 16 connection events
  // that only make the process known. Process 0 and other opcodes are
  // ignored.
  void CountTcpIpEvent(std::uint16_t opcode, std::uint32_t pid, std::uint32_t size);

  // The event callback: reads "PID" (and "size" for sends and receives) of
  // one TCP/IP event and counts it. An event that cannot be read is dropped.
  void OnTcpIpEvent(const EVENT_RECORD& record, const krabs::trace_context& context);

  // Whether the event thread was started.
  bool EventThreadStarted() const { return etw_thread_ != nullptr; }

  // One pass of the rate thread: count the endpoints, drop the entries of
  // ended processes, then recompute the rates that are due.
  void RatePass();

  // The poll interval the rate thread sleeps, clamped into 100..60000 ms.
  std::chrono::milliseconds PollInterval() const;

 private:
  struct Entry {
    NetworkProcessStats stats;
    std::uint64_t sent_bytes = 0;
    std::uint64_t received_bytes = 0;
    std::int64_t rate_time = 0;
    std::optional<platform::ProcessToken> token;  // the process the entry belongs to
  };

  void KrabsETWThread();
  void RateLoop();
  void UpdateConnectionCounts();
  void UpdateRates();
  // Creates the entry of `pid` (under stats_mutex_), named and tied to its
  // process.
  Entry& EntryFor(std::uint32_t pid, std::int64_t now_ns);
  std::string GetProcessName(const std::optional<platform::ProcessSnapshotEntry>& process) const;
  std::int64_t NowNs() const;

  const platform::ProcessSource& processes_;
  const platform::Clock& clock_;
  const platform::ElevationProbe& elevation_;
  const Settings settings_;
  const DiagSourceFactory make_diag_source_;
  platform::SocketOwnerTable sockets_;

  std::map<std::uint32_t, Entry> stats_;  // guarded by stats_mutex_
  mutable std::mutex stats_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  platform::ManualResetEvent stop_event_;
  platform::ManualResetEvent etw_finished_;
  std::unique_ptr<KernelTraceSession> trace_;  // event thread only
  std::unique_ptr<std::thread> etw_thread_;
  std::unique_ptr<std::thread> rate_thread_;
};

}  // namespace kestrune::hardware
