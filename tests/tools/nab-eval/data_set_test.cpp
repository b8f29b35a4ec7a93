/*
 * Tests ReadDataSet, which reads a folder made of combined_windows.json and CSV series below data/
 * and returns either a DataSet or the first InputError, carrying a file, a line and a reason.
 * WriteSet lays out each folder in a TempDir, and ReadOk unwraps a successful read or records a
 * failure. The tests check that series follow the windows file's order, that CR LF lines and
 * fractional stamps are read, that a generated set reads back to its exact bytes, that each fault
 * gives an exact message, and that repeated stamps are accepted.
 */
#include "tools/nab-eval/data_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/nab-eval/stamp.h"

namespace kestrune::nab_eval {
namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

// A header and two points 5 minutes apart, ending in LF. It is used wherever the series content
// does not matter.
constexpr const char* kSeries = "timestamp,value\n2014-04-01 00:00:00,1.5\n2014-04-01 00:05:00,2\n";

// A data folder: the windows file (unless `windows` is null) and series
// files by their name below data/.
void WriteSet(const std::filesystem::path& dir, const char* windows,
              const std::map<std::string, std::string>& series) {
  // A null `windows` leaves the file absent, which the "no windows file" case needs. An empty
  // string writes an empty file instead.
  if (windows != nullptr) WriteFile(dir / "combined_windows.json", windows);
  // Names are relative to data/, so "a/x.csv" is written to dir/data/a/x.csv.
  for (const auto& [name, text] : series) WriteFile(dir / "data" / name, text);
}

// On an error this returns an empty DataSet after ADD_FAILURE. The callers' ASSERT on
// series.size() then ends the test before any indexing.
DataSet ReadOk(const std::filesystem::path& dir) {
  std::variant<DataSet, InputError> read = ReadDataSet(dir);
  if (auto* error = std::get_if<InputError>(&read)) {
    ADD_FAILURE() << error->ToString();
    return {};
  }
  return std::get<DataSet>(std::move(read));
}

TEST(DataSetTest, InputErrorPrintsFileLineAndReason) {
  EXPECT_EQ((InputError{"d/x.csv", 3, "bad"}).ToString(), "d/x.csv:3: bad");
  EXPECT_EQ((InputError{"d/x.csv", 0, "cannot read: Is a directory"}).ToString(), "d/x.csv:0: cannot read: Is a directory");
}

TEST(DataSetTest, ReadsSeriesInTheWindowsFileOrderAndIgnoresOtherFiles) {
  TempDir dir;
  // The windows file lists zeta, alpha, mid in that order, which is not alphabetical, so the order
  // checked below can only come from that file. mid/unlisted.csv is not listed and is not a valid
  // series, yet the read still succeeds.
  WriteSet(dir.path(),
           "{\n"
           " \"zeta/last.csv\": [],\n"
           " \"alpha/first.csv\": [\n"
           "  [\"2014-04-01 00:05:00\", \"2014-04-01 00:05:00\"],\n"
           "  [\"2014-04-01 00:10:00\", \"2014-04-01 01:00:00\"]\n"
           " ],\n"
           " \"mid/one.csv\": []\n"
           "}\n",
           {{"zeta/last.csv", kSeries},
            {"alpha/first.csv", "timestamp,value\n2014-04-01 00:00:00,-3\n2014-04-01 00:05:00,1e3"},  // no last LF
            {"mid/one.csv", kSeries},
            {"mid/unlisted.csv", "not a series"}});
  const DataSet set = ReadOk(dir.path());
  ASSERT_EQ(set.series.size(), 3u);
  EXPECT_EQ(set.series[0].file, "zeta/last.csv");
  EXPECT_EQ(set.series[1].file, "alpha/first.csv");
  EXPECT_EQ(set.series[2].file, "mid/one.csv");

  // series[1] is alpha/first.csv, the only series with windows. Its last line has no final LF and
  // is still read.
  const Series& first = set.series[1];
  ASSERT_EQ(first.points.size(), 2u);
  EXPECT_EQ(first.points[1].stamp, "2014-04-01 00:05:00");
  // value_text keeps the text exactly as written ("1e3"), while value holds the parsed 1000.0.
  EXPECT_EQ(first.points[1].value_text, "1e3");
  EXPECT_EQ(first.points[1].value, 1000.0);
  EXPECT_EQ(first.points[0].value, -3.0);
  const std::int64_t midnight = 1396310400;  // 2014-04-01 00:00:00 UTC
  EXPECT_EQ(first.points[0].seconds, midnight);
  ASSERT_EQ(first.windows.size(), 2u);
  // A window whose two stamps are equal has start == end. Here 00:05 is midnight+300, 00:10 is
  // midnight+600 and 01:00 is midnight+3600.
  EXPECT_EQ(first.windows[0].start_seconds, midnight + 300);
  EXPECT_EQ(first.windows[0].end_seconds, midnight + 300);
  EXPECT_EQ(first.windows[1].start_seconds, midnight + 600);
  EXPECT_EQ(first.windows[1].end_seconds, midnight + 3600);
  // An empty list in the windows file gives a series with no windows.
  EXPECT_TRUE(set.series[0].windows.empty());
}

// Both files use CR LF. The window stamps carry ".000000" and must parse to the same seconds as
// the points' plain stamps.
TEST(DataSetTest, AcceptsCrLfLinesAndLabelStampsWithFractions) {
  TempDir dir;
  WriteSet(dir.path(),
           "{\r\n \"real/exchange.csv\": [\r\n  [\r\n   \"2014-04-01 00:05:00.000000\",\r\n"
           "   \"2014-04-01 00:10:00.000000\"\r\n  ]\r\n ]\r\n}\r\n",
           {{"real/exchange.csv",
             "timestamp,value\r\n2014-04-01 00:00:00,0.081051\r\n2014-04-01 00:05:00,0.1\r\n"
             "2014-04-01 00:10:00,0.2\r\n"}});
  const DataSet set = ReadOk(dir.path());
  ASSERT_EQ(set.series.size(), 1u);
  const Series& series = set.series[0];
  ASSERT_EQ(series.points.size(), 3u);
  // The stored stamp and value text end before the CR.
  EXPECT_EQ(series.points[0].stamp, "2014-04-01 00:00:00");
  EXPECT_EQ(series.points[0].value_text, "0.081051");
  EXPECT_EQ(series.points[2].value_text, "0.2");
  ASSERT_EQ(series.windows.size(), 1u);
  // The window runs from point 1 (00:05) to point 2 (00:10).
  EXPECT_EQ(series.windows[0].start_seconds, series.points[1].seconds);
  EXPECT_EQ(series.windows[0].end_seconds, series.points[2].seconds);
}

// What the generator writes reads back to the same bytes.
TEST(DataSetTest, ReadsTheGeneratedSetBackToItsBytes) {
  TempDir dir;
  // A false result means generation succeeded. Called with these arguments, it is expected to
  // produce the 15 series checked next.
  ASSERT_FALSE(GenerateSyntheticSet(dir.path(), 5, 2));
  const DataSet set = ReadOk(dir.path());
  ASSERT_EQ(set.series.size(), 15u);
  std::string windows = "{";
  for (std::size_t s = 0; s < set.series.size(); ++s) {
    const Series& series = set.series[s];
    std::string csv = "timestamp,value\n";
    // Rebuilds each CSV with LF endings from the stamp and value_text. An exact match needs the
    // generator to write LF and the reader to keep both texts unchanged.
    for (const SeriesPoint& point : series.points) csv += point.stamp + "," + point.value_text + "\n";
    EXPECT_EQ(csv, ReadFile(dir / "data" / series.file)) << series.file;

    // Rebuilds the windows JSON in the generator's layout: one space before each key, two before
    // each window, three before each stamp, stamps with ".000000", and "[]" for an empty list.
    windows += std::string(s == 0 ? "" : ",") + "\n \"" + series.file + "\": [";
    for (std::size_t w = 0; w < series.windows.size(); ++w) {
      windows += std::string(w == 0 ? "" : ",") + "\n  [\n   \"" + FormatStamp(series.windows[w].start_seconds) +
                 ".000000\",\n   \"" + FormatStamp(series.windows[w].end_seconds) + ".000000\"\n  ]";
    }
    windows += series.windows.empty() ? "]" : "\n ]";
  }
  EXPECT_EQ(windows + "\n}\n", ReadFile(dir / "combined_windows.json"));
}

// Each case writes a fresh folder and expects ReadDataSet to stop with exactly one message.
// Checking stops at the first fault.
TEST(DataSetTest, EachInputFaultStopsTheReadWithFileLineAndReason) {
  // "{dir}" stands for the data folder in `expected`.
  struct Case {
    const char* name;
    const char* windows;  // null: no windows file
    std::map<std::string, std::string> series;
    // Begins with "{dir}", which the loop replaces by the case's folder.
    std::string expected;
  };
  const std::string ok_window = "[[\"2014-04-01 00:00:00\", \"2014-04-01 00:05:00\"]]";
  const std::string too_deep = "{\"a/x.csv\": " + std::string(2000, '[') + "}";
  const std::vector<Case> cases = {
      {"no windows file", nullptr, {}, "{dir}/combined_windows.json:0: cannot read: No such file or directory"},
      {"empty windows file", "", {},
       "{dir}/combined_windows.json:1: malformed JSON: Syntax error: value, object or array expected."},
      {"missing comma", "{\n \"a/x.csv\": []\n \"a/y.csv\": []\n}", {{"a/x.csv", kSeries}, {"a/y.csv", kSeries}},
       "{dir}/combined_windows.json:3: malformed JSON: Missing ',' or '}' in object declaration"},
      {"trailing comma", "{\n \"a/x.csv\": [],\n}", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:3: malformed JSON: Missing '}' or object member name"},
      {"text after the document", "{\n \"a/x.csv\": []\n}\n}\n", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:4: malformed JSON: Extra non-whitespace after JSON value."},
      {"file labelled twice", "{\n \"a/x.csv\": [],\n \"a/x.csv\": []\n}", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:3: malformed JSON: Duplicate key: 'a/x.csv'"},
      {"nested past the reader's limit", too_deep.c_str(), {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:0: malformed JSON: Exceeded stackLimit in readValue()."},
      {"top level not an object", "[]", {},
       "{dir}/combined_windows.json:1: malformed JSON: expected an object of \"<category>/<name>.csv\": "
       "[[start, end], ...]"},
      {"windows not a list", "{\n \"a/x.csv\": {}\n}", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:2: the windows of \"a/x.csv\" are not a list"},
      {"window of one stamp", "{\n \"a/x.csv\": [\n  [\"2014-04-01 00:00:00\"]\n ]\n}", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:3: a window of \"a/x.csv\" is not a list of two stamps"},
      {"window of numbers", "{\"a/x.csv\": [[1, 2]]}", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:1: a window of \"a/x.csv\" is not a list of two stamps"},
      {"window not nested", "{\"a/x.csv\": [\"2014-04-01 00:00:00\", \"2014-04-01 00:05:00\"]}",
       {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:1: a window of \"a/x.csv\" is not a list of two stamps"},
      {"window of three stamps",
       "{\"a/x.csv\": [[\"2014-04-01 00:00:00\", \"2014-04-01 00:05:00\", \"2014-04-01 00:05:00\"]]}",
       {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:1: a window of \"a/x.csv\" is not a list of two stamps"},
      {"window stamp not a date", "{\"a/x.csv\": [[\"2014-04-01 00:00:00\", \"2014-04-31 00:00:00\"]]}",
       {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:1: a window of \"a/x.csv\" has an unparsable stamp"},
      {"window start after end",
       "{\n \"a/x.csv\": [],\n \"a/y.csv\": [\n  [\"2014-04-01 00:05:00.000001\", \"2014-04-01 00:05:00\"]\n ]\n}",
       {{"a/x.csv", kSeries}, {"a/y.csv", kSeries}},
       "{dir}/combined_windows.json:4: a window of \"a/y.csv\" starts after it ends"},
      {"label for a missing file", "{\n \"a/x.csv\": [],\n \"a/gone.csv\": []\n}", {{"a/x.csv", kSeries}},
       "{dir}/combined_windows.json:3: label for a missing file \"data/a/gone.csv\""},
      {"label for a missing category", "{\"nope/x.csv\": []}", {},
       "{dir}/combined_windows.json:1: label for a missing file \"data/nope/x.csv\""},
      {"series file is a folder", "{\"a/x.csv\": []}", {{"a/x.csv/inner.csv", kSeries}},
       "{dir}/data/a/x.csv:0: cannot read: Is a directory"},
      {"name without category", "{\"x.csv\": []}", {{"x.csv", kSeries}},
       "{dir}/combined_windows.json:1: a file name is not of the form \"<category>/<name>.csv\""},
      {"name climbing out", "{\"../x.csv\": []}", {},
       "{dir}/combined_windows.json:1: a file name is not of the form \"<category>/<name>.csv\""},
      {"name of three parts", "{\"a/b/x.csv\": []}", {{"a/b/x.csv", kSeries}},
       "{dir}/combined_windows.json:1: a file name is not of the form \"<category>/<name>.csv\""},
      {"name from the root", "{\"/x.csv\": []}", {},
       "{dir}/combined_windows.json:1: a file name is not of the form \"<category>/<name>.csv\""},
      {"name not csv", "{\"a/x.txt\": []}", {{"a/x.txt", kSeries}},
       "{dir}/combined_windows.json:1: a file name is not of the form \"<category>/<name>.csv\""},
      {"empty series file", "{\"a/x.csv\": []}", {{"a/x.csv", ""}},
       "{dir}/data/a/x.csv:1: missing header \"timestamp,value\""},
      {"other header", "{\"a/x.csv\": []}", {{"a/x.csv", "time,value\n2014-04-01 00:00:00,1\n"}},
       "{dir}/data/a/x.csv:1: missing header \"timestamp,value\""},
      {"header only", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\r\n"}},
       "{dir}/data/a/x.csv:1: no data after the header"},
      {"bad stamp", "{\"a/x.csv\": []}",
       {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,1\n2014-04-01 00:05,2\n"}},
       "{dir}/data/a/x.csv:3: unparsable line: bad timestamp"},
      {"bad value", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,abc\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: bad value"},
      {"empty value", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: bad value"},
      {"value not finite", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,nan\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: bad value"},
      {"value out of range", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,1e999\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: bad value"},
      {"blank in value", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00, 1\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: bad value"},
      {"no comma", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00 1\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: expected \"timestamp,value\""},
      {"three fields", "{\"a/x.csv\": []}", {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,1,2\n"}},
       "{dir}/data/a/x.csv:2: unparsable line: expected \"timestamp,value\""},
      {"blank line", "{\"a/x.csv\": []}",
       {{"a/x.csv", "timestamp,value\n2014-04-01 00:00:00,1\n\n2014-04-01 00:10:00,1\n"}},
       "{dir}/data/a/x.csv:3: unparsable line: expected \"timestamp,value\""},
      {"bad stamp after a step back", "{\"a/x.csv\": []}",
       {{"a/x.csv", "timestamp,value\n2014-04-01 01:00:00,1\n2014-04-01 00:00:00,1\n2014-04-01 00:60:00,1\n"}},
       "{dir}/data/a/x.csv:4: unparsable line: bad timestamp"},
      {"the first fault wins", "{\"a/x.csv\": [], \"a/y.csv\": [[1]]}", {{"a/x.csv", "x"}, {"a/y.csv", kSeries}},
       "{dir}/data/a/x.csv:1: missing header \"timestamp,value\""},
  };
  // Each case gets its own TempDir, so no files carry over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteSet(dir.path(), c.windows, c.series);
    std::string expected = c.expected;
    // Replaces the five characters of "{dir}", which begin every expected string.
    expected.replace(0, 5, dir.path().string());
    const std::variant<DataSet, InputError> read = ReadDataSet(dir.path());
    const InputError* error = std::get_if<InputError>(&read);
    // An ASSERT failure returns from the whole test, so the cases after one that reads without
    // error are not run.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->ToString(), expected);
  }
}

// Recorded series repeat a stamp where a clock was set back or a sample was
// logged twice; such a series is read as it stands, and a repeat is not a
// step back.
TEST(DataSetTest, AcceptsRepeatedStampsAndFractionsWithinASecond) {
  // Three points share 03:00:00, and two more add .25 and .5 of a second. All five must be read,
  // and none counts as a step back.
  TempDir dir;
  WriteSet(dir.path(), "{\"a/x.csv\": []}",
           {{"a/x.csv",
             "timestamp,value\n2014-03-09 01:59:00,1\n2014-03-09 03:00:00,2\n2014-03-09 03:00:00,3\n"
             "2014-03-09 03:00:00.25,4\n2014-03-09 03:00:00.5,5\n"}});
  const DataSet set = ReadOk(dir.path());
  ASSERT_EQ(set.series.size(), 1u);
  const std::vector<SeriesPoint>& points = set.series[0].points;
  ASSERT_EQ(points.size(), 5u);
  // A repeated stamp gives equal seconds and keeps its own value.
  EXPECT_EQ(points[1].seconds, points[2].seconds);
  EXPECT_EQ(points[2].value, 3.0);
  EXPECT_EQ(points[4].stamp, "2014-03-09 03:00:00.5");
  // Seconds drop the fraction, so "03:00:00.5" lands on the same second as "03:00:00", while the
  // stamp text keeps ".5".
  EXPECT_EQ(points[4].seconds, points[1].seconds);
  EXPECT_EQ(set.series[0].stamps_back, 0u);
}

}  // namespace
}  // namespace kestrune::nab_eval
