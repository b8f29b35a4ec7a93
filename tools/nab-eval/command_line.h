#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrune::nab_eval {

// The tool's commands, given the arguments after the program name:
//   generate <dir> --seed N [--days D]
//   run <dir> [--detector lstm|zscore] [--seed N] [--jobs N] [--results <out>]
//       [--models <out>] [--summary <file>]
//   check-model <file>
// A malformed command line prints the usage to `err` and answers 2.
//
// Threading: call from one thread (the process's main).
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrune::nab_eval
