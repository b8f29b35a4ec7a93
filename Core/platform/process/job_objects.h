#pragma once

#include <cstdint>
#include <memory>

namespace kestrune::platform {

// A job object: a group of processes with limits, such as "kill every
// member when the job's last handle closes".
struct JobObject {
  std::uint32_t limit_flags = 0;
};

// The limit flags the companion's job carries: kill on job close together
// with breakaway allowed.
inline constexpr std::uint32_t kJobLimitKillOnJobClose = 0x2000;
inline constexpr std::uint32_t kJobLimitBreakawayOk = 0x800;

// Creating, configuring and filling job objects. Linux has no job objects,
// so the system layer keeps the record and every operation succeeds; what a
// job guarantees on Windows is provided by the members themselves (the
// companion program watches the service's pid and exits with it). Tests
// substitute a layer that fails with chosen Windows error codes, so the
// callers' failure branches stay reachable.
//
// Threading: implementations are safe to call from any thread.
class JobObjects {
 public:
  virtual ~JobObjects() = default;

  // A new job, or null with `error` set.
  virtual std::unique_ptr<JobObject> Create(std::uint32_t& error) const = 0;
  // 0, or the error code.
  virtual std::uint32_t Configure(JobObject& job, std::uint32_t limit_flags) const = 0;
  virtual std::uint32_t Assign(JobObject& job, int pid) const = 0;
};

// The system layer (every operation succeeds).
const JobObjects& SystemJobObjects();

}  // namespace kestrune::platform
