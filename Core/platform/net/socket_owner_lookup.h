#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestrune::platform {

// Maps socket inodes to the processes that hold them, from a cache that is
// refreshed by walking every process's descriptors, at most once a second.
//
// Threading: implementations are safe to call from any thread.
class SocketOwnerLookup {
 public:
  virtual ~SocketOwnerLookup() = default;

  // The holders of each of `inodes` that has any; walks the descriptors
  // first when one of them is missing from the cache and a walk is due.
  // Inodes that appear neither here nor in the other caller's last set are
  // forgotten.
  virtual std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> OwnersOf(
      const std::vector<std::uint64_t>& inodes) = 0;

  // How many walks have run so far; a caller compares the count before and
  // after a call to learn whether a socket it saw first has been looked for.
  virtual std::uint64_t WalkCount() const = 0;
};

}  // namespace kestrune::platform
