#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/platform/files/registry_store.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "tests/Bridge/browser/http-server/fake_grpc_bridge.h"
#include "tests/Bridge/browser/http-server/http_test_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace kestrune::testing {

// The 156-byte head with which both live-event streams open.
inline constexpr char kEventStreamHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";

// Limits with time-outs short enough for tests.
kestrune::service::HttpServerLimits ShortLimits();

// An HttpServer on 127.0.0.1 with an ephemeral port and everything it
// reaches directly held in a temporary data root: a configuration file of
// its own, a key store, an update manager and a fake clock. Without a
// database handler the process-wide one is used, which is never opened in
// these tests, so the first-run gate stays open.
class HttpServerHarness {
 public:
  explicit HttpServerHarness(kestrune::service::HttpServerLimits limits = ShortLimits(),
                             Kestrune::Database::DbOperationsHandler* database = nullptr);
  ~HttpServerHarness();

  // Start(0, ui_root); fails the calling test when the server does not start.
  void Start(const std::filesystem::path& ui_root = {});

  kestrune::service::HttpServer& server() { return *server_; }
  int port() const { return server_->port(); }
  std::filesystem::path ConfigFile() const { return root / "config" / "kestrune.conf"; }

  HttpAnswer Get(std::string_view target) { return kestrune::testing::Get(port(), target); }
  HttpAnswer Post(std::string_view target, std::string_view body, std::string_view extra = {}) {
    return kestrune::testing::Post(port(), target, body, extra);
  }
  HttpAnswer Send(std::string_view method, std::string_view target, std::string_view body = {},
                  std::string_view extra = {}) {
    return Exchange(port(), MakeRequest(port(), method, target, body, extra));
  }

  TempDir root{"kestrune-http"};
  FakeClock clock;
  FakeEnvironment environment;
  FakeElevationProbe elevation{false};
  Kestrune::ConfigManager config{environment, elevation};
  kestrune::platform::RegistryStore registry{root.path() / "Kestrune"};
  // Over the harness's own folders and store, never the machine's.
  Kestrune::UpdateManager updates{UpdateServices()};
  FakeGrpcBridge bridge;
  // The version texts of program files, as the version routes read them
  // (none by default, as on this system). Set before Start.
  kestrune::service::FileVersionReader file_versions;

 private:
  Kestrune::UpdateManagerServices UpdateServices() {
    Kestrune::UpdateManagerServices services;
    services.clock = &clock;
    services.environment = &environment;
    services.settings = [this] { return config.GetSettings(); };
    services.registry = &registry;
    services.executable_folder = root.path() / "inst" / "bin";
    services.data_folder = root.path() / "Kestrune";
    services.built_in_update_key = "";  // only keys a test installs are trusted
    return services;
  }

  std::unique_ptr<kestrune::service::HttpServer> server_;
};

// Writes a small UI folder: index.html, assets/index-abc123.js,
// assets/index-abc123.css, favicon.ico, Kestrune.png and an empty
// empty.txt. Returns the folder.
std::filesystem::path WriteUiFixture(const std::filesystem::path& folder);

}  // namespace kestrune::testing
