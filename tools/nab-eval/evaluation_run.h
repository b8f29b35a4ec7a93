#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "tools/nab-eval/data_set.h"
#include "tools/nab-eval/detector.h"

namespace kestrune::nab_eval {

struct RunOptions {
  std::filesystem::path dir;
  DetectorKind detector = DetectorKind::lstm;
  std::uint64_t seed = 0;
  int jobs = 1;
  std::optional<std::filesystem::path> results;  // folder of results files
  std::optional<std::filesystem::path> models;   // folder of model files
  std::optional<std::filesystem::path> summary;  // the JSON summary file
};

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitInputError = 2;

// Evaluates every series of the data set with a detector of its own, up to
// `jobs` series at once, prints the table to `out` and writes the files the
// options ask for. An input fault is written to `err` as
// "file:line: reason" and gives kExitInputError before any file is
// written; a file that cannot be written gives kExitFailed.
//
// Threading: call from one thread; it starts and joins its own workers.
int RunEvaluation(const RunOptions& options, std::ostream& out, std::ostream& err);

// Checks that a series' file name is "<category>/<name>.csv" with plain
// names, so that output paths built from it stay inside their folder.
std::optional<InputError> CheckSeriesFileName(const std::filesystem::path& dir,
                                              const std::string& file);

// <out>/<category>/<name>.csv and <out>/<category>/<name>.lstm_model.dat.
std::filesystem::path ResultsFilePath(const std::filesystem::path& out, const std::string& file);
std::filesystem::path ModelFilePath(const std::filesystem::path& out, const std::string& file);

}  // namespace kestrune::nab_eval
