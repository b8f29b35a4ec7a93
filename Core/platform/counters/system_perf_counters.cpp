/*
 * Defines the memory, process and system counters as table entries. Each entry's factory binds a
 * file format, a value extractor and a reading mode. Every Format names a file under the host root
 * and parses it into a name to integer map. FileCounterSource<Format> keeps the last two parsed
 * samples, each with a steady-clock time, and PerfCounterSources::Get gives each query one such
 * source per format. MakeCounter checks the instance and that the file yields the value right now,
 * then returns a lambda that computes a level, a per-second rate or a percentage of the cpu total
 * from the stored samples.
 */
#include "Core/platform/counters/system_perf_counters.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/platform/counters/perf_counter_sources.h"
#include "Core/platform/cpu/proc_stat.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

using Values = std::map<std::string, std::uint64_t, std::less<>>;
using ValueOf = std::optional<double> (*)(const Values&);

// Read limit of the small counter files.
constexpr std::size_t kCounterFileMaxBytes = 256 * 1024;
// Converts the kB values of meminfo into bytes.
constexpr double kBytesPerKiB = 1024.0;
constexpr std::string_view kTotalCounterInstance = "_Total";

// ---------------------------------------------------------------------------
// File formats: where each source reads and how a file becomes key/value
// pairs.

// "MemTotal:  24682156 kB" -> MemTotal = 24682156 (kB).
struct MemInfoFormat {
  static constexpr std::string_view kPath = "/proc/meminfo";
  static constexpr std::size_t kMaxBytes = kCounterFileMaxBytes;
  // Uses the values map that MemInfoReader::Parse produces.
  static Values Parse(std::string_view text) { return MemInfoReader::Parse(text).values; }
};

// "pgfault 33173725".
struct VmStatFormat {
  static constexpr std::string_view kPath = "/proc/vmstat";
  static constexpr std::size_t kMaxBytes = kCounterFileMaxBytes;
  static Values Parse(std::string_view text) {
    Values values;
    for (const std::string_view line : SplitLines(text)) {
      const auto words = SplitFields(line);
      // Only lines with exactly a name and a number are kept. std::map::emplace does not
      // overwrite, so when a name repeats, its first value wins.
      if (words.size() != 2) continue;
      if (const auto value = ParseUnsigned(words[1])) values.emplace(std::string(words[0]), *value);
    }
    return values;
  }
};

// "ctxt 874145" and, from the aggregate "cpu" line, cpu_system, cpu_irq,
// cpu_softirq and cpu_total.
struct StatFormat {
  static constexpr std::string_view kPath = "/proc/stat";
  // Uses the same read limit as ProcStatReader, since ProcStatReader::Parse below runs on this
  // same text.
  static constexpr std::size_t kMaxBytes = ProcStatReader::kMaxBytes;
  static Values Parse(std::string_view text) {
    Values values;
    for (const std::string_view line : SplitLines(text)) {
      // Only this line is split: the "intr" line alone holds thousands of
      // numbers.
      if (!line.starts_with("ctxt ")) continue;
      const auto words = SplitFields(line);
      // A ctxt line whose value is not a plain unsigned number adds no "ctxt" key.
      if (words.size() == 2) {
        if (const auto value = ParseUnsigned(words[1])) values.emplace("ctxt", *value);
      }
    }
    // The cpu keys appear only when the parse finds the aggregate "cpu" line. cpu_total is
    // CpuTimes::Total() of that line.
    if (const auto snapshot = ProcStatReader::Parse(text); snapshot && snapshot->total) {
      const CpuTimes& cpu = *snapshot->total;
      values.emplace("cpu_system", cpu.system);
      values.emplace("cpu_irq", cpu.irq);
      values.emplace("cpu_softirq", cpu.softirq);
      values.emplace("cpu_total", cpu.Total());
    }
    return values;
  }
};

