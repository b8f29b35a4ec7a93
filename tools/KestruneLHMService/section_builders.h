#pragma once

#include <string>

#include "tools/KestruneLHMService/host_sample.h"
#include "tools/KestruneLHMService/sensor_section.h"

namespace kestrune::lhm_standin {

// The six sections of a reply, each a pure function of the current sample
// and, for rates, the previous one (nullptr before the second sample). The
// readings, their names, order and units are the ones the service's
// inventory builders look for; reply_format.h describes the wire format.

// Loads, clocks, temperatures, core voltage and package power of the CPU.
// "INITIALIZING" until there is a previous sample to compute loads from.
Section BuildCpuSection(const HostSample* previous, const HostSample& current);

// The primary (boot_vga) GPU only: the service merges every GPU reading
// into one device.
Section BuildGpuSection(const HostSample& current);

// One reading: Load "Memory".
Section BuildMemorySection(const HostSample& current);

// Temperatures, activity and data counters of every disk with a model text.
// Activity needs a previous sample and is left out before it.
Section BuildStorageSection(const HostSample* previous, const HostSample& current);

// Super-I/O and embedded-controller chips, and ACPI thermal zones.
Section BuildMotherboardSection(const HostSample& current);

// System batteries (not those of mice and headsets).
Section BuildBatterySection(const HostSample& current);

// The whole reply record. Without a current sample every section says
// "INITIALIZING".
std::string BuildReply(const HostSample* previous, const HostSample* current);

}  // namespace kestrune::lhm_standin
