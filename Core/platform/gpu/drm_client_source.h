#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// One GPU whose DRM driver publishes per-client statistics, with the device
// nodes that lead to it.
struct DrmAdapter {
  std::string card;                // "card0"
  std::string device_path;         // resolved host path of the PCI function
  std::string device_name;         // "0000:03:00.0"; the last part of device_path
  std::string driver;              // "amdgpu", "i915", "xe"
  std::vector<std::string> nodes;  // "card0", "renderD128": names under /dev/dri
};

// The counters of one engine of a client. Either the busy time or the
// cycle pair is what a driver publishes; some publish both.
struct DrmEngineCounters {
  std::optional<std::uint64_t> busy_ns;        // drm-engine-<e>
  std::uint64_t capacity = 1;                  // drm-engine-capacity-<e>; never 0
  std::optional<std::uint64_t> cycles;         // drm-cycles-<e>
  std::optional<std::uint64_t> total_cycles;   // drm-total-cycles-<e>
};

// The memory of one region of a client, in bytes.
struct DrmMemoryRegion {
  std::optional<std::uint64_t> total;      // drm-total-<r>
  std::optional<std::uint64_t> resident;   // drm-resident-<r>
  std::optional<std::uint64_t> shared;     // drm-shared-<r>
  std::optional<std::uint64_t> memory;     // drm-memory-<r>, the older name of resident

  // Resident bytes: resident, else the older name, else the total.
  std::uint64_t ResidentBytes() const;
};

// What one fdinfo file of a DRM client says, "drm-" keys only.
struct DrmClientInfo {
  std::string driver;                        // drm-driver
  std::string pdev;                          // drm-pdev
  std::optional<std::uint64_t> client_id;    // drm-client-id
  std::map<std::string, DrmEngineCounters> engines;
  std::map<std::string, DrmMemoryRegion> regions;
};

// One client of a process, counted once however many of its descriptors
// refer to it.
struct DrmClient {
  std::size_t adapter = 0;  // index into the adapter list it was read against
  std::string key;          // "<pdev or device name>/<client id>": unique per device
  DrmClientInfo info;
};

// Parses an fdinfo text. Lines are "key:" and white space and a value; keys
// other than the drm- ones are skipped, and so is any line with an unknown
// unit or a malformed or overflowing number; a bad line affects that line
// only.
DrmClientInfo ParseDrmFdinfo(std::string_view text);

// Finds the GPUs under a host root and reads the per-client statistics that
// their drivers publish in /proc/<pid>/fdinfo.
//
// Threading: immutable; safe to share.
class DrmClientSource {
 public:
  explicit DrmClientSource(HostRoot root = HostRoot());

  // The adapters whose driver publishes client statistics, in card order.
  // Display-only and virtual drivers (simpledrm, vgem, vkms) and the
  // proprietary nvidia driver, which publishes none, are left out. Empty
  // when /sys/class/drm is absent. When the folder exists but cannot be
  // listed, `error_number` is its errno (else 0) and the list is empty.
  std::vector<DrmAdapter> ListAdapters(int& error_number) const;

  // The distinct clients that process `pid` holds on `adapters`. An fd is a
  // client when its link names /dev/dri/<node> of one of them and its
  // fdinfo carries drm-client-id. Nothing when the fd folder cannot be
  // listed (the process has gone, or belongs to another user).
  std::optional<std::vector<DrmClient>> ReadClients(
      std::uint32_t pid, const std::vector<DrmAdapter>& adapters) const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
