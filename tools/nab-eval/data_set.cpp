#include "tools/nab-eval/data_set.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/text_fields.h"
#include "tools/nab-eval/stamp.h"

namespace kestrune::nab_eval {
namespace {

constexpr const char* kWindowsFileName = "combined_windows.json";
constexpr const char* kDataFolderName = "data";
constexpr std::string_view kHeader = "timestamp,value";
// Far above any benchmark file (the largest is under 1 MiB); a larger file
// is refused rather than read into memory.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

using Result = std::variant<DataSet, InputError>;

// The line and message of the first error in the parser's report, which
// lists each as "* Line <n>, Column <m>\n  <message>\n".
std::pair<int, std::string> FirstJsonError(std::string_view report) {
  int line = 0;
  int column = 0;
  int consumed = 0;
  const std::string head(report.substr(0, report.find('\n')));
  if (std::sscanf(head.c_str(), "* Line %d, Column %d%n", &line, &column, &consumed) != 2 ||
      consumed != static_cast<int>(head.size()) || head.size() == report.size()) {
    return {0, std::string(report)};
  }
  std::string_view message = report.substr(head.size() + 1);
  message = message.substr(0, message.find('\n'));
  const std::size_t start = message.find_first_not_of(' ');
  return {line, std::string(start == std::string_view::npos ? std::string_view() : message.substr(start))};
}

// The 1-based line of byte `offset` in `text`.
int LineAt(std::string_view text, std::ptrdiff_t offset) {
  const std::size_t end = std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// A series name must be "<category>/<name>.csv": two plain components, so
// the series, its results file and its model file all stay inside the
// folders they belong to.
bool IsSeriesName(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view category = name.substr(0, slash);
  const std::string_view file = name.substr(slash + 1);
  const auto plain = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           std::none_of(part.begin(), part.end(), [](char c) { return c == '\0' || c == '\\'; });
  };
  constexpr std::string_view kExtension = ".csv";
  return plain(category) && plain(file) && file.size() > kExtension.size() && file.ends_with(kExtension);
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path, int& error_number) {
  std::optional<std::string> text = platform::ReadTextFile(path, kMaxFileBytes + 1, error_number);
  if (text && text->size() > kMaxFileBytes) {
    error_number = EFBIG;
    return std::nullopt;
  }
  return text;
}

std::string ReadFailure(int error_number) {
  return "cannot read: " + platform::SystemErrorText(error_number);
}

std::optional<double> ParseValue(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The points of one series file into `series`, counting the stamps that go
// back; the first fault as an InputError naming `path` and its line.
std::optional<InputError> ReadSeriesPoints(const std::string& path, std::string_view text, Series& series) {
  const auto fault = [&path](int line, std::string reason) {
    return InputError{path, line, std::move(reason)};
  };
  const std::vector<std::string_view> lines = platform::SplitLines(text);
  const auto without_cr = [](std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
  };
  if (lines.empty() || without_cr(lines[0]) != kHeader) {
    return fault(1, "missing header \"timestamp,value\"");
  }
  std::vector<SeriesPoint>& points = series.points;
  points.reserve(lines.size() - 1);
  std::optional<Stamp> previous;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const int line_number = static_cast<int>(i) + 1;
    const std::string_view line = without_cr(lines[i]);
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
      return fault(line_number, "unparsable line: expected \"timestamp,value\"");
    }
    const std::string_view stamp_text = line.substr(0, comma);
    const std::string_view value_text = line.substr(comma + 1);
    const std::optional<Stamp> stamp = ParseStamp(stamp_text);
    if (!stamp) return fault(line_number, "unparsable line: bad timestamp");
    const std::optional<double> value = ParseValue(value_text);
    if (!value) return fault(line_number, "unparsable line: bad value");
    // A clock set back (or a sample logged twice) leaves a stamp at or
    // before the one above it; the detector takes the points in the order
    // they were recorded, so they are kept as they stand and only counted.
    if (previous && *stamp < *previous) ++series.stamps_back;
    previous = stamp;
    points.push_back(SeriesPoint{std::string(stamp_text), stamp->seconds, std::string(value_text), *value});
  }
  if (points.empty()) return fault(1, "no data after the header");
  return std::nullopt;
}

class WindowsReader {
 public:
  WindowsReader(const std::filesystem::path& dir, std::string text)
      : dir_(dir), path_((dir / kWindowsFileName).string()), text_(std::move(text)) {}

