#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Kestrune::CHE {

// Identifiers made of a prefix and a running number: "<prefix>_0",
// "<prefix>_1", ... for the life of the generator.
//
// Threading: Generate and AdvancePast are safe from any thread (the counter
// is atomic).
class IdGenerator {
 public:
  explicit IdGenerator(std::string prefix);

  std::string Generate();
  // Makes the next number at least value + 1, never moving the counter
  // back: ids already in use up to `value` are not handed out again.
  void AdvancePast(std::uint64_t value);
  const std::string& prefix() const { return prefix_; }

 private:
  std::atomic<std::uint64_t> counter_{0};
  std::string prefix_;
};

}  // namespace Kestrune::CHE
