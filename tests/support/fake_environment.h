#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Core/platform/base/environment.h"

namespace kestrune::testing {

// An environment held in a map, for tests.
//
// Threading: Set/Unset and Get may be called from any thread.
class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values)
      : values_(values) {}

  void Set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[name] = value;
  }
  void Unset(const std::string& name) {
    std::lock_guard lock(mutex_);
    values_.erase(name);
  }
  std::optional<std::string> Get(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace kestrune::testing
