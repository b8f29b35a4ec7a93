#pragma once

#include <vector>

#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "LHMService/integration/lhm_sensor_data.h"
#include "LHMService/smart/smart_drive_info.h"

namespace kestrune::hardware {

// Builds one record per fixed or removable volume, in letter order: size
// and free space from the volume table, identity and class from the
// physical-drive probe, I/O rates from the sampler, the companion's
// storage readings of the last sensor cycle (to the first volume whose
// drive model the reading's hardware name contains), and SMART results,
// refreshed at most once a minute and cached. Uses the Impl's storage
// state (the process-wide one unless its options name another). A null
// Impl gives an empty list. Nothing is logged; a failure in the SMART step
// returns the list as built so far.
//
// Threading: callable from any thread; builds run one at a time.
std::vector<DiskInfo> GetDiskInfoFromMonitor(const HardwareMonitor::Impl* impl);

// Applies one companion storage reading (by its type and name) to a record.
void MergeCompanionStorageSensor(DiskInfo& record, const LHMSensorData& reading);

// Applies one SMART result to a record.
void MergeSmartData(DiskInfo& record, const SmartDriveInfo& smart);

}  // namespace kestrune::hardware
