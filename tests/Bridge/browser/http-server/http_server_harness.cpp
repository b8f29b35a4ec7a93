/*
 * Builds the test HTTP server on the harness's own members. The constructor prepares the
 * configuration, fills HttpServerServices with pointers to the clock, config, registry store and
 * update manager, and applies the limits before any Start. Start passes port 0 and then requires a
 * real port back, and the destructor stops the server.
 */
#include "tests/Bridge/browser/http-server/http_server_harness.h"

#include <gtest/gtest.h>

namespace kestrune::testing {

kestrune::service::HttpServerLimits ShortLimits() {
  kestrune::service::HttpServerLimits limits;
  // Allows 600 ms for a whole request, 2 s for socket I/O and 300 ms per streamed write, which
  // keeps tests that wait for a time-out short.
  limits.request_timeout = std::chrono::milliseconds(600);
  limits.io_timeout = std::chrono::milliseconds(2000);
  limits.stream_write_timeout = std::chrono::milliseconds(300);
  return limits;
}

HttpServerHarness::HttpServerHarness(kestrune::service::HttpServerLimits limits,
                                     Kestrune::Database::DbOperationsHandler* database) {
  config.Initialize(root.path() / "config");
  kestrune::service::HttpServerServices services;
  services.clock = &clock;
  services.config = &config;
  services.database = database;
  services.registry = &registry;
  services.updates = &updates;
  // Reads the file_versions member at call time, so a reader set after construction is still used.
  // Without one, every file gets an empty version text.
  services.file_version = [this](const std::filesystem::path& file) {
    return file_versions ? file_versions(file) : std::string();
  };
  server_ = std::make_unique<kestrune::service::HttpServer>(services);
  server_->SetLimits(limits);
}

HttpServerHarness::~HttpServerHarness() { server_->Stop(); }

void HttpServerHarness::Start(const std::filesystem::path& ui_root) {
  // An ASSERT in a void helper returns only from this function; the calling test keeps running
  // after the failure.
  ASSERT_TRUE(server_->Start(0, ui_root.string()));
  ASSERT_GT(server_->port(), 0);
}

std::filesystem::path WriteUiFixture(const std::filesystem::path& folder) {
  WriteFile(folder / "index.html", "<!DOCTYPE html><title>Kestrune</title>");
  WriteFile(folder / "assets" / "index-abc123.js", "console.log('ui');");
  WriteFile(folder / "assets" / "index-abc123.css", "body{}");
  WriteFile(folder / "favicon.ico", "ICO");
  WriteFile(folder / "Kestrune.png", "PNG");
  WriteFile(folder / "empty.txt", "");
  return folder;
}

}  // namespace kestrune::testing
