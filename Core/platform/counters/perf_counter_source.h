#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

class PerfCounterSources;

// What every counter source is built from: the tree it reads and the clock
// that times its rates. The clock must outlive the query.
struct PerfCounterHost {
  HostRoot root{"/"};
  const Clock* clock = &SystemClock();
};

// The data a family of counters shares, read once per collection of the
// query (for instance one read of <proc>/stat for every processor counter).
// A family defines one subclass, constructible from `const PerfCounterHost&`,
// and reaches its single instance through PerfCounterSources::Get.
//
// Threading: the owning query calls Collect and the counters' readers under
// its own mutex, so a source needs no lock of its own.
class PerfCounterSource {
 public:
  virtual ~PerfCounterSource() = default;

  // Takes a new sample. False when the data could not be read; the source
  // then keeps the values it had.
  virtual bool Collect() = 0;
};

// Reads one counter's formatted value from the sources it captured; nothing
// when the value is not available (for a rate: fewer than two collections).
using PerfCounterReader = std::function<std::optional<double>()>;

// Makes the reader of one counter path. `instance` is the text between the
// parentheses of "\Object(instance)\Counter", or nothing for a path without
// one. An empty reader means the path names no counter (an instance out of
// range, a missing or unexpected instance), and adding it fails.
using PerfCounterFactory = PerfCounterReader (*)(PerfCounterSources& sources,
                                                 std::optional<std::string_view> instance);

// Counter, object and instance names compare without regard to ASCII
// letter case, as on Windows.
inline bool PerfCounterNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One row of the counter catalog: "\<object>(...)\<counter>". Object and
// counter names are matched without regard to ASCII letter case.
struct PerfCounterDefinition {
  std::string_view object;
  std::string_view counter;
  PerfCounterFactory make = nullptr;
};

}  // namespace kestrune::platform
