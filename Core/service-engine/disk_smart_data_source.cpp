/*
 * Supplies the SMART summary list, which is always empty here.
 */
#include "Core/service-engine/disk_smart_data_source.h"

namespace Kestrune::Database {

std::vector<DiskSmartData> BuildDiskSmartData() { return {}; }

}  // namespace Kestrune::Database
