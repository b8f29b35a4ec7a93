/*
 * Reads process environment variables with getenv, through a single static Environment instance.
 */
#include "Core/platform/base/environment.h"

#include <cstdlib>

namespace kestrune::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    // A string_view need not end in a null byte, so the name is copied before getenv.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied so that later changes to the environment cannot change the returned value.
    return std::string(value);
  }
};

}  // namespace

const Environment& SystemEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace kestrune::platform
