#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kestrune::platform {

// Message digests as lower-case hex text, through OpenSSL's EVP interface.
//
// Threading: free functions without shared state.

enum class DigestAlgorithm { kSha256, kMd5 };

// The digest of what `fd` yields from its current position, read in chunks
// of 8192 bytes until end of file, a failed read (which only ends the
// input) or `limit` bytes. `keep_going`, when given, is asked before every
// chunk; false abandons the digest. Nothing when abandoned or when hashing
// fails.
std::optional<std::string> DigestHex(DigestAlgorithm algorithm, int fd, std::uint64_t limit,
                                     const std::function<bool()>& keep_going = {});

// The SHA-256 of `bytes`: 64 lower-case hex digits.
std::string Sha256(std::span<const std::uint8_t> bytes);

// The SHA-256 of a descriptor's content, as DigestHex reads it.
std::optional<std::string> Sha256(int fd, std::uint64_t limit,
                                  const std::function<bool()>& keep_going = {});

}  // namespace kestrune::platform
