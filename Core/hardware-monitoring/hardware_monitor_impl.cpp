/*
 * Builds and tears down the hardware monitor's state. The constructor opens the CPU counter query,
 * starts the companion start thread, then creates the optional samplers and caches the memory
 * module list. Each step is guarded, so one failure leaves the others in place, and a step that
 * fails resets its pointer so later code sees null rather than a half-built object. The start
 * thread creates the companion client, marks it present and ready, and makes a first refresh;
 * UpdateLHMData then limits refreshes by the injected clock. The destructor shuts the samplers
 * down, drops the counter handles, stops and joins the start thread, and only then shuts the
 * client down.
 */
#include "Core/hardware-monitoring/hardware_monitor_impl.h"

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/process/process_source.h"
#include "Core/platform/firmware/smbios_management_source.h"
#include "Core/shared-utils/logger.h"
#include "LHMService/integration/lhm_service_loader.h"

namespace kestrune::hardware {
namespace {

using namespace std::chrono_literals;

// The gap between the two priming collections in InitializePDH; it is timed through options.clock,
// so an injected clock decides how long it really waits.
constexpr auto kCounterPrimingPause = 100ms;
// Minimum spacing between companion refreshes in UpdateLHMData; a call that arrives sooner returns
// without refreshing.
constexpr auto kLHMRefreshInterval = 500ms;

// Total CPU time counter path; the per-core paths in InitializePDH use the same shape with an
// index in place of _Total.
constexpr std::string_view kTotalTimePath = "\\Processor(_Total)\\% Processor Time";
// The size of one processor-core record of the Windows topology call, so the
// log reports the buffer length that call would have needed.
constexpr int kProcessorCoreRecordBytes = 48;

// The defaulted source_location records the caller's position, which is why LogStamped passes its
// own caller's location through instead of letting this function pick up LogStamped itself.
void LogImpl(LogLevel level, std::string_view message,
         std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::sensors, level, message, location);
}

// A message with the local time in front ("[stamp] text").
void LogStamped(LogLevel level, std::string_view message,
                std::source_location location = std::source_location::current()) {
  std::string line = "[";
  line.append(FormatLogTimestamp()).append("] ").append(message);
  LogImpl(level, line, location);
}

// Adds a counter by its English path, then through the localised call.
platform::PerfCounterQuery::Handle AddWithFallback(platform::PerfCounterQuery& query,
                                                   const std::string& path) {
  // A null handle from the English call means the path was not found that way, so the localised
  // call gets a second try; its result, null or not, is returned as is.
  if (auto handle = query.AddEnglishCounter(path)) return handle;
  return query.AddCounter(path);
}

}  // namespace

