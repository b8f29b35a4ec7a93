#pragma once

#include <functional>
#include <optional>

namespace Kestrune {
class ConfigManager;
}

namespace kestrune::service {

// The HTTP server's ports: the search starts at HTTP_PORT and tries at most
// 18 consecutive ports, a port above 8140 being replaced by 8123 before it
// is tried, so a setting inside 8123..8140 wraps around that range.
inline constexpr int kDefaultHttpPort = 8123;
inline constexpr int kLastHttpPort = 8140;
inline constexpr int kHttpPortAttempts = 18;

// HTTP_PORT when it is a number in 1024..65535, else 8123.
//
// Threading: any thread (the configuration has its own lock).
int GetHttpPortSetting(const Kestrune::ConfigManager& config);
int GetHttpPortSetting();

// Calls `try_start` with each port of the search until it answers true and
// returns that port; nothing when all 18 attempts failed.
//
// Threading: the caller's thread.
std::optional<int> SearchHttpPort(int first_port, const std::function<bool(int port)>& try_start);

}  // namespace kestrune::service
