/*
 * Helpers over management rows: a linear lookup of a property by name, and the mapping from a
 * value's variant alternative to the interface's type code.
 */
#include "Core/platform/firmware/management_data.h"

#include <iterator>

namespace kestrune::platform {

ManagementValue FindProperty(const ManagementRow& row, std::string_view name) {
  const ManagementValue* value = LookupProperty(row, name);
  return value ? *value : ManagementValue();
}

const ManagementValue* LookupProperty(const ManagementRow& row, std::string_view name) {
  // Rows are searched in order, so with duplicate names the first one wins.
  for (const auto& [key, value] : row) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::uint16_t ManagementValueTypeCode(const ManagementValue& value) {
  // The codes are indexed by the order of the variant's alternatives; for example std::uint32_t is
  // index 5 and maps to 19. The static_assert keeps the table's length in step with the variant.
  static constexpr std::uint16_t kCodes[] = {1, 8, 2, 18, 3, 19, 20, 21, 4, 5, 22};
  static_assert(std::size(kCodes) == std::variant_size_v<ManagementValue>);
  return kCodes[value.index()];
}

}  // namespace kestrune::platform