// The outer handler only catches what escapes InitializePDH, InitializeLHMAsync or the PDHMonitor
// step; once it fires, the remaining steps are skipped and the members they would have set keep
// their defaults.
HardwareMonitor::Impl::Impl(HardwareMonitorOptions options_in) : options(std::move(options_in)) {
  LogImpl(LogLevel::DEBUG, "[DEBUG] HardwareMonitor::Impl constructor called");
  try {
    LogImpl(LogLevel::DEBUG, "[DEBUG] Calling InitializePDH...");
    // The counter query is opened first; when it opens, InitializePDH sleeps for the priming pause
    // on this thread, so construction takes at least that long.
    InitializePDH();
    LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH completed");

    LogImpl(LogLevel::DEBUG, "[DEBUG] Calling InitializeLHMAsync...");
    // Returns at once; the companion start goes on in lhm_init_thread while the rest of the
    // constructor runs, so the companion flags may still be false when construction ends.
    InitializeLHMAsync();
    LogImpl(LogLevel::DEBUG, "[DEBUG] InitializeLHMAsync completed");

    if (options.create_samplers) {
      LogImpl(LogLevel::DEBUG, "[DEBUG] Creating PDHMonitor...");
      pdh_monitor = std::make_unique<PDHMonitor>(options.host_root, *options.clock,
                                                 platform::SystemProcessSource());
      LogImpl(LogLevel::DEBUG, "[DEBUG] PDHMonitor created, initializing...");
      // A PDHMonitor whose Initialize fails is dropped, so later users find either a working one
      // or null.
      if (pdh_monitor->Initialize()) {
        LogImpl(LogLevel::DEBUG, "[DEBUG] PDHMonitor initialized successfully");
      } else {
        LogStamped(LogLevel::ERROR, "Failed to initialize enhanced PDH monitor");
        pdh_monitor.reset();
      }
    }

    // A bad module row (a capacity that is not a number) must not cost the
    // process views for the whole run: this step has its own handler and
    // the ones after it still run.
    try {
      LogImpl(LogLevel::DEBUG, "[DEBUG] Calling InitializeCachedMemoryInfo...");
      InitializeCachedMemoryInfo();
      LogImpl(LogLevel::DEBUG, "[DEBUG] InitializeCachedMemoryInfo completed");
    } catch (const std::exception& error) {
      // Resets all three members so that a throw leaves the cache in the same state as a failed
      // detection, with cached_memory_valid false.
      cached_memory = CachedMemoryInfo{};
      cached_total_mb = 0;
      cached_memory_valid = false;
      LogStamped(LogLevel::ERROR,
                 std::string("Exception in HardwareMonitor::Impl constructor: ") + error.what());
    }

    if (options.create_samplers) {
      try {
        LogImpl(LogLevel::DEBUG, "[DEBUG] Creating ProcessMonitor...");
        LogImpl(LogLevel::INFO, "[HardwareMonitor] Creating ProcessMonitor...");
        process_monitor = std::make_unique<ProcessMonitor>();
        LogImpl(LogLevel::DEBUG, "[DEBUG] ProcessMonitor created successfully");
        LogImpl(LogLevel::INFO, "[HardwareMonitor] Initializing ProcessMonitor...");
        // A false Initialize and an exception both reset the pointer, so process_monitor is either
        // initialised or null, and UpdateProcesses uses null to detect that there is none.
        if (process_monitor->Initialize()) {
          LogImpl(LogLevel::INFO, "[HardwareMonitor] Successfully initialized process monitor");
        } else {
          LogImpl(LogLevel::ERROR, "[HardwareMonitor] Failed to initialize process monitor");
          LogStamped(LogLevel::ERROR, "Failed to initialize process monitor");
          process_monitor.reset();
        }
      } catch (const std::exception& error) {
        LogStamped(LogLevel::ERROR,
                   std::string("Exception initializing process monitor: ") + error.what());
        process_monitor.reset();
      } catch (...) {
        LogStamped(LogLevel::ERROR, "Unknown exception initializing process monitor");
        process_monitor.reset();
      }
    }

    // A supplied factory creates the network monitor even when create_samplers is false; otherwise
    // the default one is built on host_root and clock. A factory that returns null counts as a
    // failed initialisation.
    if (options.create_samplers || options.create_network_monitor) {
      try {
        LogImpl(LogLevel::INFO, "[HardwareMonitor] Creating NetworkMonitor...");
        network_monitor =
            options.create_network_monitor
                ? options.create_network_monitor()
                : std::make_unique<NetworkMonitor>(
                      *options.clock,
                      NetworkMonitor::Sources{options.host_root,
                                              std::make_shared<platform::SystemInterfaceAddressSource>(),
                                              std::make_shared<platform::EthtoolDriverQuery>(),
                                              [](const std::string& host) { return PingHost(host); }});
        LogImpl(LogLevel::INFO, "[HardwareMonitor] Initializing NetworkMonitor...");
        if (network_monitor && network_monitor->Initialize()) {
          LogImpl(LogLevel::INFO, "[HardwareMonitor] Successfully initialized network monitor");
        } else {
          LogImpl(LogLevel::ERROR, "[HardwareMonitor] Failed to initialize network monitor");
          LogStamped(LogLevel::ERROR, "Failed to initialize network monitor");
          network_monitor.reset();
        }
      } catch (const std::exception& error) {
        LogStamped(LogLevel::ERROR,
                   std::string("Exception initializing network monitor: ") + error.what());
        network_monitor.reset();
      } catch (...) {
        LogStamped(LogLevel::ERROR, "Unknown exception initializing network monitor");
        network_monitor.reset();
      }
    }
  } catch (const std::exception& error) {
    LogStamped(LogLevel::ERROR,
               std::string("Exception in HardwareMonitor::Impl constructor: ") + error.what());
  }
}

