#include "Core/che_v3/id_generator.h"

#include <utility>

namespace Kestrune::CHE {

IdGenerator::IdGenerator(std::string prefix) : prefix_(std::move(prefix)) {}

std::string IdGenerator::Generate() {
  const std::uint64_t number = counter_.fetch_add(1);
  return prefix_ + "_" + std::to_string(number);
}

}  // namespace Kestrune::CHE
