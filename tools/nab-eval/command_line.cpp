/*
 * Dispatches the tool's command line: args[0] picks generate, run or check-model, args[1] is the
 * folder or file, and OptionReader walks the remaining "--name value" pairs. Each option is
 * checked as it is read, and the first bad one prints its problem and the usage to `err` and
 * returns kExitInputError. A trailing name with no value ends the loop quietly and is caught
 * afterwards through failed(). Only when every option has passed is GenerateSyntheticSet,
 * RunEvaluation or CheckModel called.
 */
#include "tools/nab-eval/command_line.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/nab-eval/check_model.h"
#include "tools/nab-eval/data_set.h"
#include "tools/nab-eval/evaluation_run.h"
#include "tools/nab-eval/tool_logging.h"

namespace kestrune::nab_eval {
namespace {

constexpr std::string_view kUsage =
    "usage: kestrune-nab-eval generate <dir> --seed N [--days D]\n"
    "       kestrune-nab-eval run <dir> [--detector lstm|zscore] [--seed N] [--jobs N]\n"
    "                             [--results <out>] [--models <out>] [--summary <file>]\n"
    "       kestrune-nab-eval check-model <file>\n";

// Accepts only text that from_chars consumes to its end: "12x", the empty string and a value out
// of range for Number all fail, and an unsigned Number also refuses a leading minus.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Walks "--name value" pairs after the positional argument.
class OptionReader {
 public:
  // Reading starts at `first`, which is 2 for both commands, since args[0] is the command and
  // args[1] the folder.
  OptionReader(const std::vector<std::string>& args, std::size_t first) : args_(args), index_(first) {}

  // Returns false both at the end and on a name with no value; callers tell the two apart with
  // failed() after the loop. Example: {"run","d","--jobs"} takes "--jobs" as the name, finds no
  // value and sets failed. A value is never checked, so "--seed --days" makes "--days" the seed's
  // value.
  bool Next(std::string_view& name, std::string_view& value) {
    if (index_ >= args_.size()) return false;
    name = args_[index_];
    if (index_ + 1 >= args_.size()) {
      failed_ = true;
      return false;
    }
    value = args_[index_ + 1];
    index_ += 2;
    return true;
  }
  bool failed() const { return failed_; }

 private:
  // Held by reference, and the views Next hands out point into these strings, so the vector must
  // outlive both the reader and those views.
  const std::vector<std::string>& args_;
  std::size_t index_;
  bool failed_ = false;
};

// Every malformed command line goes through here and answers kExitInputError.
int Usage(std::ostream& err, std::string_view problem) {
  err << "kestrune-nab-eval: " << problem << "\n" << kUsage;
  return kExitInputError;
}

int RunGenerate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::uint64_t> seed;
  // Fourteen days unless --days is given; a repeated option keeps its last value.
  int days = 14;
  OptionReader options(args, 2);
  std::string_view name;
  std::string_view value;
  while (options.Next(name, value)) {
    if (name == "--seed") {
      seed = ParseNumber<std::uint64_t>(value);
      if (!seed) return Usage(err, "--seed takes a whole number");
    } else if (name == "--days") {
      const auto parsed = ParseNumber<int>(value);
      // A value of 0 and negative counts are refused here, because ParseNumber accepts a minus
      // sign for int.
      if (!parsed || *parsed < 1) return Usage(err, "--days takes a whole number from 1 on");
      days = *parsed;
    } else {
      return Usage(err, "unknown option " + std::string(name));
    }
  }
  if (options.failed()) return Usage(err, "an option lacks its value");
  // --seed has no default, so generate refuses to run without it.
  if (!seed) return Usage(err, "generate needs --seed");
  if (auto error = GenerateSyntheticSet(args[1], *seed, days)) {
    err << *error << "\n";
    return kExitFailed;
  }
  out << "generated " << args[1] << "\n";
  return kExitOk;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  RunOptions run;
  run.dir = args[1];
  OptionReader options(args, 2);
  std::string_view name;
  std::string_view value;
  while (options.Next(name, value)) {
    if (name == "--detector") {
      const auto kind = ParseDetectorKind(value);
      if (!kind) return Usage(err, "unknown detector " + std::string(value));
      run.detector = *kind;
    } else if (name == "--seed") {
      const auto seed = ParseNumber<std::uint64_t>(value);
      if (!seed) return Usage(err, "--seed takes a whole number");
      run.seed = *seed;
    } else if (name == "--jobs") {
      const auto jobs = ParseNumber<int>(value);
      if (!jobs || *jobs < 1) return Usage(err, "--jobs takes a whole number from 1 on");
      run.jobs = *jobs;
    } else if (name == "--results") {
      // Values are copied into owned strings so that RunOptions does not hold views into args.
      run.results = std::string(value);
    } else if (name == "--models") {
      run.models = std::string(value);
    } else if (name == "--summary") {
      run.summary = std::string(value);
    } else {
      return Usage(err, "unknown option " + std::string(name));
    }
  }
  if (options.failed()) return Usage(err, "an option lacks its value");
  ToolLogging logging;
  return RunEvaluation(run, out, err);
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // This check guards every use of args[1] below, for all three commands.
  if (args.size() < 2) return Usage(err, "a command and its folder or file are needed");
  const std::string& command = args[0];
  if (command == "generate") return RunGenerate(args, out, err);
  if (command == "run") return Run(args, out, err);
  if (command == "check-model") {
    if (args.size() != 2) return Usage(err, "check-model takes one file");
    // CheckModel reads the detector's refusal reason back from this logging's collected lines.
    ToolLogging logging(/*echo=*/false);
    return CheckModel(args[1], logging, out);
  }
  return Usage(err, "unknown command " + command);
}

}  // namespace kestrune::nab_eval
