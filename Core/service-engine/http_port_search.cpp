/*
 * Reads the configured HTTP port and walks a bounded, wrapping run of ports until a start attempt
 * succeeds.
 */
#include "Core/service-engine/http_port_search.h"

#include "Core/shared-utils/config_manager.h"

namespace kestrune::service {
namespace {

constexpr int kLowestPortSetting = 1024;
constexpr int kHighestPortSetting = 65535;

}  // namespace

int GetHttpPortSetting(const Kestrune::ConfigManager& config) {
  const auto value = config.GetInt("HTTP_PORT");
  // A missing value or one outside 1024..65535 gives 8123; for example, 80 gives 8123.
  if (!value || *value < kLowestPortSetting || *value > kHighestPortSetting) {
    return kDefaultHttpPort;
  }
  return *value;
}

int GetHttpPortSetting() { return GetHttpPortSetting(Kestrune::ConfigManager::Instance()); }

std::optional<int> SearchHttpPort(int first_port, const std::function<bool(int port)>& try_start) {
  int port = first_port;
  for (int attempt = 0; attempt < kHttpPortAttempts; ++attempt, ++port) {
    // The wrap is checked before each try: starting at 8139 tries 8139, 8140, then 8123 onward, 18
    // tries in all.
    if (port > kLastHttpPort) port = kDefaultHttpPort;
    if (try_start(port)) return port;
  }
  return std::nullopt;
}

}  // namespace kestrune::service
