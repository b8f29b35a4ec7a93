/*
 * Holds the one process-wide ServiceFlags instance that ProcessServiceFlags hands out.
 */
#include "Core/service-engine/service_flags.h"

namespace kestrune::service {
namespace {

constinit ServiceFlags g_flags;

}  // namespace

ServiceFlags& ProcessServiceFlags() noexcept { return g_flags; }

}  // namespace kestrune::service