// "580 0 2465735": allocated, free, maximum file handles.
struct FileNrFormat {
  static constexpr std::string_view kPath = "/proc/sys/fs/file-nr";
  static constexpr std::size_t kMaxBytes = kCounterFileMaxBytes;
  static Values Parse(std::string_view text) {
    Values values;
    const auto words = SplitFields(text);
    // Only the allocated count is taken; the free and maximum fields are ignored.
    if (!words.empty()) {
      if (const auto value = ParseUnsigned(words[0])) values.emplace("allocated", *value);
    }
    return values;
  }
};

// "0.98 2.52 1.92 3/177 17166": the number after "/" counts every thread.
struct LoadAvgFormat {
  static constexpr std::string_view kPath = "/proc/loadavg";
  static constexpr std::size_t kMaxBytes = kCounterFileMaxBytes;
  static Values Parse(std::string_view text) {
    Values values;
    const auto words = SplitFields(text);
    if (words.size() >= 4) {
      // With "3/177" as the fourth field, the text after the slash gives threads = 177.
      const std::size_t slash = words[3].find('/');
      if (slash != std::string_view::npos) {
        if (const auto value = ParseUnsigned(words[3].substr(slash + 1))) {
          values.emplace("threads", *value);
        }
      }
    }
    return values;
  }
};

// One file's values at the last two collections.
template <class Format>
class FileCounterSource final : public PerfCounterSource {
 public:
  // The path is resolved once. Only a reference to the clock is kept, so the host's clock must
  // outlive this source.
  explicit FileCounterSource(const PerfCounterHost& host)
      : path_(host.root.Path(Format::kPath)), clock_(*host.clock) {}

  bool Collect() override {
    auto sample = ReadSample();
    // A failed read keeps both stored samples, so rates keep using the last good pair.
    if (!sample) return false;
    // The samples shift by one: the old current becomes previous and the new read becomes current.
    previous_ = std::move(current_);
    current_ = std::move(sample);
    return true;
  }

  // Whether the file can be read now and yields `value`.
  bool Provides(ValueOf value) const {
    // Reads the file anew, separate from the stored samples. This lets a counter be checked at
    // creation time, before any collection.
    const auto sample = ReadSample();
    return sample && value(sample->values).has_value();
  }

  std::optional<double> Level(ValueOf value) const {
    if (!current_) return std::nullopt;
    return value(current_->values);
  }

  std::optional<double> PerSecond(ValueOf value) const {
    if (!previous_ || !current_) return std::nullopt;
    // For example, pgfault going from 1000 to 1600 across 2 s of steady time gives 300 per second.
    const double seconds =
        std::chrono::duration<double>(current_->taken - previous_->taken).count();
    const auto delta = Delta(value);
    // Two samples with the same timestamp would divide by zero, so they give nothing.
    if (!delta || seconds <= 0.0) return std::nullopt;
    return *delta / seconds;
  }

  std::optional<double> PercentOf(ValueOf part, ValueOf whole) const {
    const auto part_delta = Delta(part);
    const auto whole_delta = Delta(whole);
    // For example, irq going from 10 to 14 while total goes from 1000 to 1200 gives 4 / 200 × 100
    // = 2%. No tick between the samples (whole delta 0) gives nothing.
    if (!part_delta || !whole_delta || *whole_delta <= 0.0) return std::nullopt;
    return *part_delta / *whole_delta * 100.0;
  }

 private:
  struct Sample {
    Values values;
    Clock::SteadyTime taken;
  };

  std::optional<Sample> ReadSample() const {
    const auto text = ReadTextFile(path_, Format::kMaxBytes);
    if (!text) return std::nullopt;
    // Each sample is stamped with the clock right after its file is read.
    return Sample{Format::Parse(*text), clock_.SteadyNow()};
  }

  // Growth between the last two collections; nothing when a value is
  // missing or went backwards.
  std::optional<double> Delta(ValueOf value) const {
    if (!previous_ || !current_) return std::nullopt;
    const auto before = value(previous_->values);
    const auto after = value(current_->values);
    // A value that decreased, for example after a counter reset, gives nothing instead of a
    // negative rate.
    if (!before || !after || *after < *before) return std::nullopt;
    return *after - *before;
  }

