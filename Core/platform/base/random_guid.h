#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::platform {

// Fills `size` bytes at `out` from the kernel's random source; false when
// the source fails.
bool FillRandomBytes(std::uint8_t* out, std::size_t size);

// A new random (version 4) GUID from the kernel's random source, or nothing
// when the source fails.
std::optional<std::array<std::uint8_t, 16>> NewRandomGuid();

// The registry form of a GUID's 16 bytes taken in order:
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex.
std::string FormatRegistryGuid(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kestrune::platform
