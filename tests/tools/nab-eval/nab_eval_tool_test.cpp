// The built kestrune-nab-eval on small generated sets: its table, its
// results files against its summary, results that do not depend on --jobs
// or on the other series, input errors, stamps that go back, and
// check-model on the models it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::testing::BinaryDir;
using kestrune::testing::ProgramResult;
using kestrune::testing::ReadFile;
using kestrune::testing::RunProgram;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The size of an LSTM model file written by the tool. It matches the size the detector test
// expects from SaveModel.
constexpr std::size_t kFullModelBytes = 763876;

// Runs the built tool with the given arguments and environment entries, and returns its exit code
// and output.
ProgramResult Tool(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& environment = {}) {
  return RunProgram(BinaryDir() / "bin" / "kestrune-nab-eval", args, environment);
}

// A parse failure is recorded as a non-fatal test failure and the parser's value is returned
// anyway, so the caller goes on.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  Json::CharReaderBuilder builder;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

// Generates a set and returns its windows document.
Json::Value Generate(const fs::path& dir, int days, int seed) {
  const ProgramResult generated =
      Tool({"generate", dir.string(), "--seed", std::to_string(seed), "--days", std::to_string(days)});
  EXPECT_EQ(generated.exit_code, 0) << generated.output;
  return ParseJson(ReadFile(dir / "combined_windows.json"));
}

// A set of the given files of another set, with their windows.
void CopySubset(const fs::path& from, const fs::path& to, const std::vector<std::string>& files) {
  const Json::Value windows = ParseJson(ReadFile(from / "combined_windows.json"));
  Json::Value subset(Json::objectValue);
  for (const std::string& file : files) {
    ASSERT_TRUE(windows.isMember(file)) << file;
    subset[file] = windows[file];
    WriteFile(to / "data" / file, ReadFile(from / "data" / file));
  }
  WriteFile(to / "combined_windows.json", JsonText(subset));
}

// One results row. The value column is skipped; score comes from the third field and label from
// the fourth.
struct CsvRow {
  std::string stamp;
  double score = 0.0;
  int label = 0;
};

// The header must be "timestamp,value,anomaly_score,label". A row that does not have four
// comma-split fields is reported and skipped.
std::vector<CsvRow> ReadResults(const fs::path& path) {
  std::istringstream in(ReadFile(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "timestamp,value,anomaly_score,label");
  std::vector<CsvRow> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    EXPECT_EQ(fields.size(), 4u) << line;
    if (fields.size() != 4) continue;
    rows.push_back({fields[0], std::stod(fields[2]), std::stoi(fields[3])});
  }
  return rows;
}

// Stamps compare as text in "YYYY-MM-DD HH:MM:SS"; label stamps may carry a
// fraction, which is cut.
std::string Stamp(const Json::Value& value) { return value.asString().substr(0, 19); }

// The counts of one file at one level, recomputed from its results file
// and its windows without the tool's code.
struct Recount {
  // Counts the raises: rows that meet the level where the row before does not.
  int raises = 0;
  // Counts the counted windows that hold at least one raise.
  int detected = 0;
  // Counts the raises that lie inside no counted window.
  int false_raises = 0;
  // Counts the windows whose end is not before the first row after probation.
  int windows = 0;
};

// Probation is 15% of the rows, capped at 750; for example, 864 rows give 129. Only rows from
// there on can raise, and a run of high scores that began in probation is not a raise. Stamps
// compare as text, which works because the format has fixed width.
Recount RecountFile(const std::vector<CsvRow>& rows, const Json::Value& windows, double level_share,
                    bool strictly_above) {
  const std::size_t probation = std::min<std::size_t>(rows.size() * 15 / 100, 750);
  std::vector<std::pair<std::string, std::string>> counted;
  for (const Json::Value& window : windows) {
    if (Stamp(window[1]) >= rows[probation].stamp) counted.emplace_back(Stamp(window[0]), Stamp(window[1]));
  }
  Recount recount;
  recount.windows = static_cast<int>(counted.size());
  std::vector<bool> detected(counted.size());
  const auto at = [&](std::size_t i) {
    return strictly_above ? rows[i].score > level_share : rows[i].score >= level_share;
  };
  for (std::size_t i = probation; i < rows.size(); ++i) {
    if (!at(i) || (i > 0 && at(i - 1))) continue;
    ++recount.raises;
    bool inside = false;
    for (std::size_t k = 0; k < counted.size(); ++k) {
      if (counted[k].first <= rows[i].stamp && rows[i].stamp <= counted[k].second) {
        inside = true;
        detected[k] = true;
      }
    }
    if (!inside) ++recount.false_raises;
  }
  recount.detected = static_cast<int>(std::count(detected.begin(), detected.end(), true));
  return recount;
}

