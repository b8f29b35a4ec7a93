#pragma once

#include <vector>

#include "Core/database/disk_smart_data.h"

namespace Kestrune::Database {

// The SMART summary of every drive whose SMART data could be read, for the
// SMART collector. No SMART reader is built into this version, so no drive
// is readable and the list is always empty.
//
// Threading: safe from any thread.
std::vector<DiskSmartData> BuildDiskSmartData();

}  // namespace Kestrune::Database
