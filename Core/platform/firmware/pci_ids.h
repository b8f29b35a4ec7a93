#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Names of one PCI id pair from the pci.ids database.
struct PciIdNames {
  std::optional<std::string> vendor;  // "Advanced Micro Devices, Inc. [AMD/ATI]"
  std::optional<std::string> device;  // "Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]"
};

// Looks names up in <root>/usr/share/misc/pci.ids (Debian's "pci.ids"
// package), else <root>/usr/share/hwdata/pci.ids. The file is optional:
// callers keep fall-back names.
//
// Threading: immutable; safe to share. Each Lookup reads the file anew, so
// callers look names up when they rescan, not per sample.
class PciIdsReader {
 public:
  explicit PciIdsReader(HostRoot root = HostRoot());

  // Empty names when no database is installed or the ids are not listed.
  PciIdNames Lookup(std::uint16_t vendor, std::uint16_t device) const;

  // The lookup over the database text: "vvvv  name" vendor lines, "\tdddd  name"
  // device lines below them; comments, subsystem lines and the class
  // section are skipped.
  static PciIdNames Find(std::string_view text, std::uint16_t vendor, std::uint16_t device);

 private:
  HostRoot root_;
};

// PciIdsReader::Lookup for callers that ask per record build: the names
// found for each (root, vendor, device) are kept for the life of the
// process, so the database is read once per id pair, not per call.
//
// Threading: safe from any thread (a small map under a mutex).
PciIdNames CachedPciIdsLookup(const HostRoot& root, std::uint16_t vendor,
                              std::uint16_t device);

}  // namespace kestrune::platform