// Runs zscore over 3 generated days with 2 jobs, then checks every per-file, total and
// anomaly-free figure against RecountFile.
TEST(NabEvalToolTest, SummaryCountsEqualThoseRecomputedFromResultsFiles) {
  TempDir temp;
  const Json::Value windows = Generate(temp / "set", 3, 5);
  const ProgramResult run =
      Tool({"run", (temp / "set").string(), "--detector", "zscore", "--jobs", "2", "--results",
            (temp / "results").string(), "--summary", (temp / "summary.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Json::Value summary = ParseJson(ReadFile(temp / "summary.json"));
  EXPECT_EQ(summary["detector"].asString(), "zscore");
  ASSERT_EQ(summary["files"].size(), windows.size());

  struct Level {
    const char* name;
    double share;
    bool strictly_above;
  };
  // Level "50" needs a score strictly above 0.5; level "100" needs a score of at least 1.0.
  for (const Level level : {Level{"50", 0.5, true}, Level{"100", 1.0, false}}) {
    int total_windows = 0;
    int total_detected = 0;
    int total_false = 0;
    int free_false = 0;
    for (const Json::Value& file : summary["files"]) {
      const std::string name = file["file"].asString();
      const std::vector<CsvRow> rows = ReadResults(temp / "results" / name);
      // The results file has one row per point of the series.
      ASSERT_EQ(rows.size(), file["points"].asUInt()) << name;
      const Recount recount = RecountFile(rows, windows[name], level.share, level.strictly_above);
      const Json::Value& figures = file["levels"][level.name];
      EXPECT_EQ(file["windows"].asInt(), recount.windows) << name;
      EXPECT_EQ(figures["raises"].asInt(), recount.raises) << name << " at " << level.name;
      EXPECT_EQ(figures["detected"].asInt(), recount.detected) << name << " at " << level.name;
      EXPECT_EQ(figures["false_raises"].asInt(), recount.false_raises) << name << " at " << level.name;
      // Files with windows add to the totals; files without windows add only to the anomaly-free
      // false raises.
      if (recount.windows > 0) {
        total_windows += recount.windows;
        total_detected += recount.detected;
        total_false += recount.false_raises;
      } else {
        free_false += recount.false_raises;
      }
    }
    const Json::Value& totals = summary["totals"][level.name];
    EXPECT_EQ(totals["windows"].asInt(), total_windows);
    EXPECT_EQ(totals["detected"].asInt(), total_detected);
    EXPECT_EQ(totals["false_raises"].asInt(), total_false);
    EXPECT_EQ(summary["anomaly_free"][level.name]["false_raises"].asInt(), free_false);
    // This seed and day count are expected to give 3 files without windows.
    EXPECT_EQ(summary["anomaly_free"][level.name]["files"].asInt(), 3);
  }
  // The labels of the results files are the windows.
  const std::string first = summary["files"][0]["file"].asString();
  int labelled = 0;
  for (const CsvRow& row : ReadResults(temp / "results" / first)) labelled += row.label;
  // At least one row of the first file is labelled.
  EXPECT_GT(labelled, 0);
}

// Two LSTM series of one generated day: the same figures whatever --jobs
// is and whether a series runs alone or with others.
TEST(NabEvalToolTest, SeriesGivesTheSameResultsWhateverJobsAndCompany) {
  TempDir temp;
  Generate(temp / "full", 1, 2);
  const std::string spike = "synthetic/spike_1_cpu_percent.csv";
  const std::string quiet = "synthetic/none_daily_cpu_percent.csv";
  // The pair holds the quiet series and the spike series, while "alone" holds only the spike, so
  // the spike's results can be compared with and without company.
  CopySubset(temp / "full", temp / "pair", {quiet, spike});
  CopySubset(temp / "full", temp / "alone", {spike});
  const auto run = [&](const std::string& set, const std::string& jobs, const std::string& out) {
    const ProgramResult result = Tool({"run", (temp / set).string(), "--seed", "4", "--jobs", jobs,
                                       "--results", (temp / out).string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
  };
  run("pair", "1", "one_job");
  run("pair", "2", "two_jobs");
  run("alone", "1", "alone_out");
  for (const std::string& file : {spike, quiet}) {
    const std::string one = ReadFile(temp / "one_job" / file);
    EXPECT_FALSE(one.empty()) << file;
    EXPECT_EQ(one, ReadFile(temp / "two_jobs" / file)) << file;
  }
  // Running alone gives the same bytes as running alongside the quiet series.
  EXPECT_EQ(ReadFile(temp / "alone_out" / spike), ReadFile(temp / "one_job" / spike));
}

// A short run of both detectors on one generated day prints the table; the
// LSTM's model file loads, and check-model refuses a cut copy and a file of
// another configuration. Nothing creates the service's data folder, not
// even the refusals' warning lines.
TEST(NabEvalToolTest, SmokeRunOfBothDetectorsAndCheckModel) {
  TempDir temp;
  // ProgramData points at a folder that is never made. The last check proves that no command
  // created it.
  const std::map<std::string, std::optional<std::string>> data_root = {
      {"ProgramData", (temp / "programdata").string()}};
  Generate(temp / "full", 1, 1);
  const std::string spike = "synthetic/spike_2_memory_percent.csv";
  CopySubset(temp / "full", temp / "set", {spike});
  for (const std::string detector : {"lstm", "zscore"}) {
    const ProgramResult run = Tool({"run", (temp / "set").string(), "--detector", detector, "--seed", "1",
                                    "--models", (temp / ("models_" + detector)).string()},
                                   data_root);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // A table row showing 288 points, the count this test expects of one generated day.
    EXPECT_THAT(run.output, HasSubstr("| " + spike + " | 288 |")) << run.output;
    EXPECT_THAT(run.output, HasSubstr("| total (1 files) |"));
    EXPECT_THAT(run.output, HasSubstr("Wall time: "));
    std::cout << run.output;
  }
  // The reference detector has no model to write.
  EXPECT_FALSE(fs::exists(temp / "models_zscore"));

  // The model path follows the series path, with ".lstm_model.dat" in place of ".csv".
  const fs::path model = temp / "models_lstm" / "synthetic" / "spike_2_memory_percent.lstm_model.dat";
  const std::string bytes = ReadFile(model);
  ASSERT_EQ(bytes.size(), kFullModelBytes);
  const ProgramResult loaded = Tool({"check-model", model.string()}, data_root);
  EXPECT_EQ(loaded.exit_code, 0) << loaded.output;
  EXPECT_EQ(loaded.output, "loaded\n");

  // The cut copy lacks its last byte.
  WriteFile(temp / "cut.dat", bytes.substr(0, bytes.size() - 1));
  std::string other = bytes;
  other[0] = 50;  // input size 50 instead of 42
  WriteFile(temp / "other.dat", other);
  // missing.dat is never written. Each refusal must exit with 1, start with "refused: " and name
  // the file.
  for (const std::string name : {"cut.dat", "other.dat", "missing.dat"}) {
    const ProgramResult refused = Tool({"check-model", (temp / name).string()}, data_root);
    EXPECT_EQ(refused.exit_code, 1) << name << ": " << refused.output;
    EXPECT_THAT(refused.output, ::testing::StartsWith("refused: ")) << name;
    EXPECT_THAT(refused.output, HasSubstr(name)) << name;
  }
  EXPECT_FALSE(fs::exists(temp / "programdata"));
}

struct InputErrorCase {
  std::string name;
  std::string windows;                                 // combined_windows.json
  std::vector<std::pair<std::string, std::string>> files;  // data files below <dir>
  std::string expected;  // the start of the error line, after "<dir>/"

  // gtest prints each parameter by its case name only.
  friend void PrintTo(const InputErrorCase& c, std::ostream* os) { *os << c.name; }
};

class NabEvalInputErrorTest : public ::testing::TestWithParam<InputErrorCase> {};

// Every case must exit with 2 and start its output with the faulty file's path and a line number.
// None of the results, models or summary may exist afterwards, so the input is checked before
// anything is written.
TEST_P(NabEvalInputErrorTest, GivesFileLineReasonExit2AndNoOutputFile) {
  const InputErrorCase& c = GetParam();
  TempDir temp;
  const fs::path set = temp / "set";
  WriteFile(set / "combined_windows.json", c.windows);
  for (const auto& [path, content] : c.files) WriteFile(set / path, content);
  const ProgramResult run =
      Tool({"run", set.string(), "--detector", "zscore", "--results", (temp / "results").string(),
            "--models", (temp / "models").string(), "--summary", (temp / "summary.json").string()});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  // NameOutsideItsFolder has an empty expected, so only the set folder's path is required there.
  EXPECT_THAT(run.output, ::testing::StartsWith((set / c.expected).string())) << run.output;
  EXPECT_THAT(run.output, ::testing::ContainsRegex(":[0-9]+: ")) << run.output;
  EXPECT_FALSE(fs::exists(temp / "results"));
  EXPECT_FALSE(fs::exists(temp / "models"));
  EXPECT_FALSE(fs::exists(temp / "summary.json"));
}

const std::string kGoodCsv =
    "timestamp,value\n2014-04-01 00:00:00,1\n2014-04-01 00:05:00,2\n2014-04-01 00:10:00,3\n";

// Each instantiated test takes its name from the case, so case names must be letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NabEvalInputErrorTest,
    ::testing::Values(
        InputErrorCase{"MalformedJson", "{\"c/n.csv\": [", {{"data/c/n.csv", kGoodCsv}}, "combined_windows.json:"},
        InputErrorCase{"LabelForMissingFile", "{\"c/gone.csv\": []}", {}, "combined_windows.json:"},
        InputErrorCase{"MissingHeader", "{\"c/n.csv\": []}", {{"data/c/n.csv", "2014-04-01 00:00:00,1\n"}},
                       "data/c/n.csv:1: "},
        InputErrorCase{"UnparsableLine", "{\"c/n.csv\": []}",
                       {{"data/c/n.csv", "timestamp,value\n2014-04-01 00:00:00,1\n2014-04-01 00:05:00,x\n"}},
                       "data/c/n.csv:3: "},
        InputErrorCase{"UnparsableStampAfterAStepBack", "{\"c/n.csv\": []}",
                       {{"data/c/n.csv", "timestamp,value\n2014-04-01 00:05:00,1\n2014-04-01 00:00:00,2\n"
                                         "2014-04-01 00:10,3\n"}},
                       "data/c/n.csv:4: "},
        // A name that would lead output files out of their folder.
        InputErrorCase{"NameOutsideItsFolder", "{\"c/../../n.csv\": []}", {{"n.csv", kGoodCsv}},
                       ""}),
    [](const ::testing::TestParamInfo<InputErrorCase>& info) { return info.param.name; });

// A series whose clock was set back runs: one warning names it with its
// count, the summary counts it, and its results keep the file's order.
TEST(NabEvalToolTest, StampsGoingBackAreWarnedOfCountedAndKeptInFileOrder) {
  TempDir temp;
  const fs::path set = temp / "set";
  // The stamps 01:00, 00:00, 00:05, 00:05, 00:04 go back at 00:00 and at 00:04. The repeated 00:05
  // does not count, which gives 2.
  const std::string back_csv =
      "timestamp,value\n2014-04-01 01:00:00,1\n2014-04-01 00:00:00,2\n2014-04-01 00:05:00,3\n"
      "2014-04-01 00:05:00,4\n2014-04-01 00:04:00,5\n";
  WriteFile(set / "combined_windows.json", "{\"c/back.csv\": [], \"c/clean.csv\": []}");
  WriteFile(set / "data" / "c" / "back.csv", back_csv);
  WriteFile(set / "data" / "c" / "clean.csv", kGoodCsv);
  const ProgramResult run = Tool({"run", set.string(), "--detector", "zscore", "--results",
                                  (temp / "results").string(), "--summary", (temp / "summary.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // One warning names only the series that goes back, with its count.
  EXPECT_THAT(run.output, HasSubstr("[NAB] Timestamp goes back at 2 points of c/back.csv, kept in file order\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("of c/clean.csv"))) << run.output;
  const Json::Value summary = ParseJson(ReadFile(temp / "summary.json"));
  ASSERT_EQ(summary["files"].size(), 2u);
  // Summary files follow the windows file's order: back.csv first, clean.csv second.
  EXPECT_EQ(summary["files"][0]["stamps_back"].asUInt(), 2u);
  EXPECT_EQ(summary["files"][1]["stamps_back"].asUInt(), 0u);
  std::vector<std::string> stamps;
  for (const CsvRow& row : ReadResults(temp / "results" / "c" / "back.csv")) stamps.push_back(row.stamp);
  // Results keep the file's order, with no sorting by stamp.
  EXPECT_EQ(stamps, (std::vector<std::string>{"2014-04-01 01:00:00", "2014-04-01 00:00:00", "2014-04-01 00:05:00",
                                              "2014-04-01 00:05:00", "2014-04-01 00:04:00"}));
}

// Each command line must exit with 2 and print usage. The lines are: no arguments, run without a
// folder, an unknown command, zero jobs, an unknown detector, --seed without a value, "generate
// x", and check-model without a path.
TEST(NabEvalToolTest, MalformedCommandLinesGiveUsageAndExit2) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"run"}, {"frobnicate", "x"}, {"run", "x", "--jobs", "0"},
                                             {"run", "x", "--detector", "baseline"}, {"run", "x", "--seed"},
                                             {"generate", "x"}, {"check-model"}}) {
    const ProgramResult result = Tool(args);
    EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(result.output, HasSubstr("usage: kestrune-nab-eval")) << ::testing::PrintToString(args);
  }
}

}  // namespace
