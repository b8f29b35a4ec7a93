#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrune::CHE {

// One everyday situation behind a load alert (video playback, gaming, a
// backup, ...), recognised from three clues, and the "Possible solution"
// texts that fit it. Every keyword is lower-case.
struct AdvicePattern {
  std::vector<std::string> process_keywords;  // against the cause process name
  std::vector<std::string> symptom_keywords;  // against the reasons
  std::vector<std::string> metric_keywords;   // against component + ":" + metric
  std::string solution_en;
  std::string solution_el;
};

// The built-in table of eight situations, in the order they are tried: the
// first row that fits wins, so a game before its launcher and video before
// a browser. Built on first use, never changed afterwards.
//
// Threading: safe from any thread; the table is read-only once built.
const std::vector<AdvicePattern>& AdvicePatterns();

// The (English, Greek) solution texts of the first row of AdvicePatterns()
// that fits, or two empty texts when none does. A row fits when some
// process keyword occurs in the lower-cased cause process, some symptom
// keyword in some lower-cased reason (passed when there are no reasons),
// and some metric keyword in the lower-cased component + ":" + metric.
// With an empty cause process no row fits.
//
// Threading: pure; keeps no state and takes no lock.
std::pair<std::string, std::string> MatchAdvicePattern(const std::string& cause_process,
                                                       const std::string& component,
                                                       const std::string& metric,
                                                       const std::vector<std::string>& reasons);

// Whether `text` contains at least one of `keywords` as a substring (case
// as given). An empty keyword is found in any text.
//
// Threading: pure; keeps no state and takes no lock.
bool ContainsAnyKeyword(std::string_view text, const std::vector<std::string>& keywords);

}  // namespace Kestrune::CHE
