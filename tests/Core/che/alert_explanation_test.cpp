// Alert explanations and the built-in recommended action against golden
// texts, and the keyword search of the advice table.
#include "Core/che/alert_explanation_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/che/advice_patterns.h"
#include "Core/platform/base/text_fields.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

AlertExplanationInput ExplainedLoad(std::string component, std::string metric, std::string units,
                                    double value, double reference, std::string cause_process = {},
                                    std::string source = {}) {
  AlertExplanationInput input;
  input.component = std::move(component);
  input.metric = std::move(metric);
  input.units = std::move(units);
  input.value = value;
  input.reference = reference;
  input.cause_process = std::move(cause_process);
  input.source = std::move(source);
  return input;
}

// Each golden file holds a whole explanation, byte for byte, with no final
// newline. Every solution text of the advice table and of the generic lines
// appears in at least one of them.
TEST(AlertExplanationTest, ExplanationsAndRecommendedActionsMatchTheGoldenTexts) {
  struct Case {
    const char* golden;
    AlertExplanationInput input;
    std::string message;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"cpu_usage_above_threshold",
       ExplainedLoad("CPU", "usage", "%", 97.456, 90, "", "CHE_BottleneckAnalyzer"), "", {}},
      {"message_after_the_greek_lines",
       ExplainedLoad("CPU", "usage", "%", 97.456, 90, "", "CHE_BottleneckAnalyzer"),
       "CPU held above 90 % for 60 s", {}},
      {"gpu_temperature_without_reference", ExplainedLoad("GPU0", "temperature", "C", 71.5, 0),
       "", {}},
      {"battery_level_below_zero_reference",
       ExplainedLoad("Battery", "level", "%", 12, -1, "", "che_engine"), "", {}},
      {"network_upload_without_units", ExplainedLoad("Network", "upload_mbps", "", 180.254, 100),
       "", {}},
      // The CPU test comes before the disk one, which "io" would satisfy.
      {"cpu_io_wait_without_cause", ExplainedLoad("CPU", "io_wait", "%", 35, 20), "", {}},
      {"own_service_with_source",
       ExplainedLoad("CPU", "cpu_usage", "%", 99, 85, "KestruneService.exe",
                     "CHE_BottleneckAnalyzer"),
       "", {}},
      {"own_service_without_source",
       ExplainedLoad("Memory", "usage", "%", 91, 85, "KESTRUNEservice.EXE"), "", {}},
      {"browser_memory_without_reasons",
       ExplainedLoad("Memory", "usage", "%", 88.5, 80, "chrome.exe", "che_engine"), "", {}},
      // The video row wants a video metric and the browser row a memory or
      // tabs reason: neither fits.
      {"browser_memory_video_engine_reason",
       ExplainedLoad("Memory", "usage", "%", 88.5, 80, "chrome.exe"), "", {"Video_Engine busy"}},
      {"browser_memory_tabs_reason", ExplainedLoad("Memory", "usage", "%", 88.5, 80, "chrome.exe"),
       "", {"cpu_high", "Too many TABS open"}},
      {"browser_disk_tabs_reason", ExplainedLoad("Disk", "usage", "%", 88.5, 80, "chrome.exe"), "",
       {"tabs"}},
      {"game_gpu_utilization", ExplainedLoad("GPU", "utilization", "%", 98, 90, "steam.exe"), "",
       {}},
      {"launcher_network_download",
       ExplainedLoad("Network", "download_mbps", "Mbps", 450.5, 300, "steam.exe"), "", {}},
      {"video_playback_gpu_decoder", ExplainedLoad("GPU", "video_engine", "%", 77, 70, "vlc.exe"),
       "", {"decoder"}},
      {"backup_disk_write_sync",
       ExplainedLoad("Disk", "write_speed", "MB/s", 240, 150, "OneDrive.exe"), "", {"sync"}},
      {"installer_cpu_usage",
       ExplainedLoad("CPU", "usage", "%", 93.2, 90, "msiexec.exe", "CHE_BottleneckAnalyzer"), "",
       {}},
      {"video_call_network_upload",
       ExplainedLoad("Network", "upload_mbps", "Mbps", 12.345, 10, "Teams.exe"), "",
       {"network_upload"}},
      {"office_memory", ExplainedLoad("Memory", "usage", "%", 86, 80, "Excel.EXE"), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string golden = kestrune::testing::ReadFile(
        kestrune::testing::FixturePath(std::string("che/explanations/") + c.golden + ".txt"));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(BuildAlertExplanation(c.input, c.message, c.reasons), golden);

    const std::vector<std::string_view> lines = kestrune::platform::SplitLines(golden);
    ASSERT_EQ(lines.size(), c.message.empty() ? 6u : 7u);
    EXPECT_EQ(BuildRecommendedAction(c.input, c.reasons),
              "EN: " + std::string(lines[2]) + "\n" + "EL: " + std::string(lines[5]));
  }
}

TEST(AdvicePatternsTest, KeywordsAreSubstringsOfTheLowerCasedClues) {
  struct Case {
    const char* text;
    std::vector<std::string> keywords;
    bool found;
  };
  const Case cases[] = {
      {"battle.net.exe", {"steam", "battle.net"}, true},
      {"Steam.exe", {"steam"}, false},  // the caller lower-cases
      {"io", {"iowait"}, false},        // longer than the text
      {"", {""}, true},
      {"anything", {""}, true},
      {"anything", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ContainsAnyKeyword(c.text, c.keywords), c.found);
  }

  // Every row names processes, so without a cause no row fits, whatever
  // the reasons and the measure say.
  EXPECT_EQ(MatchAdvicePattern("", "GPU", "utilization", {"gpu_high"}),
            (std::pair<std::string, std::string>()));
  EXPECT_EQ(MatchAdvicePattern("STEAM.EXE", "GPU", "Utilization", {"THERMAL"}).first,
            AdvicePatterns()[1].solution_en);
}

}  // namespace
}  // namespace Kestrune::CHE
