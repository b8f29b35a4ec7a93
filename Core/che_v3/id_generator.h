#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Kestrune::CHE {

// Identifiers made of a prefix and a running number: "<prefix>_0",
// "<prefix>_1", ... for the life of the generator.
//
// Threading: Generate is safe from any thread (the counter is atomic).
class IdGenerator {
 public:
  explicit IdGenerator(std::string prefix);

  std::string Generate();
  const std::string& prefix() const { return prefix_; }

 private:
  std::atomic<std::uint64_t> counter_{0};
  std::string prefix_;
};

}  // namespace Kestrune::CHE
