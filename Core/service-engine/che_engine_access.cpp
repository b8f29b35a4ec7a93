/*
 * Gives every caller the same single CHEEngine instance.
 */
#include "Core/service-engine/che_engine_access.h"

namespace kestrune::service {

Kestrune::CHE::CHEEngine& GetCheEngine() {
  // Built on the first call, with concurrent first calls waiting for that one construction, and
  // destroyed at program exit.
  static Kestrune::CHE::CHEEngine engine;
  return engine;
}

}  // namespace kestrune::service
