/*
 * Runs one whole evaluation: it reads the data set, checks the names, scores each series on a
 * small pool of threads, then gathers the figures into a report that is printed as a table and
 * optionally written as JSON. Each worker takes series indexes from a shared atomic counter and
 * writes only its own slot of the outcomes, so the slots need no lock. Results and model files are
 * written from inside the workers; the summary is written last. Errors are collected per series
 * and printed after the table.
 */
#include "tools/nab-eval/evaluation_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/host_thread.h"
#include "tools/nab-eval/report_table.h"
#include "tools/nab-eval/results_file.h"
#include "tools/nab-eval/run_totals.h"
#include "tools/nab-eval/series_metrics.h"
#include "tools/nab-eval/summary_json.h"
#include "tools/nab-eval/tool_logging.h"

namespace kestrune::nab_eval {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kOutputFileMode = 0644;
constexpr std::string_view kSeriesSuffix = ".csv";
constexpr std::string_view kModelSuffix = ".lstm_model.dat";

// A single path component: not empty, not a dot name, and with no slash, backslash or NUL byte;
// the explicit length 3 keeps the NUL in the set, which a plain string literal would cut off.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A bare file name has no folder to create, and create_directories reports no error for a folder
// that already exists.
std::optional<std::string> CreateParentFolder(const fs::path& path) {
  if (path.parent_path().empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return path.parent_path().string() + ": " + ec.message();
  return std::nullopt;
}

// Writes `content` to `path`, creating its folder; an error text or nothing.
std::optional<std::string> WriteOutputFile(const fs::path& path, std::string_view content) {
  if (auto error = CreateParentFolder(path)) return error;
  // A nonzero return is read as an errno value and turned into text with strerror.
  const int error_number = kestrune::platform::ReplaceFileAtomically(path, content, kOutputFileMode);
  if (error_number != 0) return path.string() + ": " + std::strerror(error_number);
  return std::nullopt;
}

// What one series gave.
struct SeriesOutcome {
  SeriesFigures figures;
  std::vector<std::string> errors;
};

// Scores every point in file order, then saves the model and writes the results file as the
// options ask, then evaluates the scores. A failure in one step is recorded but does not stop the
// later ones. The detector lives in the inner block, so it is destroyed as soon as scoring and
// saving end.
SeriesOutcome RunSeries(const Series& series, const RunOptions& options) {
  SeriesOutcome outcome;
  std::vector<double> scores;
  scores.reserve(series.points.size());
  {
    std::unique_ptr<Detector> detector =
        MakeDetector(options.detector, MakeSeriesSetup(series, options.seed));
    for (const SeriesPoint& point : series.points) scores.push_back(detector->ScoreNextPoint(point));
    if (options.models && detector->HasTrainedModel()) {
      const fs::path path = ModelFilePath(*options.models, series.file);
      if (auto error = CreateParentFolder(path)) {
        outcome.errors.push_back(*error);
      } else if (!detector->SaveModel(path)) {
        outcome.errors.push_back(path.string() + ": the model could not be saved");
      }
    }
  }
  if (options.results) {
    if (auto error = WriteOutputFile(ResultsFilePath(*options.results, series.file),
                                     ResultsFileText(series, scores))) {
      outcome.errors.push_back(*error);
    }
  }
  outcome.figures = EvaluateSeries(series, scores);
  return outcome;
}

// Processor time of the whole program as std::clock reports it, so it sums the time of all
// workers.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Names each series whose stamps go back somewhere, so that figures read
// from it are not taken for those of a clean recording.
void WarnOfStampsGoingBack(const DataSet& data) {
  for (const Series& series : data.series) {
    if (series.stamps_back == 0) continue;
    ToolLogging::Warn(fmt::format("[NAB] Timestamp goes back at {} point{} of {}, kept in file order",
                                  series.stamps_back, series.stamps_back == 1 ? "" : "s", series.file));
  }
}

}  // namespace

// For example, "realKnownCause/ec2.csv" passes. "a/b/c.csv" fails because the name part holds a
// slash. "a/.csv" fails the size test, which needs at least one character before the suffix.
// "x.csv" fails for having no slash.
std::optional<InputError> CheckSeriesFileName(const fs::path& dir, const std::string& file) {
  const std::size_t slash = file.find('/');
  const bool plain = slash != std::string::npos && IsPlainName(std::string_view(file).substr(0, slash)) &&
                     IsPlainName(std::string_view(file).substr(slash + 1)) &&
                     file.size() > slash + 1 + kSeriesSuffix.size() &&
                     std::string_view(file).ends_with(kSeriesSuffix);
  if (plain) return std::nullopt;
  return InputError{(dir / "combined_windows.json").string(), 0,
                    "\"" + file + "\" is not a \"<category>/<name>.csv\" file name"};
}

fs::path ResultsFilePath(const fs::path& out, const std::string& file) { return out / file; }

fs::path ModelFilePath(const fs::path& out, const std::string& file) {
  // Relies on the name having passed CheckSeriesFileName, so it ends in ".csv" and dropping four
  // characters leaves "<category>/<name>"; "a/b.csv" gives <out>/a/b.lstm_model.dat.
  std::string name = file.substr(0, file.size() - kSeriesSuffix.size());
  return out / (name + std::string(kModelSuffix));
}

int RunEvaluation(const RunOptions& options, std::ostream& out, std::ostream& err) {
  auto read = ReadDataSet(options.dir);
  if (const InputError* error = std::get_if<InputError>(&read)) {
    err << error->ToString() << "\n";
    return kExitInputError;
  }
  const DataSet& data = std::get<DataSet>(read);
  // Every name is checked before any scoring, so one bad name stops the run before any output file
  // is written.
  for (const Series& series : data.series) {
    if (auto error = CheckSeriesFileName(options.dir, series.file)) {
      err << error->ToString() << "\n";
      return kExitInputError;
    }
  }
  WarnOfStampsGoingBack(data);

  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  std::vector<SeriesOutcome> outcomes(data.series.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each next++ hands an index to exactly one thread; a thread stops once the counter passes the
    // last series.
    for (std::size_t k = next++; k < data.series.size(); k = next++) {
      try {
        outcomes[k] = RunSeries(data.series[k], options);
      } catch (const std::exception& e) {
        outcomes[k].figures.file = data.series[k].file;
        outcomes[k].errors.push_back(data.series[k].file + ": " + e.what());
      }
    }
  };
  const auto workers = static_cast<std::size_t>(std::max(1, options.jobs));
  std::vector<std::thread> threads;
  // The calling thread is itself a worker, so at most jobs - 1 extra threads start, and none for a
  // set of zero or one series; jobs below 1 counts as 1.
  for (std::size_t k = 1; k < std::min(workers, data.series.size()); ++k) {
    threads.push_back(kestrune::platform::StartHostThread(work));
  }
  work();
  for (std::thread& thread : threads) thread.join();

  RunReport report;
  report.detector = std::string(DetectorName(options.detector));
  report.seed = options.seed;
  report.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  report.cpu_seconds = CpuSeconds() - cpu_start;
  std::vector<std::string> errors;
  // Outcomes are gathered by index, in the windows file's order, whichever thread finished first.
  for (SeriesOutcome& outcome : outcomes) {
    report.files.push_back(std::move(outcome.figures));
    errors.insert(errors.end(), outcome.errors.begin(), outcome.errors.end());
  }
  report.totals = SumUp(report.files);
  out << ReportTable(report);
  // Flushed before any error line goes to err, so the table comes out first when both streams
  // share a terminal.
  out.flush();
  if (options.summary) {
    if (auto error = WriteOutputFile(*options.summary, SummaryJson(report))) errors.push_back(*error);
  }
  for (const std::string& error : errors) err << error << "\n";
  // Thrown and write errors both give kExitFailed; the table has been printed either way.
  return errors.empty() ? kExitOk : kExitFailed;
}

}  // namespace kestrune::nab_eval
