#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// What the service manager knows about one configured service.
struct HostedServiceConfig {
  std::string command_line;  // the configured command that starts it
  std::string service_dll;   // a hosted library; empty where services have none
};

// The services hosted by a process, as the service manager sees them.
//
// Threading: implementations keep no shared mutable state; every member is
// safe to call from several threads at once.
class ServiceLookup {
 public:
  virtual ~ServiceLookup() = default;

  // Names of the services running in process `pid`, in the manager's order.
  // Empty when there are none or the manager cannot be asked.
  virtual std::vector<std::string> ServicesOfProcess(std::uint32_t pid) const = 0;

  // The configuration of `service`; nothing when it cannot be read.
  virtual std::optional<HostedServiceConfig> ReadServiceConfig(const std::string& service) const = 0;
};

// The lookup for this machine under the host root taken from the environment.
// Created on first use, never destroyed.
const ServiceLookup& SystemServiceLookup();

}  // namespace kestrune::platform
