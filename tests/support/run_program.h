#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

// How a forked child ended: its exit code, or the signal that ended it.
struct ChildOutcome {
  int exit_code = -1;  // -1 when the child did not exit normally or no child started
  int signal = 0;      // the signal that ended the child, 0 when it exited
};

// Runs `body` in a forked child whose file-size limit (RLIMIT_FSIZE) is
// `limit_bytes` and which ignores SIGXFSZ, so a write past the limit fails
// with EFBIG instead of ending the child. The child exits with what `body`
// returns (0..255; an exception gives 255), so a test checks in the parent
// what the child found. The child shares nothing with the test after the
// fork: whatever `body` changes stays in the child.
ChildOutcome RunWithFileSizeLimit(std::uint64_t limit_bytes, const std::function<int()>& body);

}  // namespace kestrune::testing
