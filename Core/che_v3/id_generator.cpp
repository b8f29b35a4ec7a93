#include "Core/che_v3/id_generator.h"

#include <limits>
#include <utility>

namespace Kestrune::CHE {

IdGenerator::IdGenerator(std::string prefix) : prefix_(std::move(prefix)) {}

std::string IdGenerator::Generate() {
  const std::uint64_t number = counter_.fetch_add(1);
  return prefix_ + "_" + std::to_string(number);
}

void IdGenerator::AdvancePast(std::uint64_t value) {
  // At the top of the range there is no value + 1; the counter stays.
  if (value == std::numeric_limits<std::uint64_t>::max()) return;
  const std::uint64_t wanted = value + 1;
  std::uint64_t current = counter_.load();
  while (current < wanted && !counter_.compare_exchange_weak(current, wanted)) {
  }
}

}  // namespace Kestrune::CHE
