#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Core/hardware-monitoring/process-monitoring/view_ids.h"

namespace kestrune::service {

// The name of each view, as a client selects it; the dashboard first.
struct NamedView {
  std::int32_t view;
  std::string_view name;
};

inline constexpr NamedView kNamedViews[] = {
    {hardware::kDashboardView, "dashboard"}, {hardware::kCpuView, "cpu"},
    {hardware::kGpuView, "gpu"},             {hardware::kMemoryView, "memory"},
    {hardware::kNetworkView, "network"},     {hardware::kDiskView, "disk"},
    {hardware::kMotherboardView, "motherboard"},
};
static_assert(std::size(kNamedViews) == hardware::kViewCount);
static_assert(kNamedViews[0].view == hardware::kDashboardView);

// The number of a view name compared exactly (case and whole text);
// nothing for any other text.
inline std::optional<std::int32_t> ViewNumber(std::string_view name) {
  for (const NamedView& named : kNamedViews) {
    if (named.name == name) return named.view;
  }
  return std::nullopt;
}

// The name of a view number; "dashboard" for a number that names no other
// view.
inline std::string_view ViewName(std::int32_t view) {
  for (const NamedView& named : kNamedViews) {
    if (named.view == view) return named.name;
  }
  return kNamedViews[0].name;
}

}  // namespace kestrune::service
