#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// This process's environment with `environment` applied on top (a value of
// nothing removes the variable), as "NAME=value" entries.
std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& environment);

// Runs `program` with `args` to completion. The child gets this process's
// environment with `environment` applied on top (a value of nothing removes
// the variable). Standard input is /dev/null.
ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment);

// The pid of a child that has already exited and been reaped: no process
// has it (until the kernel hands it out again, which takes a full turn of
// the pid space).
pid_t ReapedChildPid();

}  // namespace kestrune::testing
