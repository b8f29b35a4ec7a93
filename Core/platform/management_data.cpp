/*
 * Looks up one property of a management-data row by scanning its pairs in order.
 */
#include "Core/platform/management_data.h"

namespace kestrune::platform {

ManagementValue FindProperty(const ManagementRow& row, std::string_view name) {
  for (const auto& [key, value] : row) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace kestrune::platform