// Copies every MemoryInfo field that describes modules; total_mb is not among them and is kept
// separately in cached_total_mb.
CachedMemoryInfo CachedMemoryInfo::From(const MemoryInfo& info) {
  CachedMemoryInfo cached;
  cached.modules = info.modules;
  cached.module_count = info.module_count;
  cached.bank_count = info.bank_count;
  cached.memory_type = info.memory_type;
  cached.memory_speed = info.memory_speed;
  cached.memory_manufacturer = info.memory_manufacturer;
  cached.memory_form_factor = info.memory_form_factor;
  return cached;
}

// Overwrites only the module fields, leaving every other field of `info` as the caller set it.
void CachedMemoryInfo::ApplyTo(MemoryInfo& info) const {
  info.modules = modules;
  info.module_count = module_count;
  info.bank_count = bank_count;
  info.memory_type = memory_type;
  info.memory_speed = memory_speed;
  info.memory_manufacturer = memory_manufacturer;
  info.memory_form_factor = memory_form_factor;
}

void HardwareMonitor::Impl::InitializeCachedMemoryInfo() {
  // One detector per Impl: there is no shared connection to keep on Linux,
  // and each monitor reads its own host root.
  WMIMemoryDetector detector(options.management_data
                                 ? options.management_data
                                 : std::make_shared<platform::SmbiosManagementSource>(options.host_root));
  // A failed connection or an empty module list returns with cached_memory_valid still false; an
  // exception from the capacity parse instead leaves this function and reaches the constructor's
  // inner handler.
  if (!detector.Initialize()) return;
  MemoryInfo info;
  if (!detector.FillMemoryInfo(info)) return;
  cached_memory = CachedMemoryInfo::From(info);
  cached_total_mb = info.total_mb;
  cached_memory_valid = true;
}

// The samplers are shut down first, and the counter handles are dropped before the query that
// issued them is reset.
HardwareMonitor::Impl::~Impl() {
  if (process_monitor) process_monitor->Shutdown();
  if (pdh_monitor) pdh_monitor->Shutdown();
  cpu_total_counter = nullptr;
  core_counters.clear();
  core_freq_counters.clear();
  pdh_query.reset();

  // The start thread may be inside the client's Initialize, which can wait
  // some forty seconds for the companion; the stop ends that wait, and the
  // join guarantees the thread is done with this object and its client
  // before either is shut down or destroyed.
  if (lhm_init_thread.joinable()) {
    lhm_init_thread.request_stop();
    lhm_init_thread.join();
  }
  // After the join no other thread uses lhm_wrapper, so this shutdown cannot overlap the start
  // thread's work on the client.
  if (lhm_wrapper) lhm_wrapper->Shutdown();
}

