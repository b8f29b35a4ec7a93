#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// Read-only view of the process environment.
//
// Threading: implementations are safe to call from any thread. The service
// never calls setenv, so the real environment does not change under readers.
class Environment {
 public:
  virtual ~Environment() = default;

  // The value of `name`, or nothing when the variable is not set. A variable
  // set to the empty string yields an empty value, not nothing.
  virtual std::optional<std::string> Get(std::string_view name) const = 0;
};

// The environment of this process (getenv).
const Environment& SystemEnvironment();

}  // namespace kestrune::platform