  std::filesystem::path path_;
  const Clock& clock_;
  std::optional<Sample> previous_;
  std::optional<Sample> current_;
};

// ---------------------------------------------------------------------------
// Counter values

std::optional<double> FindValue(const Values& values, std::string_view key) {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return static_cast<double>(it->second);
}

std::optional<double> SumOf(const Values& values, std::string_view a, std::string_view b) {
  const auto first = FindValue(values, a);
  const auto second = FindValue(values, b);
  // Both keys must be present; a sum of one value alone is never reported.
  if (!first || !second) return std::nullopt;
  return *first + *second;
}

std::optional<double> KilobytesToBytes(std::optional<double> kilobytes) {
  if (!kilobytes) return std::nullopt;
  return *kilobytes * kBytesPerKiB;
}

std::optional<double> PageFaults(const Values& v) { return FindValue(v, "pgfault"); }
std::optional<double> MajorFaults(const Values& v) { return FindValue(v, "pgmajfault"); }
// The difference is computed per sample, so Delta then measures the growth of minor faults only.
std::optional<double> CacheFaults(const Values& v) {
  const auto all = FindValue(v, "pgfault");
  const auto major = FindValue(v, "pgmajfault");
  if (!all || !major) return std::nullopt;
  return *all - *major;
}
std::optional<double> SwapOuts(const Values& v) { return FindValue(v, "pswpout"); }

std::optional<double> StandbyBytes(const Values& v) {
  return KilobytesToBytes(FindValue(v, "Inactive(file)"));
}
std::optional<double> ModifiedBytes(const Values& v) {
  return KilobytesToBytes(SumOf(v, "Dirty", "Writeback"));
}
std::optional<double> AvailableMiB(const Values& v) {
  const auto it = v.find("MemAvailable");
  if (it == v.end()) return std::nullopt;
  // Dividing the integer before converting drops the remainder: 24682156 kB gives 24103, and 1023
  // kB gives 0.
  return static_cast<double>(it->second / 1024);  // whole MiB, as the counter counts
}
std::optional<double> CommittedBytes(const Values& v) {
  return KilobytesToBytes(FindValue(v, "Committed_AS"));
}
std::optional<double> CommitLimitBytes(const Values& v) {
  return KilobytesToBytes(FindValue(v, "CommitLimit"));
}
std::optional<double> PagedPoolBytes(const Values& v) {
  return KilobytesToBytes(FindValue(v, "SReclaimable"));
}
std::optional<double> NonpagedPoolBytes(const Values& v) {
  return KilobytesToBytes(SumOf(v, "SUnreclaim", "KernelStack"));
}

std::optional<double> AllocatedHandles(const Values& v) { return FindValue(v, "allocated"); }
std::optional<double> Threads(const Values& v) { return FindValue(v, "threads"); }

std::optional<double> ContextSwitches(const Values& v) { return FindValue(v, "ctxt"); }
std::optional<double> CpuTotal(const Values& v) { return FindValue(v, "cpu_total"); }
std::optional<double> CpuIrq(const Values& v) { return FindValue(v, "cpu_irq"); }
std::optional<double> CpuSoftirq(const Values& v) { return FindValue(v, "cpu_softirq"); }
// System time plus irq plus softirq. If any of the three keys is missing, the result is nothing.
std::optional<double> CpuPrivileged(const Values& v) {
  const auto system = FindValue(v, "cpu_system");
  const auto interrupts = SumOf(v, "cpu_irq", "cpu_softirq");
  if (!system || !interrupts) return std::nullopt;
  return *system + *interrupts;
}

// ---------------------------------------------------------------------------
// Factories

enum class Reading { kLevel, kPerSecond, kPercentOfCpu };
enum class Instance { kNone, kTotal };

bool InstanceMatches(Instance wanted, std::optional<std::string_view> instance) {
  // kNone requires that no instance is given, and kTotal requires "_Total". Any other instance
  // names no counter.
  if (wanted == Instance::kNone) return !instance.has_value();
  return instance && PerfCounterNamesEqual(*instance, kTotalCounterInstance);
}

