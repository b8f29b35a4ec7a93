/*
 * Gathers per-process GPU statistics from DRM client fdinfo. ListAdapters keeps the cards with a
 * driver that is not excluded and collects each card's card and render node names. ReadClients
 * walks a process's open descriptors, keeps those that link to one of those nodes, and parses each
 * one's fdinfo into engine and memory-region counters with ParseDrmFdinfo. Each returned client
 * names its adapter by index into the list given to ReadClients, so lookups need that same list.
 * Clients are keyed by device and client id, so duplicated descriptors count once.
 */
#include "Core/platform/gpu/drm_client_source.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <system_error>

#include "Core/platform/gpu/drm_card.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Drivers without client statistics: display-only and virtual devices, and
// the proprietary driver that publishes none (scanning for it only costs).
// The firmware framebuffer's device link names its platform driver,
// "simple-framebuffer", rather than "simpledrm".
constexpr std::array<std::string_view, 5> kExcludedDrivers = {
    "simpledrm", "simple-framebuffer", "vgem", "vkms", "nvidia"};
constexpr std::string_view kRenderPrefix = "renderD";
// The rest of a descriptor's link after this is the node name matched against the adapters' nodes.
constexpr std::string_view kDevDri = "/dev/dri/";
// fdinfo of a DRM client is a few dozen short lines.
constexpr std::size_t kFdinfoMaxBytes = 16 * 1024;

constexpr std::string_view kEngineCapacity = "drm-engine-capacity-";
constexpr std::string_view kEngine = "drm-engine-";
constexpr std::string_view kTotalCycles = "drm-total-cycles-";
constexpr std::string_view kCycles = "drm-cycles-";
constexpr std::string_view kTotal = "drm-total-";
constexpr std::string_view kResident = "drm-resident-";
constexpr std::string_view kShared = "drm-shared-";
constexpr std::string_view kMemory = "drm-memory-";

struct Unit {
  std::string_view name;
  std::uint64_t factor;
};
// The empty unit means plain bytes.
constexpr std::array<Unit, 4> kMemoryUnits = {
    Unit{"", 1}, Unit{"KiB", 1ull << 10}, Unit{"MiB", 1ull << 20}, Unit{"GiB", 1ull << 30}};

