#include "Core/che/machine_summary.h"

namespace Kestrune::CHE {

bool BuildMachineSummary(MachineSummaryState&, const CloudServices&) { return false; }
HardwareSummary QueryHardwareSummary(const CloudServices&) { return {}; }

}  // namespace Kestrune::CHE
