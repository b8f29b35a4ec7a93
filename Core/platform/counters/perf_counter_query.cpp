/*
 * Parses counter paths and runs queries over them: Open checks that <proc>/stat opens,
 * AddEnglishCounter matches a parsed path against the catalog and keeps the reader its factory
 * builds, Collect samples every source, and ReadDouble runs one reader. All three lock the query's
 * mutex, so a reader sees a complete sample.
 */
#include "Core/platform/counters/perf_counter_query.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Core/platform/counters/perf_counter_catalog.h"

namespace kestrune::platform {

std::optional<PerfCounterPath> PerfCounterPath::Parse(std::string_view path) {
  // Needs at least a backslash, an object character, a separator and a counter character; a
  // leading double backslash is rejected.
  if (path.size() < 4 || path.front() != '\\' || path[1] == '\\') return std::nullopt;
  path.remove_prefix(1);
  PerfCounterPath result;
  const auto open = path.find('(');
  const auto first_separator = path.find('\\');
  if (first_separator == std::string_view::npos) return std::nullopt;
  // A parenthesis opens an instance only before the first separator; "\Obj\Ctr(x)" has counter
  // "Ctr(x)".
  if (open != std::string_view::npos && open < first_separator) {
    // The instance runs to the last ")\": instance names may hold parentheses.
    const auto close = path.rfind(")\\");
    if (close == std::string_view::npos || close < open) return std::nullopt;
    result.object = std::string(path.substr(0, open));
    result.instance = std::string(path.substr(open + 1, close - open - 1));
    // E.g. "\Process(a(b))\Id" gives object "Process", instance "a(b)", counter "Id".
    result.counter = std::string(path.substr(close + 2));
  } else {
    result.object = std::string(path.substr(0, first_separator));
    result.counter = std::string(path.substr(first_separator + 1));
  }
  if (result.object.empty() || result.counter.empty() ||
      result.counter.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  return result;
}

PerfCounterQuery::PerfCounterQuery(PerfCounterHost host) : sources_(std::move(host)) {}

std::unique_ptr<PerfCounterQuery> PerfCounterQuery::Open(PerfCounterHost host, int& status) {
  const auto stat_path = host.root.Path("/proc/stat");
  const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status = errno;
    return nullptr;
  }
  ::close(fd);
  status = 0;
  return std::unique_ptr<PerfCounterQuery>(new PerfCounterQuery(std::move(host)));
}

std::unique_ptr<PerfCounterQuery> PerfCounterQuery::Open(PerfCounterHost host) {
  int status = 0;
  return Open(std::move(host), status);
}

PerfCounterQuery::Handle PerfCounterQuery::AddEnglishCounter(std::string_view path) {
  const auto parsed = PerfCounterPath::Parse(path);
  if (!parsed) return nullptr;
  std::lock_guard lock(mutex_);
  // The first row matching object and counter decides: a failing factory returns null without
  // trying later rows.
  for (const auto& table : PerfCounterCatalog()) {
    for (const PerfCounterDefinition& definition : table) {
      if (!PerfCounterNamesEqual(definition.object, parsed->object) ||
          !PerfCounterNamesEqual(definition.counter, parsed->counter)) {
        continue;
      }
      std::optional<std::string_view> instance;
      if (parsed->instance) instance = *parsed->instance;
      PerfCounterReader reader = definition.make(sources_, instance);
      if (!reader) return nullptr;
      // Heap-allocated so the returned handle stays valid while counters_ grows.
      counters_.push_back(std::make_unique<Counter>(*this, std::string(path), std::move(reader)));
      return counters_.back().get();
    }
  }
  return nullptr;
}

PerfCounterQuery::Handle PerfCounterQuery::AddCounter(std::string_view path) {
  return AddEnglishCounter(path);
}

bool PerfCounterQuery::Collect() {
  std::lock_guard lock(mutex_);
  return sources_.CollectAll();
}

std::optional<double> PerfCounterQuery::ReadDouble(Handle counter) {
  if (counter == nullptr) return std::nullopt;
  // A static function, so it reaches the owning query's mutex through the handle.
  std::lock_guard lock(counter->query_.mutex_);
  return counter->reader_();
}

}  // namespace kestrune::platform