  Result Read() {
    Json::Value root;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
      parsed = reader->parse(text_.data(), text_.data() + text_.size(), &root, &errors);
    } catch (const Json::Exception& error) {
      // Past its nesting limit the reader throws instead of reporting, and
      // says nothing of where.
      return Fault(0, std::string("malformed JSON: ") + error.what());
    }
    if (!parsed) {
      const auto [line, message] = FirstJsonError(errors);
      return Fault(line, "malformed JSON: " + message);
    }
    if (!root.isObject()) {
      return Fault(LineAt(text_, root.getOffsetStart()),
                   "malformed JSON: expected an object of \"<category>/<name>.csv\": [[start, end], ...]");
    }

    // The object's members come back sorted by name; the offset of each
    // value restores the file's order.
    std::vector<std::pair<std::ptrdiff_t, std::string>> members;
    for (const std::string& name : root.getMemberNames()) {
      members.emplace_back(root[name].getOffsetStart(), name);
    }
    std::sort(members.begin(), members.end());

    DataSet data_set;
    for (const auto& [offset, name] : members) {
      std::variant<Series, InputError> series = ReadSeries(name, root[name], LineAt(text_, offset));
      if (auto* error = std::get_if<InputError>(&series)) return std::move(*error);
      data_set.series.push_back(std::move(std::get<Series>(series)));
    }
    return data_set;
  }

 private:
  InputError Fault(int line, std::string reason) const { return InputError{path_, line, std::move(reason)}; }

  std::variant<Series, InputError> ReadSeries(const std::string& name, const Json::Value& windows, int line) {
    if (!IsSeriesName(name)) return Fault(line, "a file name is not of the form \"<category>/<name>.csv\"");
    if (!windows.isArray()) return Fault(line, "the windows of \"" + name + "\" are not a list");

    Series series;
    series.file = name;
    for (const Json::Value& window : windows) {
      const int window_line = LineAt(text_, window.getOffsetStart());
      if (!window.isArray() || window.size() != 2 || !window[0].isString() || !window[1].isString()) {
        return Fault(window_line, "a window of \"" + name + "\" is not a list of two stamps");
      }
      const std::optional<Stamp> start = ParseStamp(window[0].asString());
      const std::optional<Stamp> end = ParseStamp(window[1].asString());
      if (!start || !end) return Fault(window_line, "a window of \"" + name + "\" has an unparsable stamp");
      if (*start > *end) return Fault(window_line, "a window of \"" + name + "\" starts after it ends");
      // Points are compared at whole seconds, as SeriesPoint::seconds holds them.
      series.windows.push_back(LabelWindow{start->seconds, end->seconds});
    }

    const std::filesystem::path csv = dir_ / kDataFolderName / name;
    int error_number = 0;
    const std::optional<std::string> text = ReadWhole(csv, error_number);
    if (!text) {
      if (error_number == ENOENT || error_number == ENOTDIR) {
        return Fault(line, "label for a missing file \"" + std::string(kDataFolderName) + "/" + name + "\"");
      }
      return InputError{csv.string(), 0, ReadFailure(error_number)};
    }
    if (std::optional<InputError> error = ReadSeriesPoints(csv.string(), *text, series)) return std::move(*error);
    return series;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::string text_;
};

}  // namespace

std::string InputError::ToString() const {
  return file + ":" + std::to_string(line) + ": " + reason;
}

std::variant<DataSet, InputError> ReadDataSet(const std::filesystem::path& dir) {
  const std::filesystem::path windows = dir / kWindowsFileName;
  int error_number = 0;
  std::optional<std::string> text = ReadWhole(windows, error_number);
  if (!text) return InputError{windows.string(), 0, ReadFailure(error_number)};
  return WindowsReader(dir, std::move(*text)).Read();
}

}  // namespace kestrune::nab_eval