// "<n>" or "<n> <unit>" with one of `units`; nothing for anything else or
// when the scaled value overflows.
template <std::size_t N>
std::optional<std::uint64_t> ParseWithUnit(std::string_view value,
                                           const std::array<Unit, N>& units) {
  // Worked values: "512 KiB" gives 524288; "3 MB" has an unknown unit and gives nothing; "1 2 3"
  // has too many fields and gives nothing.
  const std::vector<std::string_view> fields = SplitFields(value);
  if (fields.empty() || fields.size() > 2) return std::nullopt;
  const auto number = ParseUnsigned(fields[0]);
  if (!number) return std::nullopt;
  const std::string_view unit = fields.size() == 2 ? fields[1] : std::string_view();
  for (const Unit& known : units) {
    if (known.name != unit) continue;
    // The check divides rather than multiplies, so the test itself cannot overflow.
    if (*number > std::numeric_limits<std::uint64_t>::max() / known.factor) return std::nullopt;
    return *number * known.factor;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseBusyNs(std::string_view value) {
  // Busy time is a plain number or one suffixed with "ns".
  static constexpr std::array<Unit, 2> kNs = {Unit{"", 1}, Unit{"ns", 1}};
  return ParseWithUnit(value, kNs);
}

// The part of `key` after `prefix`, when it starts with it and leaves a
// non-empty name.
std::optional<std::string> After(std::string_view key, std::string_view prefix) {
  // A key equal to the prefix gives nothing, so no engine or region gets an empty name.
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  return std::string(key.substr(prefix.size()));
}

bool Excluded(std::string_view driver) {
  return std::find(kExcludedDrivers.begin(), kExcludedDrivers.end(), driver) !=
         kExcludedDrivers.end();
}

void ApplyLine(DrmClientInfo& info, std::string_view key, std::string_view value) {
  if (key == "drm-driver") {
    info.driver = std::string(value);
  } else if (key == "drm-pdev") {
    info.pdev = std::string(value);
  } else if (key == "drm-client-id") {
    if (const auto id = ParseUnsigned(value)) info.client_id = *id;
  } else if (const auto engine = After(key, kEngineCapacity)) {
    if (const auto capacity = ParseUnsigned(value)) {
      // A capacity of 0 is stored as 1.
      info.engines[*engine].capacity = *capacity == 0 ? 1 : *capacity;
    }
  } else if (const auto busy_engine = After(key, kEngine)) {
    if (const auto ns = ParseBusyNs(value)) info.engines[*busy_engine].busy_ns = *ns;
  } else if (const auto total_engine = After(key, kTotalCycles)) {
    if (const auto cycles = ParseUnsigned(value)) {
      info.engines[*total_engine].total_cycles = *cycles;
    }
  } else if (const auto cycle_engine = After(key, kCycles)) {
    if (const auto cycles = ParseUnsigned(value)) info.engines[*cycle_engine].cycles = *cycles;
  } else {
    struct RegionKey {
      std::string_view prefix;
      std::optional<std::uint64_t> DrmMemoryRegion::*field;
    };
    static constexpr std::array<RegionKey, 4> kRegionKeys = {
        RegionKey{kTotal, &DrmMemoryRegion::total},
        RegionKey{kResident, &DrmMemoryRegion::resident},
        RegionKey{kShared, &DrmMemoryRegion::shared},
        RegionKey{kMemory, &DrmMemoryRegion::memory}};
    // The first matching prefix ends the search even when the value does not parse. For example,
    // "drm-resident-vram0: 12 MiB" sets regions["vram0"].resident to 12582912.
    for (const RegionKey& region_key : kRegionKeys) {
      const auto region = After(key, region_key.prefix);
      if (!region) continue;
      if (const auto bytes = ParseWithUnit(value, kMemoryUnits)) {
        info.regions[*region].*region_key.field = *bytes;
      }
      return;
    }
  }
}

}  // namespace

std::uint64_t DrmMemoryRegion::ResidentBytes() const {
  // Falls back from resident to memory to total, and to 0 when none was given.
  if (resident) return *resident;
  if (memory) return *memory;
  return total.value_or(0);
}

DrmClientInfo ParseDrmFdinfo(std::string_view text) {
  DrmClientInfo info;
  // Lines without a colon or without a "drm-" key are ignored, and a repeated key overwrites the
  // earlier value.
  for (const std::string_view line : SplitLines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (!key.starts_with("drm-")) continue;
    ApplyLine(info, key, TrimSpace(line.substr(colon + 1)));
  }
  return info;
}

DrmClientSource::DrmClientSource(HostRoot root) : root_(std::move(root)) {}

std::vector<DrmAdapter> DrmClientSource::ListAdapters(int& error_number) const {
  error_number = 0;
  const fs::path folder = root_.Path("/sys/class/drm");
  std::error_code ec;
  // An absent folder gives an empty list with error_number still 0.
  if (!fs::exists(folder, ec)) return {};
  // ListFolder treats an unreadable folder as an absent one; tell them apart.
  fs::directory_iterator probe(folder, ec);
  // Only a folder that exists but cannot be opened reports its error code.
  if (ec) {
    error_number = ec.value();
    return {};
  }

  std::vector<DrmAdapter> adapters;
  for (const DrmCard& card : DrmReader(root_).Scan()) {
    if (card.driver.empty() || Excluded(card.driver)) continue;
    DrmAdapter adapter;
    adapter.card = card.id;
    adapter.device_path = card.device_path;
    adapter.device_name = card.pci_address;
    adapter.driver = card.driver;
    // The card's own node is listed so that descriptors opened on cardN also match.
    adapter.nodes.push_back(card.id);
    adapters.push_back(std::move(adapter));
  }
  // With no adapter, the render-node scan would match nothing, so it is skipped.
  if (adapters.empty()) return adapters;

  for (const std::string& name : ListFolder(folder)) {
    if (!name.starts_with(kRenderPrefix)) continue;
    const auto device = ResolveHostPath(root_, "/sys/class/drm/" + name + "/device");
    if (!device) continue;
    for (DrmAdapter& adapter : adapters) {
      // A render node joins every adapter whose resolved device path equals its own.
      if (adapter.device_path == *device) adapter.nodes.push_back(name);
    }
  }
  return adapters;
}

std::optional<std::vector<DrmClient>> DrmClientSource::ReadClients(
    std::uint32_t pid, const std::vector<DrmAdapter>& adapters) const {
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::directory_iterator it(root_.Path(process + "/fd"), ec);
  // An unreadable fd folder gives nothing, which differs from an empty list of clients.
  if (ec) return std::nullopt;

  std::vector<DrmClient> clients;
  std::set<std::string> seen;
  // An error while advancing ends the loop and returns the clients gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    // A descriptor closed since the listing has no link any more: skip it.
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    const std::string_view link = target.native();
    if (!link.starts_with(kDevDri)) continue;
    const std::string_view node = link.substr(kDevDri.size());

    const auto adapter = std::find_if(adapters.begin(), adapters.end(), [&](const DrmAdapter& a) {
      return std::find(a.nodes.begin(), a.nodes.end(), node) != a.nodes.end();
    });
    // Descriptors on nodes of excluded or unlisted cards are skipped.
    if (adapter == adapters.end()) continue;

    const std::string fd = it->path().filename().native();
    // The fdinfo entry has the same name as the descriptor.
    const auto text = ReadTextFile(root_.Path(process + "/fdinfo/" + fd), kFdinfoMaxBytes);
    if (!text) continue;
    DrmClientInfo info = ParseDrmFdinfo(*text);
    if (!info.client_id) continue;  // no statistics on this descriptor

    // The device named in fdinfo is preferred over the adapter's PCI address. For example, with
    // pdev "0000:03:00.0" and client 7 the key is "0000:03:00.0/7".
    const std::string device = info.pdev.empty() ? adapter->device_name : info.pdev;
    std::string key = device + "/" + std::to_string(*info.client_id);
    if (!seen.insert(key).second) continue;  // a dup'd descriptor of the same client
    // The adapter is recorded as its position in `adapters`.
    clients.push_back(DrmClient{static_cast<std::size_t>(adapter - adapters.begin()),
                                std::move(key), std::move(info)});
  }
  return clients;
}

}  // namespace kestrune::platform
