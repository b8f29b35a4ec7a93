#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "Core/platform/counters/perf_counter_source.h"

namespace kestrune::platform {

// The counter sources of one query, at most one of each type, created when
// the first counter that needs it is added and collected in creation order.
//
// Threading: owned by one PerfCounterQuery and used only under its mutex.
class PerfCounterSources {
 public:
  explicit PerfCounterSources(PerfCounterHost host);

  PerfCounterSources(const PerfCounterSources&) = delete;
  PerfCounterSources& operator=(const PerfCounterSources&) = delete;

  // The query's instance of `T`, created from the host on first use. The
  // reference stays valid for the life of the query.
  template <class T>
  T& Get() {
    const std::type_index key(typeid(T));
    for (auto& [type, source] : sources_) {
      if (type == key) return static_cast<T&>(*source);
    }
    auto created = std::make_unique<T>(host_);
    T& result = *created;
    sources_.emplace_back(key, std::move(created));
    return result;
  }

  // Collects every source; false when one of them failed.
  bool CollectAll();

  const PerfCounterHost& Host() const { return host_; }

 private:
  PerfCounterHost host_;
  std::vector<std::pair<std::type_index, std::unique_ptr<PerfCounterSource>>> sources_;
};

}  // namespace kestrune::platform
