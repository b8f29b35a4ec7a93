/*
 * Finds PCI vendor and device names in pci.ids text. Lookup reads the first database path that can
 * be read and passes its text to Find. Find scans the lines once, stopping at the device match or
 * at the top-level line after the vendor's block. CachedPciIdsLookup keeps every result per (root,
 * vendor, device) in a process-wide map under a mutex.
 */
#include "Core/platform/firmware/pci_ids.h"

#include <charconv>
#include <map>
#include <mutex>
#include <tuple>

#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

// The full database is about 1.4 MB.
constexpr std::size_t kMaxPciIdsBytes = 16u << 20;
// The first readable file is used. If it lacks the ids, the second path is not tried.
constexpr const char* kDatabasePaths[] = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};

// "1002  name" -> 0x1002 and "name". Nothing unless four hex digits lead.
std::optional<std::pair<std::uint16_t, std::string_view>> ParseIdLine(std::string_view line) {
  // A valid line needs at least four hex digits, a space and one more character.
  if (line.size() < 6) return std::nullopt;
  std::uint16_t id = 0;
  // Only the first four characters are parsed, so "1002  AMD" gives 0x1002 and "AMD", while "10g2
  // x" fails.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + 4, id, 16);
  if (ec != std::errc() || end != line.data() + 4 || line[4] != ' ') return std::nullopt;
  // The text is taken from index 4 and trimmed, which drops the separating spaces.
  return std::pair{id, TrimSpace(line.substr(4))};
}

}  // namespace

PciIdsReader::PciIdsReader(HostRoot root) : root_(std::move(root)) {}

PciIdNames PciIdsReader::Lookup(std::uint16_t vendor, std::uint16_t device) const {
  for (const char* path : kDatabasePaths) {
    if (const auto text = ReadTextFile(root_.Path(path), kMaxPciIdsBytes)) return Find(*text, vendor, device);
  }
  return {};
}

PciIdNames PciIdsReader::Find(std::string_view text, std::uint16_t vendor, std::uint16_t device) {
  PciIdNames names;
  bool in_vendor = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // When the last line has no newline, the whole rest is consumed so the loop ends.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // CRLF files are handled by dropping the carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // A vendor that is found with no matching device returns only the vendor name.
      if (in_vendor) break;  // the next vendor (or the class section) begins
      const auto parsed = ParseIdLine(line);
      if (parsed && parsed->first == vendor) {
        in_vendor = true;
        names.vendor = std::string(parsed->second);
      }
      continue;
    }
    // Lines starting with two tabs are subsystems and are never taken as devices.
    if (!in_vendor || (line.size() > 1 && line[1] == '\t')) continue;  // subsystem lines
    const auto parsed = ParseIdLine(line.substr(1));
    if (parsed && parsed->first == device) {
      names.device = std::string(parsed->second);
      break;
    }
  }
  return names;
}

PciIdNames CachedPciIdsLookup(const HostRoot& root, std::uint16_t vendor,
                              std::uint16_t device) {
  using Key = std::tuple<std::string, std::uint16_t, std::uint16_t>;
  static std::mutex mutex;
  // The lock is released during the file read so other lookups are not blocked. Two threads may
  // then read the same pair. emplace keeps whichever entry was stored first, and both return it.
  static auto* cache = new std::map<Key, PciIdNames>();  // never destroyed: used until exit
  // Empty results are cached as well, so a database installed later is not seen for pairs already
  // asked about.
  Key key{root.Root().string(), vendor, device};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = cache->find(key); it != cache->end()) return it->second;
  }
  PciIdNames names = PciIdsReader(root).Lookup(vendor, device);
  std::lock_guard<std::mutex> lock(mutex);
  return cache->emplace(std::move(key), std::move(names)).first->second;
}

}  // namespace kestrune::platform
