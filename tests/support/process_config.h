#pragma once

#include <string_view>

namespace kestrune::testing {

// Makes `text` the whole of the process-wide configuration file and loads
// it; whether the load succeeded. An empty text brings back the defaults.
// The file lives in the process's temporary data root
// (<ProgramData>/Kestrune/config), which lasts as long as the test process,
// so every test of the process writes and reads the one file whichever of
// them initialised the configuration first.
//
// Threading: call on the test's thread while nothing else reloads the
// configuration.
bool UseProcessConfig(std::string_view text);

}  // namespace kestrune::testing
