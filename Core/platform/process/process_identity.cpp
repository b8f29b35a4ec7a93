/*
 * Reads a process's state and start time from its stat line so that callers can tell whether a pid
 * still names the same live process. It also reads the boot id and this process's own start time
 * and environment-block addresses. Every file goes through ReadTextFile with a small cap, and any
 * unreadable or malformed input gives nothing.
 */
#include "Core/platform/process/process_identity.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "Core/platform/process/linux_process_source.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

// A stat line is a few hundred bytes; a cap keeps a hostile file harmless.
constexpr std::size_t kStatLineCap = 4096;
// A boot id is a UUID and a line feed.
constexpr std::size_t kBootIdCap = 64;

// Field numbers of the stat line (proc(5)), counted from 1; the first field
// after the command name is 3.
constexpr std::size_t kFirstFieldAfterComm = 3;
constexpr std::size_t kEnvStartField = 50;
constexpr std::size_t kEnvEndField = 51;

std::optional<std::string> ReadStatLine(const HostRoot& root, const std::string& pid_part) {
  return ReadTextFile(root.Path("/proc/" + pid_part + "/stat"), kStatLineCap);
}

}  // namespace

std::optional<ProcessIdentity> ReadProcessIdentity(int pid, const HostRoot& root) {
  if (pid <= 0) return std::nullopt;
  const auto text = ReadStatLine(root, std::to_string(pid));
  if (!text) return std::nullopt;
  const auto entry = LinuxProcessSource::ParseStat(*text);
  if (!entry) return std::nullopt;
  return ProcessIdentity{entry->state, entry->starttime};
}

bool IsSameLiveProcess(int pid, std::uint64_t start_time, const HostRoot& root) {
  const auto identity = ReadProcessIdentity(pid, root);
  if (!identity) return false;
  // A process that has ended but was not reaped keeps its pid and start time, so its state has to
  // be checked before the start time is compared.
  if (identity->state == 'Z' || identity->state == 'X' || identity->state == 'x') return false;
  return identity->start_time == start_time;
}

std::optional<std::string> ReadBootId(const HostRoot& root) {
  auto text = ReadTextFile(root.Path("/proc/sys/kernel/random/boot_id"), kBootIdCap);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> OwnStartTime() {
  const auto identity = ReadProcessIdentity(static_cast<int>(::getpid()));
  if (!identity) return std::nullopt;
  return identity->start_time;
}

std::optional<AddressRange> OwnEnvironmentBlock() {
  const auto text = ReadStatLine(HostRoot(), "self");
  if (!text) return std::nullopt;
  // The command name may itself contain ")" or spaces, so the last ")" marks its end and only the
  // text after it is split into fields.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields =
      SplitFields(std::string_view(*text).substr(close + 1));
  // Field n sits at index n - 3 of the split, so field 51 is at index 48 and at least 49 fields
  // are needed.
  if (fields.size() <= kEnvEndField - kFirstFieldAfterComm) return std::nullopt;
  const auto begin = ParseUnsigned(fields[kEnvStartField - kFirstFieldAfterComm]);
  const auto end = ParseUnsigned(fields[kEnvEndField - kFirstFieldAfterComm]);
  if (!begin || !end || *end < *begin) return std::nullopt;
  return AddressRange{static_cast<std::uintptr_t>(*begin), static_cast<std::uintptr_t>(*end)};
}

}  // namespace kestrune::platform
