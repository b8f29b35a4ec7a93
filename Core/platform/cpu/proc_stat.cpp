/*
 * Turns the text of <proc>/stat into cumulative tick counts per CPU, and compares two such
 * collections. Parse walks the text line by line and keeps only lines whose label starts with
 * "cpu". It hands the numbers after the label to ParseCpuFields and files the result under the
 * aggregate slot or under the kernel number. BusyPercent then compares two snapshots taken at
 * different times.
 */
#include "Core/platform/cpu/proc_stat.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

// Field positions after the "cpu" label.
enum CpuField : std::size_t {
  kUser = 0, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kFieldCount
};
// A line needs the four fields up to idle. Lines with four to seven numbers leave the later fields
// at 0.
constexpr std::size_t kMinCpuFields = kIdle + 1;

std::optional<CpuTimes> ParseCpuFields(std::string_view rest) {
  const std::vector<std::uint64_t> values = ParseNumberFields(rest, kFieldCount);
  if (values.size() < kMinCpuFields) return std::nullopt;
  // A missing trailing field reads as 0 instead of rejecting the whole line.
  const auto at = [&](CpuField field) { return field < values.size() ? values[field] : 0; };
  CpuTimes t;
  t.user = at(kUser);
  t.nice = at(kNice);
  t.system = at(kSystem);
  t.idle = at(kIdle);
  t.iowait = at(kIowait);
  t.irq = at(kIrq);
  t.softirq = at(kSoftirq);
  t.steal = at(kSteal);
  return t;
}

}  // namespace

std::optional<double> BusyPercent(const CpuTimes& before, const CpuTimes& after) {
  // Requiring Total to grow also keeps the division below from dividing by zero. Example: busy 100
  // and total 400 before, busy 150 and total 600 after, gives 100 · 50 / 200 = 25 %.
  if (after.Total() <= before.Total() || after.Busy() < before.Busy()) return std::nullopt;
  const double busy = static_cast<double>(after.Busy() - before.Busy());
  const double total = static_cast<double>(after.Total() - before.Total());
  return std::clamp(100.0 * busy / total, 0.0, 100.0);
}

ProcStatReader::ProcStatReader(HostRoot root) : root_(std::move(root)) {}

std::optional<ProcStatSnapshot> ProcStatReader::Read() const {
  const auto text = ReadTextFile(root_.Path("/proc/stat"), kMaxBytes);
  if (!text) return std::nullopt;
  return Parse(*text);
}

std::optional<ProcStatSnapshot> ProcStatReader::Parse(std::string_view text) {
  ProcStatSnapshot snapshot;
  bool any = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Lines such as intr, ctxt or btime are skipped here.
    if (line.substr(0, 3) != "cpu") continue;
    line.remove_prefix(3);
    const auto label_end = line.find(' ');
    if (label_end == std::string_view::npos) continue;
    const std::string_view number = line.substr(0, label_end);
    const auto times = ParseCpuFields(line.substr(label_end));
    if (!times) continue;
    // The bare "cpu" label leaves an empty number; that is the aggregate line.
    if (number.empty()) {
      snapshot.total = *times;
      any = true;
      continue;
    }
    int cpu = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), cpu);
    // Labels such as "cpu3x", and numbers too large for int, are skipped. A repeated number
    // overwrites the earlier entry.
    if (ec != std::errc() || end != number.data() + number.size() || cpu < 0) continue;
    snapshot.cpus[cpu] = *times;
    any = true;
  }
  if (!any) return std::nullopt;
  return snapshot;
}

}  // namespace kestrune::platform
