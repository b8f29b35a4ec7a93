#pragma once

// A labelled data set in the benchmark's folder layout:
//   <dir>/combined_windows.json  maps "<category>/<name>.csv" to [[start, end], ...]
//   <dir>/data/<category>/<name>.csv  with a "timestamp,value" header and
//   "YYYY-MM-DD HH:MM:SS" stamps.
// Reading is all-or-nothing: the first fault stops it with "file:line: reason"
// before any caller writes an output file.
//
// Threading: plain values and free functions; no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::nab_eval {

struct SeriesPoint {
  std::string stamp;       // as read, e.g. "2014-04-10 07:15:00"
  std::int64_t seconds;    // the stamp as seconds since 1970-01-01 (stamps are read as UTC)
  std::string value_text;  // the value as read, for results files
  double value;
};

struct LabelWindow {
  std::int64_t start_seconds;  // inclusive
  std::int64_t end_seconds;    // inclusive
};

struct Series {
  std::string file;  // "<category>/<name>.csv", as the windows file names it
  std::vector<SeriesPoint> points;   // in file order, whatever their stamps
  std::vector<LabelWindow> windows;  // in the windows file's order
  // Points whose stamp is earlier than the one before them (a clock set
  // back); a repeated stamp does not count.
  std::size_t stamps_back = 0;
};

struct DataSet {
  std::vector<Series> series;  // in the windows file's order
};

struct InputError {
  std::string file;  // path as given to the reader
  int line = 0;      // 1-based; 0 when the fault concerns the whole file
  std::string reason;

  // "file:line: reason"
  std::string ToString() const;
};

// Reads every series the windows file names, in its order; other files are
// ignored. Accepts CR LF line endings and label stamps with fractions
// (".000000"). A missing header, an unparsable line, a label for a missing
// file, or malformed JSON is an InputError. A repeated stamp and a stamp
// earlier than the one before it are read as they stand (recorded series
// have them where a clock was set back) and the points stay in file order;
// the stamps that go back are counted in Series::stamps_back.
std::variant<DataSet, InputError> ReadDataSet(const std::filesystem::path& dir);

// Writes a labelled synthetic set in the layout above, category "synthetic".
// The same seed and days give identical bytes. Returns an error text on a
// failed write, nothing on success.
std::optional<std::string> GenerateSyntheticSet(const std::filesystem::path& dir, std::uint64_t seed,
                                                int days = 14);

}  // namespace kestrune::nab_eval
