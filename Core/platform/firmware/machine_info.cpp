/*
 * The Linux MachineInfo. On x86 builds the processor vendor and brand come from the cpuid
 * instruction; elsewhere they come from <root>/proc/cpuinfo. The host name, user and kernel
 * release come from system calls on the running system. The network adapter and os-release data
 * come from files under the host root. Each object holds only its root, and SystemMachineInfo
 * hands out a single static instance.
 */
#include "Core/platform/firmware/machine_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// When defined, this selects the cpuid paths and leaves CpuInfoField out of the build.
#define KESTRUNE_HAS_CPUID 1
#endif

#include "Core/platform/base/environment.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

// This caps the size of a network attribute file.
constexpr std::size_t kSmallFileLimit = 4096;
constexpr std::size_t kOsReleaseLimit = 64 * 1024;
// ARPHRD_ETHER in /sys/class/net/<if>/type.
constexpr int kArpHardwareEther = 1;

// symlink_status makes a dangling link still count as present, and any error counts as absent.
bool EntryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// "AA:bb:..." → "aa:bb:..." when it is a well-formed hardware address with
// at least one non-zero byte; empty otherwise.
std::string NormaliseMac(std::string_view raw) {
  // Each group must have exactly two hex digits: "0:1a:..." and "001:..." are rejected, as is an
  // empty group from a doubled or leading colon. "00:1A:2B:00:00:01" becomes "00:1a:2b:00:00:01",
  // while all zeros gives "".
  const std::string_view text = TrimSpace(raw);
  if (text.empty()) return {};
  std::string out;
  bool non_zero = false;
  std::size_t digits_in_group = 0;
  for (char c : text) {
    if (c == ':') {
      // A colon is accepted only right after a full two-digit group.
      if (digits_in_group != 2) return {};
      digits_in_group = 0;
      out.push_back(':');
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    if (++digits_in_group > 2) return {};
    if (c != '0') non_zero = true;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (digits_in_group != 2 || !non_zero) return {};
  return out;
}

// One value of an os-release line: quotes removed, backslash escapes undone.
std::string UnquoteOsReleaseValue(std::string_view value) {
  // Matching outer quotes of either kind are stripped, and then a backslash is dropped and the
  // character after it kept. So "a\"b" (with its quotes) becomes a"b, while a lone trailing
  // backslash stays.
  value = TrimSpace(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

class LinuxMachineInfo final : public MachineInfo {
 public:
  explicit LinuxMachineInfo(HostRoot root) : root_(std::move(root)) {}

  std::string CpuVendor() const override {
#ifdef KESTRUNE_HAS_CPUID
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 gives the vendor across EBX, EDX and ECX in that order, 12 bytes with no terminator.
    // A zero return means cpuid is unsupported.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return {};
    char vendor[12];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    return std::string(vendor, sizeof(vendor));
#else
    return CpuInfoField("vendor_id");
#endif
  }

  std::string CpuBrand() const override {
#ifdef KESTRUNE_HAS_CPUID
    // GCC declares the result unsigned, clang int.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) return {};
    // The 49th byte stays zero, so the text ends even when all 48 brand bytes are used.
    char brand[49] = {};
    for (unsigned int i = 0; i < 3; ++i) {
      unsigned int regs[4] = {};
      __get_cpuid(0x80000002u + i, &regs[0], &regs[1], &regs[2], &regs[3]);
      std::memcpy(brand + i * 16, regs, sizeof(regs));
    }
    return std::string(brand);  // ends at the first zero byte
#else
    return CpuInfoField("model name");
#endif
  }

  std::optional<std::string> ComputerName() const override {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer leaves a zero at the end, so a truncated name still
    // terminates.
    if (::gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
    return std::string(name);
  }

  std::optional<std::string> UserName() const override {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, and 16384 bytes are then used.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (true) {
      const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
      // On ERANGE the buffer doubles while it is below 1 MiB. Past that, the ERANGE falls through
      // and the result is nothing.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      // found stays null when the effective uid has no passwd entry.
      if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
      return std::string(found->pw_name);
    }
  }

  std::string PrimaryEthernetMac() const override {
    struct Candidate {
      std::int64_t ifindex;
      std::string mac;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    const fs::path net = root_.Path("/sys/class/net");
    // The error_code form ends the walk at the first error instead of throwing, so a missing net
    // folder gives no candidates.
    for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path dir = it->path();
      // Only type 1 (Ethernet framing) counts. Wi-Fi adapters also report that type, hence the
      // wireless and phy80211 checks.
      if (ReadIntegerAttribute(dir / "type") != kArpHardwareEther) continue;
      if (EntryExists(dir / "wireless") || EntryExists(dir / "phy80211")) continue;
      const auto ifindex = ReadIntegerAttribute(dir / "ifindex");
      if (!ifindex) continue;
      auto address = ReadTextFile(dir / "address", kSmallFileLimit);
      if (!address) continue;
      std::string mac = NormaliseMac(*address);
      if (mac.empty()) continue;
      candidates.push_back({*ifindex, std::move(mac)});
    }
    if (candidates.empty()) return {};
    // The lowest ifindex wins. With equal indices, the first in directory order is kept.
    return std::min_element(
               candidates.begin(), candidates.end(),
               [](const Candidate& a, const Candidate& b) { return a.ifindex < b.ifindex; })
        ->mac;
  }

  std::optional<OsRelease> OperatingSystem() const override {
    auto text = ReadTextFile(root_.Path("/etc/os-release"), kOsReleaseLimit);
    if (!text) return std::nullopt;
    OsRelease release;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      const std::string_view line =
          TrimSpace(rest.substr(0, newline == std::string_view::npos ? rest.size() : newline));
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      const std::size_t eq = line.find('=');
      if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      // A later line with the same key overwrites an earlier one, and a missing key leaves its
      // field "".
      if (key == "NAME") release.name = UnquoteOsReleaseValue(line.substr(eq + 1));
      if (key == "VERSION_ID") release.version_id = UnquoteOsReleaseValue(line.substr(eq + 1));
    }
    return release;
  }

  std::string KernelRelease() const override {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return names.release;
  }

 private:
#ifndef KESTRUNE_HAS_CPUID
  // The first "<field> : value" line of the processor table.
  std::string CpuInfoField(std::string_view field) const {
    // /proc/cpuinfo is read up to 1 MiB.
    auto text = ReadTextFile(root_.Path("/proc/cpuinfo"), 1 << 20);
    if (!text) return {};
    std::string_view rest(*text);
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      // substr with npos takes the last line even when it has no newline.
      const std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // The first match is taken, which on a multi-processor machine belongs to the first listed
      // processor.
      if (TrimSpace(line.substr(0, colon)) == field) {
        return std::string(TrimSpace(line.substr(colon + 1)));
      }
    }
    return {};
  }
#endif

  HostRoot root_;
};

}  // namespace

// The returned object owns its copy of the root.
std::unique_ptr<MachineInfo> MakeLinuxMachineInfo(HostRoot root) {
  return std::make_unique<LinuxMachineInfo>(std::move(root));
}

const MachineInfo& SystemMachineInfo() {
  // The function-local static is built once, on first call, with thread-safe initialisation.
  static const LinuxMachineInfo info(HostRoot::FromEnvironment());
  return info;
}

}  // namespace kestrune::platform
