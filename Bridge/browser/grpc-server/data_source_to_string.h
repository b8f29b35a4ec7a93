#pragma once

#include <cstdint>
#include <string>

namespace kestrune::service {

// The text of a hardware record's data-source code: 1 "LHM", 2 "PDH",
// 3 "D3DKMT", 4 "Direct", 5 "Smartctl", anything else "Unknown".
// Pure; callable from any thread.
std::string DataSourceToString(std::int32_t code);

}  // namespace kestrune::service