void HardwareMonitor::Impl::InitializePDH() {
  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Opening PDH query...");
  // A null query returns early, leaving every counter handle null and core_count at 0, so
  // ReadPdhDouble later yields 0.0 for each of them.
  pdh_query = platform::PerfCounterQuery::Open(platform::PerfCounterHost{options.host_root, options.clock});
  if (!pdh_query) {
    LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Failed to open query");
    return;
  }
  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Query opened successfully");

  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Adding CPU counter...");
  cpu_total_counter = AddWithFallback(*pdh_query, std::string(kTotalTimePath));
  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: CPU counter added");

  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Getting system info...");
  // online_count is the logical processor count, used both for the fallback estimate and for the
  // stride below.
  const platform::CpuTopology topology = platform::CpuTopologyReader(options.host_root).Read();
  const int logical = topology.online_count;
  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: System info obtained");

  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Getting processor information...");
  // Without topology folders the core relation "needs 0 bytes".
  const int needed_bytes = topology.physical_core_count * kProcessorCoreRecordBytes;
  // Example: 8 physical cores give 384 bytes and a count of 8; with no topology data both stay 0
  // and the count is estimated instead.
  int count = 0;
  if (needed_bytes > 0) {
    LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Allocating buffer for processor info, length=" +
                             std::to_string(needed_bytes));
    count = topology.physical_core_count;
    LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Found " + std::to_string(count) + " physical cores");
  }
  if (count == 0) {
    // Used whenever the topology gave no physical core count, so the per-core vectors are sized
    // from an estimate based on the logical count.
    count = platform::EstimatedCoreCount(logical);
    LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Estimated " + std::to_string(count) + " physical cores");
  }
  core_count = count;
  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: core_count set to " + std::to_string(count));

  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: Allocating core_counters array for " +
                           std::to_string(count) + " cores...");
  // Both handle vectors and, further down, both last_* vectors are sized by count, so index i
  // refers to the same core in all four.
  core_counters.assign(static_cast<std::size_t>(count), nullptr);
  LogImpl(LogLevel::DEBUG, "[DEBUG] InitializePDH: core_counters allocated successfully");
  core_freq_counters.assign(static_cast<std::size_t>(count), nullptr);

  // Core i watches logical processor i * S; with more cores than logical
  // processors S is 0 and every core watches processor 0.
  const int stride = logical / count;
  // Example: 16 logical processors over 8 cores give a stride of 2, so the cores read processors
  // 0, 2, 4 and so on up to 14.
  for (int core = 0; core < count; ++core) {
    const std::string index = std::to_string(core * stride);
    const auto slot = static_cast<std::size_t>(core);
    core_counters[slot] = AddWithFallback(*pdh_query, "\\Processor(" + index + ")\\% Processor Time");
    // The frequency counter tries the (0,n) instance first and the (_Total,n) instance second, by
    // English path only; if both fail, the slot stays null and reads as 0.0.
    core_freq_counters[slot] =
        pdh_query->AddEnglishCounter("\\Processor Information(0," + index + ")\\Processor Frequency");
    if (!core_freq_counters[slot]) {
      core_freq_counters[slot] = pdh_query->AddEnglishCounter("\\Processor Information(_Total," +
                                                              index + ")\\Processor Frequency");
    }
  }

  // Two samples, so the first reading already covers an interval.
  pdh_query->Collect();
  options.clock->SleepFor(kCounterPrimingPause);
  pdh_query->Collect();

  // On a fresh Impl these vectors are empty, so every core's last usage and frequency start at
  // 0.0.
  last_core_usage.resize(static_cast<std::size_t>(count), 0.0);
  last_core_frequencies.resize(static_cast<std::size_t>(count), 0.0);
}

double HardwareMonitor::Impl::ReadPdhDouble(platform::PerfCounterQuery::Handle counter) {
  // A handle that yields no value, including a null handle, reads as 0.0, so a missing counter
  // cannot be told apart from an idle core.
  return platform::PerfCounterQuery::ReadDouble(counter).value_or(0.0);
}

void HardwareMonitor::Impl::InitializeLHMAsync() {
  // exchange returns the previous value, so a call made while the flag is already set returns
  // without starting another thread.
  if (lhm_initializing.exchange(true)) return;
  LogImpl(LogLevel::DEBUG, "[LHM] Starting asynchronous LHM initialization...");
  // The lambda captures this; the destructor's stop and join keep the Impl alive until RunLHMStart
  // returns.
  lhm_init_thread = std::jthread([this](std::stop_token stop_token) { RunLHMStart(stop_token); });
}

