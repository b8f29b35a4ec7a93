#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/counters/perf_counter_source.h"
#include "Core/platform/counters/perf_counter_sources.h"

namespace kestrune::platform {

// The parts of a counter path "\Object(instance)\Counter" or
// "\Object\Counter".
struct PerfCounterPath {
  std::string object;
  std::optional<std::string> instance;
  std::string counter;

  // Nothing when `path` does not have one of the two forms.
  static std::optional<PerfCounterPath> Parse(std::string_view path);
};

// A performance-counter query in the manner of the Windows PDH: open it,
// add counters by path, collect, and read each counter's formatted value.
// The paths come from PerfCounterCatalog(); the values are computed from
// files under the query's host root. Rates and percentages compare the
// last two collections.
//
// Threading: every member may be called from any thread; mutex_ guards the
// sources and the counters, and Collect and ReadDouble take it, so a read
// never sees a half-finished collection.
class PerfCounterQuery {
 public:
  // One added counter. Owned by its query and valid as long as the query.
  class Counter {
   public:
    Counter(PerfCounterQuery& query, std::string path, PerfCounterReader reader)
        : query_(query), path_(std::move(path)), reader_(std::move(reader)) {}
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    const std::string& Path() const { return path_; }

   private:
    friend class PerfCounterQuery;
    PerfCounterQuery& query_;
    std::string path_;
    PerfCounterReader reader_;
  };

  // A counter of a query, or null.
  using Handle = const Counter*;

  // Opens a query over `host`. It opens when <proc>/stat under the host
  // root can be read; otherwise the result is null and `status` holds the
  // errno of the failed open (0 on success).
  static std::unique_ptr<PerfCounterQuery> Open(PerfCounterHost host, int& status);
  static std::unique_ptr<PerfCounterQuery> Open(PerfCounterHost host = PerfCounterHost{});

  PerfCounterQuery(const PerfCounterQuery&) = delete;
  PerfCounterQuery& operator=(const PerfCounterQuery&) = delete;

  // Adds the counter at `path` (the English-name call). Null when the path
  // is malformed, names no counter of the catalog, or its instance does not
  // exist.
  Handle AddEnglishCounter(std::string_view path);
  // The localised-name call; it accepts the same paths.
  Handle AddCounter(std::string_view path);

  // Takes a new sample for every counter. False when a source could not be
  // read.
  bool Collect();

  // The counter's value from the last collections; nothing for a null
  // handle or a value that is not available.
  static std::optional<double> ReadDouble(Handle counter);

 private:
  explicit PerfCounterQuery(PerfCounterHost host);

  mutable std::mutex mutex_;
  PerfCounterSources sources_;                      // guarded by mutex_
  std::vector<std::unique_ptr<Counter>> counters_;  // guarded by mutex_
};

}  // namespace kestrune::platform
