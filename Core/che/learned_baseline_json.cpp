#include "Core/che/learned_baseline_json.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <locale.h>

#include "Core/shared-utils/json_text.h"

namespace Kestrune::CHE {

namespace {

// The C locale, made once: strtod must read "2.5" the same under any
// locale the process runs in.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The number after "<key>": in `text` (0 when the key is absent), or
// nothing when no number, one out of range, NaN or infinity follows it.
// A scan rather than jsoncpp: a row that would not parse as a whole (a
// figure cut short, a stray byte after the object) still gives the figures
// it holds, and each one is judged on its own.
std::optional<double> ReadFigure(const std::string& text, const char* key) {
  const std::string pattern = fmt::format("\"{}\":", key);
  const std::size_t at = text.find(pattern);
  if (at == std::string::npos) return 0.0;
  const char* begin = text.c_str() + at + pattern.size();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, CLocale());
  if (end == begin || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string FormatJsonNumber(double value) { return kestrune::SixDigitJsonNumber(value); }

std::string FormatLearnedBaselineJson(const LearnedBaselineFigures& figures) {
  return fmt::format(R"({{"mean":{},"std":{},"min":{},"max":{}}})", FormatJsonNumber(figures.mean),
                     FormatJsonNumber(figures.std_dev), FormatJsonNumber(figures.min),
                     FormatJsonNumber(figures.max));
}

std::optional<LearnedBaselineFigures> ParseLearnedBaselineJson(std::string_view json) {
  // A terminated copy: strtod reads up to a zero byte.
  const std::string text(json);
  const auto mean = ReadFigure(text, "mean");
  const auto std_dev = ReadFigure(text, "std");
  const auto min = ReadFigure(text, "min");
  const auto max = ReadFigure(text, "max");
  if (!mean || !std_dev || !min || !max) return std::nullopt;
  return LearnedBaselineFigures{*mean, *std_dev, *min, *max};
}

}  // namespace Kestrune::CHE
