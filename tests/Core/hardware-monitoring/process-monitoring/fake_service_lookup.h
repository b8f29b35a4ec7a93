/*
 * Serves service names per pid and service configurations that a test sets, through the
 * ServiceLookup interface the monitor reads. A pid or service never set gives an empty list or
 * nullopt. SetServices replaces a pid's whole list, and SetConfig a service's configuration.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/service/service_lookup.h"

namespace kestrune::testing {

// Services and their configurations as a test lays them out.
//
// Threading: every member takes mutex_.
class FakeServiceLookup final : public platform::ServiceLookup {
 public:
  void SetServices(std::uint32_t pid, std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    services_[pid] = std::move(names);
  }
  void SetConfig(const std::string& name, platform::HostedServiceConfig config) {
    std::lock_guard lock(mutex_);
    configs_[name] = std::move(config);
  }

  std::vector<std::string> ServicesOfProcess(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    const auto it = services_.find(pid);
    return it == services_.end() ? std::vector<std::string>{} : it->second;
  }

  std::optional<platform::HostedServiceConfig> ReadServiceConfig(
      const std::string& service) const override {
    std::lock_guard lock(mutex_);
    const auto it = configs_.find(service);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Mutable so the const lookups can lock it too.
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::vector<std::string>> services_;
  std::map<std::string, platform::HostedServiceConfig> configs_;
};

}  // namespace kestrune::testing
