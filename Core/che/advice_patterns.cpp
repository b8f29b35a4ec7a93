/*
 * Holds the built-in table of eight everyday load situations and picks advice for an alert from
 * it. MatchAdvicePattern lower-cases the cause process, the joined "component:metric" text and
 * every reason once. It then walks AdvicePatterns() in table order and asks ContainsAnyKeyword
 * about each of the three clues of a row. The first row that passes all three ends the walk and
 * gives its English and Greek texts. Nothing is cached between calls except the table itself.
 */
#include "Core/che/advice_patterns.h"

#include <algorithm>

#include "Core/platform/base/ascii_case.h"

namespace Kestrune::CHE {

const std::vector<AdvicePattern>& AdvicePatterns() {
  // A function-local static, so C++ builds it once, on the first call, even when threads race.
  // Rows that share process keywords rely on their order. Video playback lists chrome, edge and
  // firefox ahead of the browser row, and gaming lists steam and epic ahead of the launcher row.
  static const std::vector<AdvicePattern> patterns = {
      // Video playback.
      {{"vlc", "mpv", "potplayer", "chrome", "edge", "firefox", "netflix"},
       {"video", "decoder", "stream", "video_engine"},
       {"video", "video_engine"},
       "Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background downloads; update GPU drivers.",
       "Πιθανή λύση: Ενεργοποιήστε επιτάχυνση υλικού· μειώστε ανάλυση/bitrate· παύστε λήψεις στο παρασκήνιο· ενημερώστε drivers GPU."},
      // Gaming.
      {{"steam", "epic", "battle.net", "valorant", "fortnite", "csgo", "dota", "game"},
       {"gpu_high", "cpu_high", "thermal"},
       {"gpu", "util", "temperature"},
       "Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.",
       "Πιθανή λύση: Ενεργοποιήστε VSync/όριο FPS· χαμηλώστε γραφικά· αυξήστε καμπύλη ανεμιστήρα· βελτιώστε ροή αέρα κουτιού."},
      // Backup, sync and scanning.
      {{"backup", "veeam", "acronis", "onedrive", "dropbox", "googledrive", "msmpeng", "defender"},
       {"disk_write", "scan", "sync"},
       {"disk", "io", "write"},
       "Possible solution: Schedule backups/scans off-hours; throttle I/O; exclude large media folders if appropriate.",
       "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· εξαιρέστε μεγάλους φακέλους πολυμέσων όπου ενδείκνυται."},
      // Office documents.
      {{"excel", "winword", "powerpnt"},
       {"memory_spike", "disk_read"},
       {"memory", "read"},
       "Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.",
       "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· εξετάστε αναβάθμιση RAM αν είναι συχνό."},
      // Installers and updates.
      {{"msiexec", "setup", "setuphost", "windowsupdate", "wuau"},
       {"install", "update"},
       {"disk", "cpu"},
       "Possible solution: Allow installer/update to finish; avoid heavy tasks concurrently; schedule updates off-hours.",
       "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες παράλληλα· προγραμματίστε ενημερώσεις εκτός ωραρίου."},
      // Browsers.
      {{"chrome", "edge", "firefox"},
       {"memory", "tabs"},
       {"memory"},
       "Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to release memory.",
       "Πιθανή λύση: Κλείστε/παγώστε ανενεργές καρτέλες· απενεργοποιήστε βαριές επεκτάσεις· επανεκκινήστε τον browser για αποδέσμευση μνήμης."},
      // Video calls.
      {{"teams", "zoom", "webex", "meet", "skype"},
       {"camera", "microphone", "video", "video_engine", "network_upload"},
       {"network", "upload", "video"},
       "Possible solution: Lower call resolution/framerate; enable hardware acceleration; close background apps; use wired network where possible.",
       "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· κλείστε εφαρμογές στο παρασκήνιο· προτιμήστε ενσύρματο δίκτυο."},
      // Game launchers.
      {{"steam", "epic", "battle.net", "origin", "uplay", "gog", "rockstar"},
       {"prefetch", "preload", "download", "cache", "disk_write"},
       {"network", "disk", "io"},
       "Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; avoid concurrent heavy tasks.",
       "Πιθανή λύση: Παύση pre-loading· περιορίστε το εύρος ζώνης του launcher· προγραμματίστε λήψεις εκτός ωραρίου· αποφύγετε παράλληλες βαριές εργασίες."},
  };
  return patterns;
}

std::pair<std::string, std::string> MatchAdvicePattern(const std::string& cause_process,
                                                       const std::string& component,
                                                       const std::string& metric,
                                                       const std::vector<std::string>& reasons) {
  // Every keyword in the table is lower-case, so lowering the inputs here makes the match ignore
  // ASCII case. It is done once, outside the row loop.
  const std::string cause = kestrune::platform::ToLowerAscii(cause_process);
  // Joining with ":" lets one keyword list match either part. For example, component "GPU" and
  // metric "Util" become "gpu:util", which the gaming row's "gpu" and "util" both hit.
  const std::string measure = kestrune::platform::ToLowerAscii(component + ":" + metric);
  std::vector<std::string> lowered_reasons;
  lowered_reasons.reserve(reasons.size());
  for (const std::string& reason : reasons) {
    lowered_reasons.push_back(kestrune::platform::ToLowerAscii(reason));
  }

  for (const AdvicePattern& pattern : AdvicePatterns()) {
    // An empty keyword list passes its clue, but every built-in row fills all three lists.
    const bool process_fits =
        pattern.process_keywords.empty() || ContainsAnyKeyword(cause, pattern.process_keywords);
    // Reasons only narrow a row down: an alert without any still fits.
    const bool symptom_fits =
        pattern.symptom_keywords.empty() || lowered_reasons.empty() ||
        std::any_of(lowered_reasons.begin(), lowered_reasons.end(),
                    [&pattern](const std::string& reason) {
                      return ContainsAnyKeyword(reason, pattern.symptom_keywords);
                    });
    const bool metric_fits =
        pattern.metric_keywords.empty() || ContainsAnyKeyword(measure, pattern.metric_keywords);
    // Worked case: cause "chrome.exe", measure "memory:usage", reasons {"memory spike"}. The video
    // row fails on symptoms, and the gaming, backup, office and installer rows fail on the
    // process. The browser row passes all three clues and is returned.
    if (process_fits && symptom_fits && metric_fits) {
      return {pattern.solution_en, pattern.solution_el};
    }
  }
  // A default-constructed pair, so both texts are empty strings.
  return {};
}

// A plain substring test with no word boundaries, so "edge" fits "msedge.exe" and "game" fits any
// name containing it.
bool ContainsAnyKeyword(std::string_view text, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [text](const std::string& keyword) {
    return text.find(keyword) != std::string_view::npos;
  });
}

}  // namespace Kestrune::CHE
