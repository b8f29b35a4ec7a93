#pragma once

#include <filesystem>
#include <ostream>

#include "tools/nab-eval/tool_logging.h"

namespace kestrune::nab_eval {

// Loads a model file into a detector of the engine's configuration, as the
// service does at start. Prints "loaded" and answers 0, or prints
// "refused: <reason> (<path>)" and answers 1. `logging` is the tool's
// logging, through which the detector reports its refusal.
//
// Threading: call from one thread.
int CheckModel(const std::filesystem::path& file, const ToolLogging& logging, std::ostream& out);

}  // namespace kestrune::nab_eval
