#pragma once

#include "Core/che/che_engine.h"

namespace kestrune::service {

// The process's one analysis engine, constructed on the first call from
// whichever thread makes it (a construction that throws is tried again by
// the next call) and destroyed at process exit, when its destructor stops
// it.
//
// Threading: safe from any thread.
Kestrune::CHE::CHEEngine& GetCheEngine();

}  // namespace kestrune::service
