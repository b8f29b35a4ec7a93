/*
 * Builds 36-character ids of 32 random lowercase hex digits, with dashes after the 8th, 12th, 16th
 * and 20th digits. One generator, seeded once from random_device, is shared by all callers behind
 * a mutex.
 */
#include "Core/che/generate_uuid.h"

#include <mutex>
#include <random>

namespace Kestrune::CHE {

namespace {

struct UuidSource {
  std::mutex mutex;
  std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> digit{0, 15};
};

UuidSource& Source() {
  static UuidSource source;
  return source;
}

}  // namespace

std::string GenerateUuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  UuidSource& source = Source();
  std::string id;
  id.reserve(36);
  std::lock_guard lock(source.mutex);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
    id.push_back(kHex[source.digit(source.generator)]);
  }
  return id;
}

}  // namespace Kestrune::CHE
