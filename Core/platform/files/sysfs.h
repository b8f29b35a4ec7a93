#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Small helpers the hardware readers share for sysfs and procfs attribute
// files. Attribute files hold one short value and a newline.
//
// Threading: free functions without shared state.

// `text` without leading and trailing spaces, tabs, CRs and LFs.
std::string_view TrimSpace(std::string_view text);

// A whole decimal integer (an optional '-' then digits). Nothing for empty
// text, trailing characters or overflow.
std::optional<std::int64_t> ParseInteger(std::string_view text);

// The leading unsigned decimal numbers of a line of space-separated fields
// ("  183020    40123 ..."), at most `max_count`; parsing stops at the first
// field that is not such a number.
std::vector<std::uint64_t> ParseNumberFields(std::string_view text, std::size_t max_count);

// A whole decimal number such as "2593.906". Nothing otherwise.
std::optional<double> ParseDecimal(std::string_view text);

// The trimmed text of an attribute file (at most 4 KiB), or nothing when it
// cannot be read.
std::optional<std::string> ReadAttribute(const std::filesystem::path& path);

// An attribute file holding one decimal integer.
std::optional<std::int64_t> ReadIntegerAttribute(const std::filesystem::path& path);

// An attribute file holding a hexadecimal id such as "0x1002".
std::optional<std::uint32_t> ReadHexAttribute(const std::filesystem::path& path);

// The entry names of a folder in natural order ("hwmon2" before "hwmon10");
// empty when the folder cannot be listed.
std::vector<std::string> ListFolder(const std::filesystem::path& folder);

// "less than" for names holding numbers: every run of digits compares as a
// number (leading zeros skipped), everything else byte by byte, so
// "card2" < "card10" and "nvme2n1" < "nvme10n1".
bool NaturalLess(std::string_view a, std::string_view b);

// Resolves every symbolic link in the absolute host path `host_path` inside
// the host root: an absolute link target counts from the root, and ".."
// never climbs above it, so a fixture tree can never lead out of itself.
// Returns the resolved host path (for example
// "/sys/devices/platform/coretemp.0/hwmon/hwmon4"), or nothing when a part
// is missing or the links loop.
std::optional<std::string> ResolveHostPath(const HostRoot& root, std::string_view host_path);

// The last component of a host path ("/a/b" -> "b").
std::string_view HostPathName(std::string_view host_path);

}  // namespace kestrune::platform
