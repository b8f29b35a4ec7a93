/*
 * Provides the process-wide counters as a function-local static built on first call.
 */
#include "Core/che/cloud_exchange_counters.h"

namespace Kestrune::CHE {

CloudExchangeCounters& GetCloudExchangeCounters() {
  static CloudExchangeCounters counters;
  return counters;
}

}  // namespace Kestrune::CHE
