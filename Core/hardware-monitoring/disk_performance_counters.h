#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Core/platform/clock.h"

namespace kestrune::hardware {

// The previous I/O sample of one volume, from which the next sample's rates
// are computed.
struct VolumePerformanceSample {
  platform::Clock::SteadyTime sampled_at{};
  bool valid = false;  // a previous sample exists
};

// The storage mutex: held for a whole storage build and by the baseline
// reset, it guards the previous-sample table.
std::mutex& StorageMutex();

// The previous-sample table, by volume key (a drive letter without colon);
// use only under StorageMutex().
std::map<std::string, VolumePerformanceSample>& VolumeSampleTable();

// Under the storage mutex, forgets every previous sample, so that the next
// sample of each volume only sets a new baseline.
//
// Threading: callable from any thread; waits for a running storage build.
void ResetDiskPerformanceBaselines();

}  // namespace kestrune::hardware
