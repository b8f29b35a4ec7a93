/*
 * Maps a numeric data-source code to its display name by casting it to the DataSource enum. Codes
 * outside the named cases, and Unknown itself, fall through to "Unknown".
 */
#include "Bridge/browser/grpc-server/data_source_to_string.h"

#include "Core/hardware-monitoring/data_source.h"

namespace kestrune::service {

std::string DataSourceToString(std::int32_t code) {
  using hardware::DataSource;
  switch (static_cast<DataSource>(code)) {
    case DataSource::LHM: return "LHM";
    case DataSource::PDH: return "PDH";
    case DataSource::D3DKMT: return "D3DKMT";
    case DataSource::Direct: return "Direct";
    case DataSource::Smartctl: return "Smartctl";
    case DataSource::Unknown: break;
  }
  return "Unknown";
}

}  // namespace kestrune::service