template <class Format, ValueOf kValue, Reading kReading, Instance kInstance = Instance::kNone>
PerfCounterReader MakeCounter(PerfCounterSources& sources,
                              std::optional<std::string_view> instance) {
  if (!InstanceMatches(kInstance, instance)) return {};
  // Counters with the same Format share one source, so every vmstat counter uses the same pair of
  // samples.
  auto& source = sources.Get<FileCounterSource<Format>>();
  // The counter is created only if the file can be read right now and contains every key the value
  // needs.
  if (!source.Provides(kValue)) return {};
  switch (kReading) {
    case Reading::kLevel:
      return [&source] { return source.Level(kValue); };
    case Reading::kPerSecond:
      return [&source] { return source.PerSecond(kValue); };
    // The whole is CpuTotal taken from this same source, so kPercentOfCpu is only meaningful with
    // StatFormat, the only format that stores cpu_total.
    case Reading::kPercentOfCpu:
      return [&source] { return source.PercentOf(kValue, &CpuTotal); };
  }
  // Reached only by a kReading value outside the three enumerators.
  return {};
}

// Each entry holds the object name, the counter name and the factory; the factory's template
// arguments fix the file, the value, the reading mode and the instance kind.
constexpr PerfCounterDefinition kSystemCounters[] = {
    {"Memory", "Page Faults/sec", &MakeCounter<VmStatFormat, &PageFaults, Reading::kPerSecond>},
    {"Memory", "Cache Faults/sec",
     &MakeCounter<VmStatFormat, &CacheFaults, Reading::kPerSecond>},
    {"Memory", "Page Reads/sec", &MakeCounter<VmStatFormat, &MajorFaults, Reading::kPerSecond>},
    {"Memory", "Page Writes/sec", &MakeCounter<VmStatFormat, &SwapOuts, Reading::kPerSecond>},
    {"Memory", "Standby Cache Core Bytes",
     &MakeCounter<MemInfoFormat, &StandbyBytes, Reading::kLevel>},
    {"Memory", "Modified Page List Bytes",
     &MakeCounter<MemInfoFormat, &ModifiedBytes, Reading::kLevel>},
    {"Memory", "Available MBytes", &MakeCounter<MemInfoFormat, &AvailableMiB, Reading::kLevel>},
    {"Memory", "Committed Bytes", &MakeCounter<MemInfoFormat, &CommittedBytes, Reading::kLevel>},
    {"Memory", "Commit Limit", &MakeCounter<MemInfoFormat, &CommitLimitBytes, Reading::kLevel>},
    {"Memory", "Pool Paged Bytes", &MakeCounter<MemInfoFormat, &PagedPoolBytes, Reading::kLevel>},
    {"Memory", "Pool Nonpaged Bytes",
     &MakeCounter<MemInfoFormat, &NonpagedPoolBytes, Reading::kLevel>},
    {"Process", "Handle Count",
     &MakeCounter<FileNrFormat, &AllocatedHandles, Reading::kLevel, Instance::kTotal>},
    {"Process", "Thread Count",
     &MakeCounter<LoadAvgFormat, &Threads, Reading::kLevel, Instance::kTotal>},
    {"System", "Context Switches/sec",
     &MakeCounter<StatFormat, &ContextSwitches, Reading::kPerSecond>},
    {"Processor", "% Interrupt Time",
     &MakeCounter<StatFormat, &CpuIrq, Reading::kPercentOfCpu, Instance::kTotal>},
    {"Processor", "% DPC Time",
     &MakeCounter<StatFormat, &CpuSoftirq, Reading::kPercentOfCpu, Instance::kTotal>},
    {"Processor", "% Privileged Time",
     &MakeCounter<StatFormat, &CpuPrivileged, Reading::kPercentOfCpu, Instance::kTotal>},
};

}  // namespace

// Returns a span over the static table, so it stays valid for the program's life.
std::span<const PerfCounterDefinition> SystemPerfCounterDefinitions() { return kSystemCounters; }

}  // namespace kestrune::platform
