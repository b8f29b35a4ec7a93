/*
 * Builds the plain-language texts of an alert: an effect line, a cause line and a
 * possible-solution line, each in English and Greek. The effect and cause lines share one composer
 * per kind, fed the wording table of the language. The solution line prefers a row of the advice
 * table, used only when it has both languages. Otherwise it falls back to a generic line chosen by
 * case-insensitive substring tests on the component and metric. All state is constant data, so the
 * functions are pure.
 */
#include "Core/che/alert_explanation_input.h"

#include <fmt/format.h>

#include "Core/che/advice_patterns.h"
#include "Core/platform/base/ascii_case.h"

namespace Kestrune::CHE {

namespace {

// A solution line in both languages.
struct ExplanationSolutionTexts {
  const char* en;
  const char* el;
};

// The generic solution pairs ExplanationGenericSolution chooses among when the advice table offers
// nothing.
constexpr ExplanationSolutionTexts kExplanationCpuSolution = {
    "Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.",
    "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε προγραμματισμένες σαρώσεις."};
constexpr ExplanationSolutionTexts kExplanationMemorySolution = {
    "Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.",
    "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· εξετάστε αναβάθμιση RAM."};
constexpr ExplanationSolutionTexts kExplanationGpuSolution = {
    "Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.",
    "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· βελτιώστε ροή αέρα."};
constexpr ExplanationSolutionTexts kExplanationDiskSolution = {
    "Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.",
    "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM."};
constexpr ExplanationSolutionTexts kExplanationMonitorSolution = {
    "Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.",
    "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και τροφοδοσία."};
constexpr ExplanationSolutionTexts kExplanationNetworkSolution = {
    "Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.",
    "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός ωραρίου."};

// The words of one language's effect and cause lines.
struct ExplanationWording {
  const char* effect;          // "Effect: "
  const char* is;              // " is "
  const char* threshold;       // " (threshold ~"
  const char* by_process;      // "Cause: likely driven by process '"
  const char* by_source;       // "Cause: detected by "
  const char* uninvestigated;  // "Cause: under investigation."
};

// The two tables are filled field for field in the same order, so both languages produce lines of
// the same shape.
constexpr ExplanationWording kExplanationEnglish = {
    "Effect: ", " is ", " (threshold ~", "Cause: likely driven by process '",
    "Cause: detected by ", "Cause: under investigation."};
constexpr ExplanationWording kExplanationGreek = {
    "Αποτέλεσμα: ", " είναι ", " (Όριο ~", "Αιτία: πιθανόν από τη διεργασία '",
    "Αιτία: ανιχνεύθηκε από ", "Αιτία: υπό διερεύνηση."};

// The service's own executables, lower-case.
const std::vector<std::string>& ExplanationOwnExecutables() {
  // Compared through ContainsAnyKeyword against the lower-cased cause process, so the list must
  // stay lower-case.
  static const std::vector<std::string> names = {"kestruneservice.exe", "kestrune.exe",
                                                 "kestrunelhmservice.exe", "kestruneupdater.exe"};
  return names;
}

// Example: component "CPU", metric "utilization", value 92.456, units "%", reference 80 gives
// "Effect: CPU utilization is 92.46 % (threshold ~80.00 %).", and a reference of 0 drops the
// parenthesis.
std::string ComposeEffectLine(const AlertExplanationInput& input, const ExplanationWording& words) {
  std::string line = words.effect + input.component + " " + input.metric + words.is +
                     fmt::format("{:.2f}", input.value);
  if (!input.units.empty()) line += " " + input.units;
  if (input.reference > 0) {
    line += words.threshold + fmt::format("{:.2f}", input.reference);
    if (!input.units.empty()) line += " " + input.units;
    line += ")";
  }
  return line + ".";
}

// `process` is the process to name, empty when the line must not name one.
std::string ComposeCauseLine(const std::string& process, const std::string& source,
                             const ExplanationWording& words) {
  // A process takes precedence over the source. With both empty the fixed line is returned, and it
  // already ends in its own full stop.
  if (!process.empty()) return words.by_process + process + "'.";
  if (!source.empty()) return words.by_source + source + ".";
  return words.uninvestigated;
}

// A case-sensitive substring test; callers lower-case the text first.
bool ExplanationMentions(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The order of the tests decides ties. For example, component "GPU" with metric "utilization" gets
// the CPU line, because "util" is tested first.
ExplanationSolutionTexts ExplanationGenericSolution(const AlertExplanationInput& input) {
  const std::string component = kestrune::platform::ToLowerAscii(input.component);
  const std::string metric = kestrune::platform::ToLowerAscii(input.metric);
  if (ExplanationMentions(component, "cpu") || ExplanationMentions(metric, "cpu") ||
      ExplanationMentions(metric, "util")) {
    return kExplanationCpuSolution;
  }
  if (ExplanationMentions(component, "memory") || ExplanationMentions(metric, "mem")) {
    return kExplanationMemorySolution;
  }
  if (ExplanationMentions(component, "gpu")) return kExplanationGpuSolution;
  if (ExplanationMentions(component, "disk") || ExplanationMentions(metric, "io")) {
    return kExplanationDiskSolution;
  }
  // Any component that none of the tests above matched and that does not mention "network" gets
  // the monitoring line; for example, "Fan" does.
  if (!ExplanationMentions(component, "network")) return kExplanationMonitorSolution;
  return kExplanationNetworkSolution;
}

}  // namespace

std::string BuildAlertExplanation(const AlertExplanationInput& input, const std::string& message,
                                  const std::vector<std::string>& reasons) {
  // SuggestSolution is called once per language, each time matching the advice table afresh.
  std::string text = DescribeEffect(input) + "\n" + DescribeCause(input) + "\n" +
                     SuggestSolution(input, reasons, ExplanationLanguage::kEnglish) + "\n" +
                     DescribeEffectEl(input) + "\n" + DescribeCauseEl(input) + "\n" +
                     SuggestSolution(input, reasons, ExplanationLanguage::kGreek);
  if (!message.empty()) text += "\n" + message;
  return text;
}

std::string BuildRecommendedAction(const AlertExplanationInput& input,
                                   const std::vector<std::string>& reasons) {
  return "EN: " + SuggestSolution(input, reasons, ExplanationLanguage::kEnglish) + "\n" +
         "EL: " + SuggestSolution(input, reasons, ExplanationLanguage::kGreek);
}

std::string SuggestSolution(const AlertExplanationInput& input,
                            const std::vector<std::string>& reasons,
                            ExplanationLanguage language) {
  const bool greek = language == ExplanationLanguage::kGreek;
  const auto [pattern_en, pattern_el] =
      MatchAdvicePattern(input.cause_process, input.component, input.metric, reasons);
  // Falling back whenever either language is missing keeps the English and Greek lines on the same
  // advice.
  if (!pattern_en.empty() && !pattern_el.empty()) return greek ? pattern_el : pattern_en;
  const ExplanationSolutionTexts generic = ExplanationGenericSolution(input);
  return greek ? generic.el : generic.en;
}

std::string DescribeEffect(const AlertExplanationInput& input) {
  return ComposeEffectLine(input, kExplanationEnglish);
}

std::string DescribeEffectEl(const AlertExplanationInput& input) {
  return ComposeEffectLine(input, kExplanationGreek);
}

std::string DescribeCause(const AlertExplanationInput& input) {
  // The lower-casing makes the match independent of how the process name is capitalised.
  const bool own_executable =
      ContainsAnyKeyword(kestrune::platform::ToLowerAscii(input.cause_process),
                         ExplanationOwnExecutables());
  return ComposeCauseLine(own_executable ? std::string() : input.cause_process, input.source,
                          kExplanationEnglish);
}

std::string DescribeCauseEl(const AlertExplanationInput& input) {
  // The raw cause process is passed without the own-executable filter.
  return ComposeCauseLine(input.cause_process, input.source, kExplanationGreek);
}

}  // namespace Kestrune::CHE
