#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Cumulative time of one "cpu" line of <proc>/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;

  // user + nice + system + irq + softirq + steal (guest time is already
  // inside user and nice).
  std::uint64_t Busy() const { return user + nice + system + irq + softirq + steal; }
  // Busy() + idle + iowait.
  std::uint64_t Total() const { return Busy() + idle + iowait; }
};

// One collection of <proc>/stat: the "cpu" line and every "cpu<k>" line.
struct ProcStatSnapshot {
  std::optional<CpuTimes> total;
  std::map<int, CpuTimes> cpus;  // kernel cpu number -> times
};

// 100 · Δbusy / Δtotal, clamped to 0..100. Nothing when no tick passed
// between the two collections, or when the counters went backwards (a CPU
// that went offline and came back); callers then keep their last value.
std::optional<double> BusyPercent(const CpuTimes& before, const CpuTimes& after);

// Reads <proc>/stat under a host root.
//
// Threading: immutable; safe to share.
class ProcStatReader {
 public:
  // How much of the file is read: its "intr" line has one counter per
  // interrupt and grows to hundreds of kilobytes on large machines, and the
  // lines after it (ctxt, btime, processes) must not be cut off.
  static constexpr std::size_t kMaxBytes = 8u << 20;

  explicit ProcStatReader(HostRoot root = HostRoot());

  // Nothing when the file is missing or holds no cpu line.
  std::optional<ProcStatSnapshot> Read() const;

  // Parses the text of <proc>/stat; lines other than cpu lines are skipped,
  // and so are cpu lines with fewer than four numbers. Nothing when no cpu
  // line was found.
  static std::optional<ProcStatSnapshot> Parse(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
