// The HTTP server as the load test drives it, until the service host wires
// the real one: the server with its real configuration, database and
// first-run gate in a data root of its own ($ProgramData/Kestrune), a
// bridge answering from a fixed telemetry snapshot, and a stand-in for the
// collector that sends a telemetry event every second and the alerts event
// every 5 s. Prints "PORT <n>" once it listens; stops on SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Bridge/browser/http-server/alerts_json.h"
#include "Bridge/browser/http-server/grpc_bridge_impl.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/telemetry_event_builder.h"
#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "proto/print_json.h"
#include "telemetry.pb.h"

namespace {

kestrune::TelemetrySnapshot SampleSnapshot() {
  kestrune::TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->set_utilization_percent(23.5);
  snapshot.mutable_cpu()->set_temperature_celsius(55);
  for (int i = 0; i < 16; ++i) snapshot.mutable_cpu()->add_core_usages(i * 3.5);
  snapshot.mutable_ram()->set_utilization_percent(41);
  snapshot.mutable_ram()->set_available_mb(12000);
  auto* adapter = snapshot.add_network_adapters();
  adapter->set_adapter_id("eth0");
  adapter->set_throughput_mbps(12);
  auto* disk = snapshot.add_storage_devices();
  disk->set_device_id("C:");
  disk->set_total_gb(953);
  (*snapshot.mutable_data_sources())["storage_total_gb"] = "953";
  return snapshot;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* data_root = std::getenv("ProgramData");
  if (data_root == nullptr) {
    std::fprintf(stderr, "ProgramData must name the data root\n");
    return 2;
  }
  const std::filesystem::path product = std::filesystem::path(data_root) / "Kestrune";
  SetLogDirectory(product);
  Kestrune::ConfigManager::Instance().Initialize(product / "config");

  auto& database = Kestrune::Database::DbOperationsHandler::GetInstance();
  if (!database.Initialize("").success || !Kestrune::Database::DatabaseSchema::CreateAllTables()) {
    std::fprintf(stderr, "database could not be opened\n");
    return 2;
  }
  Kestrune::Database::MachineIdentityManager::InitializeMachineIdentity();
  // The identity row goes through the write queue, which starts a moment
  // after the database opens; the first-run form needs the row.
  for (int i = 0; i < 200; ++i) {
    Kestrune::Database::DbOperationsHandler::Rows rows;
    if (database.QueryRows("SELECT machine_id FROM machine_identity", rows).success &&
        !rows.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const kestrune::TelemetrySnapshot snapshot = SampleSnapshot();
  std::string snapshot_json;
  kestrune::PrintJson(snapshot, &snapshot_json);

  kestrune::service::GrpcBridgeImpl bridge;
  bridge.SetSensorsRetriever([snapshot_json] { return snapshot_json; });
  bridge.SetTelemetryRetriever([snapshot_json] { return snapshot_json; });
  bridge.SetInventoryRetriever([] { return std::string("{\"components\":[]}"); });

  Kestrune::CHE::CHEEngine engine;
  kestrune::service::HttpServer server;
  server.SetEngineAccessor([&engine]() -> Kestrune::CHE::CHEEngine& { return engine; });
  server.SetStopAction([] { ::kill(::getpid(), SIGTERM); });
  const std::filesystem::path ui = product / "ui";
  if (!server.Start(0, ui.string())) return 2;
  server.SetGrpcBridge(&bridge);
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread collector([&] {
    const std::string payload =
        "{\"sensors\":" + kestrune::service::BuildTelemetrySseJson(0, snapshot) + "}";
    std::unique_lock lock(mutex);
    for (int cycle = 0; !stopping; ++cycle) {
      lock.unlock();
      server.SendSseData(payload);
      if (cycle % 5 == 0) server.SendSseEvent("alerts", kestrune::service::BuildAlertsJson());
      lock.lock();
      wake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; });
    }
  });

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  collector.join();
  server.Stop();
  database.Shutdown();
  return 0;
}
