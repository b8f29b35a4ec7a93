/*
 * Turns one telemetry snapshot into what the analysis engine is fed: a batch of type, id, metric
 * and value entries stamped with the caller's steady time, plus one process record per top
 * process. Sections absent from the snapshot add nothing, and repeated sections add one group of
 * entries per element. A separate helper thins out the logging of successive hand-overs.
 */
#include "Bridge/browser/grpc-server/che_feed.h"

#include <string>

namespace kestrune::service {

namespace {

using Batch = Kestrune::CHE::CHEEngine::TelemetryBatch;

// The entry is aggregate-initialised, so the four values fill the metric struct's fields in their
// declaration order.
void Add(Batch& batch, const char* type, const std::string& id, const char* metric,
         double value) {
  batch.metrics.push_back({type, id, metric, value});
}

}  // namespace

CheFeed BuildCheFeed(const kestrune::TelemetrySnapshot& snapshot, std::int64_t steady_ns) {
  CheFeed feed;
  Batch& batch = feed.batch;
  batch.timestamp = steady_ns;

  if (snapshot.has_cpu()) {
    const auto& cpu = snapshot.cpu();
    Add(batch, "CPU", "Overall", "utilization_percent", cpu.utilization_percent());
    Add(batch, "CPU", "Overall", "temperature", cpu.temperature_celsius());
    Add(batch, "CPU", "Overall", "frequency", cpu.frequency_ghz());
    Add(batch, "CPU", "Overall", "power", cpu.power_watts());
    for (int i = 0; i < cpu.core_usages_size(); ++i) {
      // Core ids are numbered from zero in message order: a four-entry core_usages list gives
      // Core0 to Core3.
      Add(batch, "CPU", "Core" + std::to_string(i), "usage", cpu.core_usages(i));
    }
  }
  // Every adapter is the one GPU component the engine knows.
  for (const auto& gpu : snapshot.gpus()) {
    // With two adapters, the batch holds two entries for each of these metrics under the same id
    // GPU0.
    Add(batch, "GPU", "GPU0", "load_percent", gpu.utilization_percent());
    Add(batch, "GPU", "GPU0", "temperature", gpu.temperature_celsius());
    Add(batch, "GPU", "GPU0", "memory_used", static_cast<double>(gpu.vram_usage_mb()));
    Add(batch, "GPU", "GPU0", "clock_speed", gpu.core_clock_mhz());
    Add(batch, "GPU", "GPU0", "power", gpu.power_watts());
  }
  if (snapshot.has_ram()) {
    const auto& ram = snapshot.ram();
    Add(batch, "Memory", "RAM", "utilization_percent", ram.utilization_percent());
    Add(batch, "Memory", "RAM", "available_mb", static_cast<double>(ram.available_mb()));
    Add(batch, "Memory", "RAM", "committed_mb", static_cast<double>(ram.committed_mb()));
    Add(batch, "Memory", "RAM", "cached_mb", static_cast<double>(ram.cached_mb()));
  }
  for (const auto& disk : snapshot.storage_devices()) {
    // A disk without a device id is reported as DISK0, so two such disks share that id.
    const std::string id = disk.device_id().empty() ? "DISK0" : disk.device_id();
    Add(batch, "Disk", id, "usage_percent", disk.usage_percent());
    Add(batch, "Disk", id, "read_speed", disk.read_speed_mbps());
    Add(batch, "Disk", id, "write_speed", disk.write_speed_mbps());
    Add(batch, "Disk", id, "io_throughput", disk.io_throughput_mbps());
    Add(batch, "Disk", id, "temperature", disk.temperature_celsius());
  }
  for (const auto& adapter : snapshot.network_adapters()) {
    // The adapter name is the id as it stands, with no fallback when it is empty.
    const std::string& id = adapter.adapter_name();
    Add(batch, "Network", id, "throughput_mbps", adapter.throughput_mbps());
    Add(batch, "Network", id, "upload_mbps", adapter.upload_mbps());
    Add(batch, "Network", id, "download_mbps", adapter.download_mbps());
    Add(batch, "Network", id, "latency_ms", adapter.latency_ms());
  }
  for (const auto& process : snapshot.top_processes()) {
    // The process record carries an empty path and memory in GB: 2048 MB becomes 2.0.
    feed.processes.push_back({process.name(), std::string(), process.cpu_percent(),
                              static_cast<double>(process.memory_mb()) / 1024.0,
                              process.disk_io_mbps(), process.network_io_mbps(),
                              process.gpu_percent()});
    Add(batch, "Process", process.name(), "cpu_percent", process.cpu_percent());
    Add(batch, "Process", process.name(), "memory_mb", static_cast<double>(process.memory_mb()));
    Add(batch, "Process", process.name(), "pid", static_cast<double>(process.pid()));
  }
  return feed;
}

bool ShouldLogCheFeed(std::int64_t n) {
  // Worked numbers: n=7 and n=30 log, n=35 does not, n=150 logs, n=120 does not. Zero and negative
  // n pass the first test.
  return n <= 10 || (n <= 100 && n % 10 == 0) || (n > 100 && n % 50 == 0);
}

}  // namespace kestrune::service
