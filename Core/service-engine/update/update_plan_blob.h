#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_manifest.pb.h"

namespace Kestrune {

// The plan blob: the byte record in which the service hands a plan to the
// updater program over a pipe. Integers are unsigned little-endian; a
// string is a 32-bit byte count and that many bytes, without terminator.
//
//   "KRUP", version 1 (4 bytes), the updates folder three times (strings),
//   the record count N (4 bytes), then N records:
//   component number (4), unpack flag (1 byte: 1 for "unzip-replace"),
//   package, target, digest (64 lower-case hex digits or empty), version
//   (strings), stop count and names, start count and names, desktop flag
//   (4 bytes) and, when it is 1, the string "Kestrune.exe".
//
// Threading: free functions without state; any thread.

// One record: what to put where, how to check it, and around which
// services.
struct PlanBlobRecord {
  std::uint32_t component = 0;  // ComponentName number
  bool unpack = false;
  std::string package;
  std::string target;
  std::string digest;
  std::string version;
  std::vector<std::string> stop_services;
  std::vector<std::string> start_services;
  bool desktop = false;

  bool operator==(const PlanBlobRecord&) const = default;
};

struct PlanBlob {
  std::string updates_folder;
  std::vector<PlanBlobRecord> records;

  bool operator==(const PlanBlob&) const = default;
};

inline constexpr std::string_view kPlanBlobMagic = "KRUP";
inline constexpr std::uint32_t kPlanBlobVersion = 1;
// The name the desktop record carries, as manifests and the updater know it.
inline constexpr std::string_view kPlanBlobDesktopProgram = "Kestrune.exe";

// The record of one plan entry whose package was delivered at `package`:
// a relative target joined to `install_root` (nothing else done to it),
// the digest as hex when the manifest holds exactly 32 bytes, and for the
// companion "KestruneService" and "KestruneLHMService" appended to both
// lists where missing.
PlanBlobRecord MakePlanBlobRecord(const kestrune::update::Component& component,
                                  const std::filesystem::path& package,
                                  const std::filesystem::path& install_root);

// The blob's bytes.
std::string WritePlanBlob(const PlanBlob& blob);

// The one reader, strict: the magic, version 1, three equal folders,
// exactly N records, flags of 0 or 1, the desktop name, every count within
// the bytes left and nothing after the last record. So a blob it accepts is
// written back by WritePlanBlob byte for byte. Nothing, with the reason in
// `error` when given, for anything else.
std::optional<PlanBlob> ReadPlanBlob(std::string_view bytes, std::string* error = nullptr);

}  // namespace Kestrune