void HardwareMonitor::Impl::RunLHMStart(std::stop_token stop_token) {
  try {
    StartLHMService(stop_token);
  } catch (...) {
    // Already handled inside StartLHMService; nothing may leave the thread.
  }
  // StartLHMService published lhm_ready already; a client switched off by
  // its first refresh is not revived here.
  if (lhm_client_present.load() && lhm_ready.load()) {
    LogImpl(LogLevel::DEBUG, "[LHM] LHM initialization completed; sensors now available");
  } else {
    LogStamped(LogLevel::DEBUG, "[LHM] LHM initialization failed - running with PDH only");
  }
  // Clears the flag on every path; after a successful start StartLHMService has already cleared
  // it, so this matters only after a failure.
  lhm_initializing.exchange(false);
}

void HardwareMonitor::Impl::StartLHMService(std::stop_token stop_token) {
  try {
    // A factory that throws is treated like one that returns null: there is no client, and the
    // thread ends without publishing anything.
    lhm_wrapper = options.create_lhm_wrapper ? options.create_lhm_wrapper(stop_token)
                                             : CreateLHMWrapper(stop_token);
  } catch (...) {
    lhm_wrapper.reset();
  }
  if (!lhm_wrapper) return;
  // Present is published before Initialize runs, so other threads may see a client that is not
  // ready yet; UpdateLHMData checks both flags.
  lhm_client_present.exchange(true);

  bool started = false;
  try {
    started = lhm_wrapper->Initialize();
  } catch (const std::exception& error) {
    // On Linux an exception that leaves a thread ends the process; a client
    // that could not start for any reason is simply not used.
    LogImpl(LogLevel::INFO, std::string("[LHM] Companion start failed: ") + error.what());
  } catch (...) {
    LogImpl(LogLevel::INFO, "[LHM] Companion start failed: unknown exception");
  }

  if (started) {
    // lhm_ready is set before the first refresh because UpdateLHMData returns early unless both
    // flags are true; last_lhm_update still holds its default, so the interval check measures from
    // that value.
    lhm_ready.exchange(true);
    lhm_initializing.exchange(false);
    UpdateLHMData();
    return;
  }
  // A failed start clears the present flag before dropping the client, so other threads stop
  // counting on a client before the pointer goes.
  lhm_client_present.exchange(false);
  lhm_wrapper.reset();
}

void HardwareMonitor::Impl::UpdateLHMData() {
  if (!lhm_ready.load() || !lhm_client_present.load()) return;
  const auto now = options.clock->SteadyNow();
  // Example: after a refresh at 0 ms, a call at 300 ms does nothing, and a call at 520 ms
  // refreshes and moves the mark to 520 ms. A refresh that throws leaves the mark unchanged.
  if (now - last_lhm_update < kLHMRefreshInterval) return;
  try {
    lhm_wrapper->Refresh();
    last_lhm_update = now;
  } catch (const std::exception& error) {
    LogImpl(LogLevel::WARN, std::string("[LHM] Exception during UpdateLHMData: ") + error.what() +
                            "; disabling LHM temporarily");
    // Only lhm_ready is cleared; the client and lhm_client_present remain, and every later
    // UpdateLHMData call returns at its first check.
    lhm_ready.exchange(false);
  } catch (...) {
    LogImpl(LogLevel::WARN, "[LHM] Unknown exception during UpdateLHMData; disabling LHM temporarily");
    lhm_ready.exchange(false);
  }
}

AllSensorData HardwareMonitor::Impl::GetCachedSensorData() const {
  // Returns a copy made under snapshot_mutex, so the caller can keep reading it while the next
  // cycle replaces the stored snapshot.
  std::lock_guard lock(snapshot_mutex);
  return sensor_snapshot;
}

}  // namespace kestrune::hardware
