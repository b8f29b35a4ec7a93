/*
 * Exercises ConfigManager against real files in a temporary folder. The tests cover creating the
 * default file from the template, parsing keys into a ConfigSettings record with range checks, the
 * raw GetString and GetInt lookups, and the canonical rewrite. That rewrite keeps template order
 * and sorts custom keys under a header. Other tests cover refusal of unsafe updates, folders or
 * symlinks at the config and temporary names, unwritable files, and readers racing reloads. Each
 * test builds a manager over a FakeEnvironment and FakeElevationProbe, calls Initialize or Reload
 * before reading, and checks the service_main messages caught by a sink on the process-wide
 * Logger. Values passed to WriteCanonicalConfig reach the getters only after the next Reload.
 */
#include "Core/shared-utils/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace Kestrune {

// Readable failure output for record comparisons.
void PrintTo(const ConfigSettings& s, std::ostream* os) {
  *os << "{logLevel=" << static_cast<int>(s.logLevel) << " logToFiles=" << s.logToFiles
      << " enableLoggingV2=" << s.enableLoggingV2 << " devVerboseConsole=" << s.devVerboseConsole
      << " devSandbox=" << s.devSandbox << " maxLogSizeBytes=" << s.maxLogSizeBytes
      << " maxArchives=" << s.maxArchives << " language=" << s.language
      << " dateFormat=" << s.dateFormat << " tempUnit=" << s.tempUnit
      << " enableAlerts=" << s.enableAlerts
      << " enableCheDecisionPipeline=" << s.enableCheDecisionPipeline
      << " enableCheV3Expansion=" << s.enableCheV3Expansion
      << " startWithWindows=" << s.startWithWindows << " showTrayIcon=" << s.showTrayIcon
      << " minimizeToTray=" << s.minimizeToTray << " showTooltips=" << s.showTooltips
      << " hardwarePollMs=" << s.hardwarePollMs << " processPollMs=" << s.processPollMs
      << " cpuTempThreshold=" << s.cpuTempThreshold << " gpuTempThreshold=" << s.gpuTempThreshold
      << " cheGrowthThreshold=" << s.cheGrowthThreshold
      << " chePruneThreshold=" << s.chePruneThreshold
      << " cheSpecializeThreshold=" << s.cheSpecializeThreshold
      << " cheGrowthCooldownMs=" << s.cheGrowthCooldownMs
      << " cheMinNeuronAgeCycles=" << s.cheMinNeuronAgeCycles
      << " cheGrowthWarmupPredictions=" << s.cheGrowthWarmupPredictions
      << " allowAdvancedCheTuning=" << s.allowAdvancedCheTuning
      << " updateFeedRoot=" << s.updateFeedRoot << " updateChannel=" << s.updateChannel
      << " componentLevels={";
  std::map<int, int> levels;  // sorted for stable output
  for (const auto& [category, level] : s.componentLevels) {
    // The enum keys and values are cast to int so the stream needs no operator for LogCategory or
    // LogLevel, and two equal maps print the same text whatever their hash order.
    levels[static_cast<int>(category)] = static_cast<int>(level);
  }
  for (const auto& [category, level] : levels) *os << category << ":" << level << " ";
  *os << "} retainSmartDataDays=" << s.retainSmartDataDays
      << " retainCheMetricsDays=" << s.retainCheMetricsDays
      << " retainDegradationDays=" << s.retainDegradationDays
      << " retainSoftwareChangesDays=" << s.retainSoftwareChangesDays
      << " retainSessionsDays=" << s.retainSessionsDays
      << " retainChePipelineHours=" << s.retainChePipelineHours
      << " enableSmartctl=" << s.enableSmartctl << " isElevated=" << s.isElevated
      << " opportunisticExportEnable=" << s.opportunisticExportEnable
      << " opportunisticExportMinIntervalS=" << s.opportunisticExportMinIntervalS
      << " opportunisticExportMaxPerDay=" << s.opportunisticExportMaxPerDay
      << " cloudConnectivityCheckIntervalS=" << s.cloudConnectivityCheckIntervalS
      << " cloudConnectivityTimeoutMs=" << s.cloudConnectivityTimeoutMs
      << " cloudConnectivityFreshMinutes=" << s.cloudConnectivityFreshMinutes << "}";
}

}  // namespace Kestrune

namespace {

namespace fs = std::filesystem;
using Kestrune::ConfigManager;
using Kestrune::ConfigSettings;
using kestrune::testing::CaptureLogSink;
using kestrune::testing::FakeElevationProbe;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::FixturePath;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kestrune::testing::TemporaryFilesBeside;

// The rewrite puts this header above the keys the template lacks, and tests append it to the
// golden text to build whole expected files.
constexpr const char* kCustomHeader =
    "# === Custom overrides preserved from previous versions ===";

// The default file, typed by hand from the canonical layout.
std::string GoldenDefault() {
  std::string text = ReadFile(FixturePath("config/kestrune.conf"));
  // An empty read is reported as a missing fixture, so a later diff is not mistaken for a manager
  // fault.
  EXPECT_FALSE(text.empty()) << "missing fixture config/kestrune.conf";
  return text;
}

// `text` with the value of the line "KEY=..." replaced.
std::string WithValue(std::string text, const std::string& key, const std::string& value) {
  // The leading newline anchors the key at a line start, so a longer key that merely ends in KEY
  // is not matched; it also means a key on the very first line cannot be replaced.
  const std::string prefix = "\n" + key + "=";
  const auto start = text.find(prefix);
  EXPECT_NE(start, std::string::npos) << key;
  // A missing key fails the test and returns the text unchanged instead of replacing from npos.
  if (start == std::string::npos) return text;
  const auto value_start = start + prefix.size();
  // The value runs up to the next newline, so "\nHTTP_PORT=8123\n" with value 8130 becomes
  // "\nHTTP_PORT=8130\n"; with no newline after it, find gives npos and the huge count makes
  // replace run to the end of the string.
  text.replace(value_start, text.find('\n', value_start) - value_start, value);
  return text;
}

// The record a load yields when the file sets nothing.
ConfigSettings LoadedDefaults(bool elevated) {
  ConfigSettings s;
  // A load sets isElevated from the probe, which is the only field this helper changes;
  // componentLevels stays empty, so tests that load the template add its two entries themselves.
  s.isElevated = elevated;
  return s;
}

// Each test gets a temporary folder, a fake environment and elevation probe,
// and a capture of what the manager logs through the process-wide logger.
class ConfigManagerTest : public ::testing::Test {
 protected:
  ConfigManagerTest() { Logger::Instance().AttachSink(&log_); }
  // The sink is detached before log_ is destroyed, because the Logger outlives the fixture and
  // would otherwise hold a pointer to a dead member.
  ~ConfigManagerTest() override { Logger::Instance().DetachSink(&log_); }

  fs::path Conf() const { return dir_ / "kestrune.conf"; }
  // This fixed temporary name is where later tests plant a symlink or a folder, to check that a
  // rewrite neither follows nor needs it.
  fs::path Temp() const { return dir_ / "kestrune.conf.tmp"; }

  std::vector<std::string> Messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& entry : log_.Entries()) {
      // Only service_main entries count, so messages other parts of the process log do not upset
      // the exact-match expectations.
      if (entry.category == LogCategory::service_main && entry.level == level) {
        out.push_back(entry.text);
      }
    }
    return out;
  }

  TempDir dir_{"kestrune-config"};
  FakeEnvironment env_;
  // The probe reports a non-elevated process unless a case builds its own.
  FakeElevationProbe probe_{false};
  CaptureLogSink log_;
};

TEST_F(ConfigManagerTest, MissingFileIsCreatedFromTemplateAndLoaded) {
  ConfigManager config(env_, probe_);
  // Before Initialize, the record is the plain default and no raw key exists.
  EXPECT_EQ(config.GetSettings(), ConfigSettings{});
  EXPECT_FALSE(config.GetString("HTTP_PORT"));

  // Two folder levels that do not exist yet show that Initialize creates the intermediate folders
  // before writing the template.
  const fs::path folder = dir_ / "config" / "nested";
  config.Initialize(folder);
  const fs::path path = folder / "kestrune.conf";

  EXPECT_EQ(ReadFile(path), GoldenDefault());
  EXPECT_THAT(TemporaryFilesBeside(path), IsEmpty());
  ConfigSettings expected = LoadedDefaults(false);
  expected.componentLevels = {{LogCategory::che_engine, LogLevel::TRACE},
                              {LogCategory::database, LogLevel::WARN}};
  // Loading the fresh template adds its che_engine TRACE and database WARN component levels on top
  // of the plain defaults.
  EXPECT_EQ(config.GetSettings(), expected);
  // Raw keys are found whatever their case, as the lower-case names here show.
  EXPECT_EQ(config.GetString("ui_sse_interval_ms"), "1000");
  EXPECT_EQ(config.GetInt("http_port"), 8123);
  // Creation is the only INFO message, and loading the freshly written file raises no warning.
  EXPECT_THAT(Messages(LogLevel::INFO),
              ElementsAre("Created default configuration at '" + path.string() + "'."));
  EXPECT_TRUE(Messages(LogLevel::WARN).empty());
}

TEST_F(ConfigManagerTest, ParsesValuesIntoSettings) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(ConfigSettings&)> expect;  // applied to the loaded defaults
    // When set, the value is stored as KESTRUNE_ENGINEERING_MODE in that case's fake environment;
    // nullopt leaves the variable unset.
    std::optional<std::string> engineering_mode = std::nullopt;
    bool elevated = false;
    // These are raw values expected from GetString, after the manager trims key and value and
    // matches the key in any case, as in "  log_level  =  debug  " giving LOG_LEVEL "debug".
    std::unordered_map<std::string, std::string> raw = {};
  };
  const std::string golden = GoldenDefault();
  // A case whose expect function changes nothing checks that the line leaves the record at its
  // defaults. Such lines include a byte-order mark glued to the first key, words with no =, an
  // empty key, a commented line, CPU 150, and 4294967386, which would wrap to 90 if cut to 32
  // bits. Others are a log size with no digits, a poll of -1 read as unsigned, TEMP_UNIT K, and a
  // later empty TEMP_UNIT that replaces an earlier f.
  const std::vector<Case> cases = {
      {"key and value with blanks", "  log_level  =  debug  \n",
       [](ConfigSettings& s) { s.logLevel = LogLevel::DEBUG; }, {}, false,
       {{"LOG_LEVEL", "debug"}}},
      {"last occurrence wins", "LOG_LEVEL=INFO\nLog_Level=ERROR\n",
       [](ConfigSettings& s) { s.logLevel = LogLevel::ERROR; }},
      {"skipped lines", "LOG_LEVEL=warning\njust words\n=orphan\n   # LOG_LEVEL=ERROR\n\n",
       [](ConfigSettings&) {}},
      {"CR LF endings", "LOG_LEVEL=ERROR\r\nDATE_FORMAT=YMD\r\n",
       [](ConfigSettings& s) {
         // The CR before each LF is dropped, or ERROR followed by CR would not parse; the accepted
         // date format is stored lower-cased.
         s.logLevel = LogLevel::ERROR;
         s.dateFormat = "ymd";
       }},
      {"byte-order mark is part of the first key", "\xEF\xBB\xBFLOG_LEVEL=ERROR\n",
       [](ConfigSettings&) {}},
      {"inline # is part of the value", "LANGUAGE=el # greek\nX = a=b\n", [](ConfigSettings&) {},
       {}, false, {{"LANGUAGE", "el # greek"}, {"X", "a=b"}}},
      {"CPU threshold out of range", "CPU_TEMP_THRESHOLD=150\n", [](ConfigSettings&) {}, {},
       false, {{"CPU_TEMP_THRESHOLD", "150"}}},
      {"trailing letters ignored", "CPU_TEMP_THRESHOLD=90abc\nGPU_TEMP_THRESHOLD=+30\n",
       [](ConfigSettings& s) {
         // Numbers take the leading sign and digits and ignore the rest, so 90abc gives 90 and +30
         // gives 30.
         s.cpuTempThreshold = 90;
         s.gpuTempThreshold = 30;
       }},
      {"signed overflow rejected", "CPU_TEMP_THRESHOLD=4294967386\n", [](ConfigSettings&) {}},
      {"log size 0 clamps to 1 MiB", "MAX_LOG_SIZE_MB=0\n",
       [](ConfigSettings& s) { s.maxLogSizeBytes = 1048576; }},
      {"log size 5000 clamps to 1024 MiB", "MAX_LOG_SIZE_MB=5000\n",
       [](ConfigSettings& s) { s.maxLogSizeBytes = 1024ull * 1048576; }},
      {"log size -1 wraps and clamps", "MAX_LOG_SIZE_MB=-1\n",
       [](ConfigSettings& s) { s.maxLogSizeBytes = 1024ull * 1048576; }},
      {"log size without digits", "MAX_LOG_SIZE_MB=x\n", [](ConfigSettings&) {}},
      {"archives in range", "MAX_ARCHIVES=50\n", [](ConfigSettings& s) { s.maxArchives = 50; }},
      {"archives out of range", "MAX_ARCHIVES=51\n", [](ConfigSettings&) {}},
      {"poll -1 reads as 4294967295", "HARDWARE_POLL_MS=-1\n", [](ConfigSettings&) {}},
      {"poll 249 below range", "HARDWARE_POLL_MS=249\n", [](ConfigSettings&) {}},
      {"poll 250 accepted", "HARDWARE_POLL_MS=250\nPROCESS_POLL_MS=600000\n",
       [](ConfigSettings& s) {
         // 250 is the first value past the rejected 249, and 600000 is accepted for the process
         // poll.
         s.hardwarePollMs = 250;
         s.processPollMs = 600000;
       }},
      {"retention bounds",
       "DB_RETAIN_SESSIONS_DAYS=36500\nDB_RETAIN_SMART_DATA_DAYS=36501\n"
       "DB_RETAIN_CHE_PIPELINE_HOURS=-1\nDB_RETAIN_CHE_METRICS_DAYS=7\n",
       [](ConfigSettings& s) {
         // Sessions at 36500 days and metrics at 7 are taken, while smart data at 36501 days and
         // pipeline hours at -1 leave their defaults.
         s.retainSessionsDays = 36500;
         s.retainCheMetricsDays = 7;
       }},
      {"temperature unit from first letter", "TEMP_UNIT=Fahrenheit\n",
       [](ConfigSettings& s) { s.tempUnit = 'f'; }},
      {"temperature unit empty", "TEMP_UNIT=f\nTEMP_UNIT=\n", [](ConfigSettings&) {}},
      {"temperature unit K", "TEMP_UNIT=K\n", [](ConfigSettings&) {}},
      {"language el", "LANGUAGE=el\n", [](ConfigSettings& s) { s.language = "el"; }},
      {"language EL", "LANGUAGE=EL\n", [](ConfigSettings& s) { s.language = "el"; }},
      {"language de", "LANGUAGE=de\n", [](ConfigSettings&) {}},
      {"date format", "DATE_FORMAT=iso\n", [](ConfigSettings&) {}},
      {"booleans", "SHOW_TOOLTIPS=No\nENABLE_ALERTS=OFF\nENABLE_SMARTCTL=\nMINIMIZE_TO_TRAY=2\n"
                   "DEV_VERBOSE_CONSOLE=Yes\nOPPORTUNISTIC_EXPORT_ENABLE=0\n",
       [](ConfigSettings& s) {
         // No, OFF and 0 read as false and Yes as true; an empty ENABLE_SMARTCTL and
         // MINIMIZE_TO_TRAY=2 leave those fields untouched.
         s.showTooltips = false;
         s.enableAlerts = false;
         s.devVerboseConsole = true;
         s.opportunisticExportEnable = false;
       }},
      {"logging v2 off forces file logging off", "LOG_TO_FILES=true\nENABLE_LOGGING_V2=false\n",
       [](ConfigSettings& s) {
         s.enableLoggingV2 = false;
         // Turning logging v2 off also clears file logging, even though LOG_TO_FILES=true asks for
         // it.
         s.logToFiles = false;
       }},
      {"gate closed without engineering mode",
       "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=0.45\n",
       [](ConfigSettings& s) { s.allowAdvancedCheTuning = true; }},
      {"gate closed without the opt-in key", "CHE_GROWTH_THRESHOLD=0.45\n",
       [](ConfigSettings&) {}, "1"},
      {"gate opened by the environment",
       "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=0.45\n",
       [](ConfigSettings& s) {
         // The gate cases show that CHE tuning values apply only with ALLOW_ADVANCED_CHE_TUNING
         // true plus either a recognised engineering mode or DEV_SANDBOX true. Engineering mode
         // may carry blanks and any case, as " Yes " does, while "enabled" is not recognised; the
         // opt-in key alone, or the environment alone, leaves 0.45 unused.
         s.allowAdvancedCheTuning = true;
         s.cheGrowthThreshold = 0.45;
       },
       " Yes "},
      {"environment value not recognised",
       "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=0.45\n",
       [](ConfigSettings& s) { s.allowAdvancedCheTuning = true; }, "enabled"},
      {"gate opened by the sandbox",
       "ALLOW_ADVANCED_CHE_TUNING=true\nDEV_SANDBOX=true\nCHE_GROWTH_THRESHOLD=0.45\n",
       [](ConfigSettings& s) {
         s.allowAdvancedCheTuning = true;
         s.devSandbox = true;
         s.cheGrowthThreshold = 0.45;
       }},
      {"gate open, values checked",
       "ALLOW_ADVANCED_CHE_TUNING=on\nCHE_GROWTH_THRESHOLD=0.6\nCHE_PRUNE_THRESHOLD=nan\n"
       "CHE_SPECIALIZE_THRESHOLD=0x1.8p-1\nCHE_GROWTH_COOLDOWN_MS=600000\n"
       "CHE_MIN_NEURON_AGE_CYCLES=99\nCHE_GROWTH_WARMUP_PREDICTIONS=200\n",
       [](ConfigSettings& s) {
         // With the gate open, each value is still checked: 0.6 growth, nan prune and 99 age leave
         // the record unchanged. The hex float 0x1.8p-1 parses as 0.75, and the cooldown and
         // warm-up values are taken.
         s.allowAdvancedCheTuning = true;
         s.cheSpecializeThreshold = 0.75;
         s.cheGrowthCooldownMs = 600000;
         s.cheGrowthWarmupPredictions = 200;
       },
       "true"},
      {"component levels",
       "LOG_LEVEL_CHE=trace\nLOG_LEVEL_NETWORK=Warning\nLOG_LEVEL_SENSORS=bogus\n"
       "LOG_LEVEL_HTTP_SERVER=inherit\nLOG_LEVEL_GRPC_SERVER=\n",
       [](ConfigSettings& s) {
         // Level names are matched in any case, so trace gives TRACE and Warning gives WARN; the
         // sensors, HTTP server and gRPC server lines add no entry of their own.
         s.componentLevels = {{LogCategory::che_engine, LogLevel::TRACE},
                              {LogCategory::network, LogLevel::WARN},
                              {LogCategory::database, LogLevel::WARN}};
       }},
      {"GLOBAL removes the database entry", golden + "LOG_LEVEL_DATABASE=GLOBAL\n",
       [](ConfigSettings& s) {
         // GLOBAL after the template's database line removes that entry, leaving only the
         // template's che_engine TRACE.
         s.componentLevels = {{LogCategory::che_engine, LogLevel::TRACE}};
       }},
      {"elevation follows the probe", "", [](ConfigSettings& s) { s.isElevated = true; }, {},
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, environment and probe, so no file or variable carries over
    // into the next case; the fixture's sink still gathers warnings from all of them.
    TempDir dir("kestrune-config-case");
    WriteFile(dir / "kestrune.conf", c.file);
    FakeEnvironment env;
    if (c.engineering_mode) env.Set("KESTRUNE_ENGINEERING_MODE", *c.engineering_mode);
    FakeElevationProbe probe(c.elevated);
    ConfigManager config(env, probe);
    config.Initialize(dir.path());

    ConfigSettings expected = LoadedDefaults(false);
    c.expect(expected);
    EXPECT_EQ(config.GetSettings(), expected);
    for (const auto& [key, value] : c.raw) EXPECT_EQ(config.GetString(key), value) << key;
  }
  // Every value rejected above is dropped without a WARN message, and this single check covers all
  // the cases.
  EXPECT_TRUE(Messages(LogLevel::WARN).empty());
}

TEST_F(ConfigManagerTest, GetIntReadsLikeStrtol) {
  // GetInt reads like strtol into a 32-bit int: leading blanks and a sign are taken and trailing
  // letters ignored. 2147483648 is out of range, and a lone sign, no digits or a missing key gives
  // nullopt.
  WriteFile(Conf(), "A= -42xyz\nB=2147483647\nC=2147483648\nD=abc\nE=-\nF=+7\n");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  EXPECT_EQ(config.GetInt("a"), -42);
  EXPECT_EQ(config.GetInt("B"), 2147483647);
  EXPECT_EQ(config.GetInt("C"), std::nullopt);
  EXPECT_EQ(config.GetInt("D"), std::nullopt);
  EXPECT_EQ(config.GetInt("E"), std::nullopt);
  EXPECT_EQ(config.GetInt("F"), 7);
  EXPECT_EQ(config.GetInt("MISSING"), std::nullopt);
}

TEST_F(ConfigManagerTest, RewriteKeepsTemplateOrderAndSortsCustomKeys) {
  // Template keys take this file's values in template order, upper-cased and trimmed. Lines that
  // are not key=value, including the file's own comment, are dropped. Unknown keys go under the
  // header, sorted by upper-cased name: AB, ABC, A_KEY, B_KEY, since '_' sorts after the letters.
  WriteFile(Conf(),
            "# a comment of my own\nplain words\n=orphan\n  log_level = debug \nb_key=2\n"
            "ABC=3\na_key=1\nAB=4\nhttp_port=8124\nCPU_TEMP_THRESHOLD=150\n");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  ASSERT_TRUE(config.WriteCanonicalConfig({}));

  std::string expected = GoldenDefault();
  expected = WithValue(expected, "LOG_LEVEL", "debug");
  expected = WithValue(expected, "HTTP_PORT", "8124");
  // The rejected 150 is still written back as text, though the record never took it.
  expected = WithValue(expected, "CPU_TEMP_THRESHOLD", "150");
  expected += std::string("\n") + kCustomHeader + "\nAB=4\nABC=3\nA_KEY=1\nB_KEY=2\n";
  EXPECT_EQ(ReadFile(Conf()), expected);
  EXPECT_THAT(TemporaryFilesBeside(Conf()), IsEmpty());

  // The out-of-range value keeps failing at every load and survives again.
  ASSERT_TRUE(config.Reload());
  // 80 is the default the record keeps because 150 fails again on reload, while the raw DEBUG
  // level is applied.
  EXPECT_EQ(config.GetSettings().cpuTempThreshold, 80);
  EXPECT_EQ(config.GetSettings().logLevel, LogLevel::DEBUG);
  // A second rewrite from the reloaded state yields the same bytes, so the canonical form is
  // stable.
  ASSERT_TRUE(config.WriteCanonicalConfig({}));
  EXPECT_EQ(ReadFile(Conf()), expected);
}

TEST_F(ConfigManagerTest, SingleCustomKeyFollowsTwoEmptyLines) {
  WriteFile(Conf(), "ZZ=1\n");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  ASSERT_TRUE(config.WriteCanonicalConfig({}));
  // A lone custom key still gets the header, placed straight after the template text and one extra
  // newline.
  EXPECT_EQ(ReadFile(Conf()), GoldenDefault() + "\n" + kCustomHeader + "\nZZ=1\n");
}

TEST_F(ConfigManagerTest, UpdatesTakeEffectAtTheNextReload) {
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  // A mode that differs from the one the file was created with shows that the rewrite keeps the
  // existing permissions.
  ASSERT_EQ(::chmod(Conf().c_str(), 0640), 0);

  // Update keys are matched in any case and written upper-cased; a value's blanks are written as
  // given and trimmed only when the file is read back.
  ASSERT_TRUE(config.WriteCanonicalConfig(
      {{"http_port", "8130"}, {"log_level", "ERROR"}, {"new_key", " spaced "}}));
  std::string expected = WithValue(GoldenDefault(), "HTTP_PORT", "8130");
  expected = WithValue(expected, "LOG_LEVEL", "ERROR");
  expected += std::string("\n") + kCustomHeader + "\nNEW_KEY= spaced \n";
  EXPECT_EQ(ReadFile(Conf()), expected);
  EXPECT_EQ(fs::status(Conf()).permissions(), static_cast<fs::perms>(0640));

  // The rewrite changes only the file: the record and the raw keys keep the values loaded before
  // it until Reload.
  EXPECT_EQ(config.GetString("HTTP_PORT"), "8123");
  EXPECT_EQ(config.GetSettings().logLevel, LogLevel::WARN);
  EXPECT_FALSE(config.GetString("NEW_KEY"));

  ASSERT_TRUE(config.Reload());
  EXPECT_EQ(config.GetString("HTTP_PORT"), "8130");
  EXPECT_EQ(config.GetSettings().logLevel, LogLevel::ERROR);
  EXPECT_EQ(config.GetString("new_key"), "spaced");
}

// A client's change and the start-up's port write can come one after the
// other before either reloads: the second rewrite keeps the first's value.
TEST_F(ConfigManagerTest, SecondRewriteBeforeAReloadKeepsTheFirstUpdate) {
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  ASSERT_TRUE(config.WriteCanonicalConfig({{"DB_RETAIN_SESSIONS_DAYS", "21"}}));
  // This call must start from the file the first call wrote; building from the loaded values,
  // which still hold the template's retention, would write that back over 21.
  ASSERT_TRUE(config.WriteCanonicalConfig({{"HTTP_PORT", "8125"}}));

  ASSERT_TRUE(config.Reload());
  EXPECT_EQ(config.GetString("DB_RETAIN_SESSIONS_DAYS"), "21");
  EXPECT_EQ(config.GetString("HTTP_PORT"), "8125");
}

// Every start rewrites the file, filling in the keys it lacks. The levels
// the loggers are given on that start are the ones the written file states,
// as the next start reads them, and not LOG_LEVEL for a key that was missing.
TEST_F(ConfigManagerTest, LevelsInForceOnTheRewritingStartAreTheWrittenOnes) {
  using Levels = std::unordered_map<LogCategory, LogLevel>;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file yet
    LogLevel global;
    Levels components;
  };
  // These are the template's own component levels, which the rewrite fills in for a file that
  // lacks the keys.
  const Levels template_levels = {{LogCategory::che_engine, LogLevel::TRACE},
                                  {LogCategory::database, LogLevel::WARN}};
  const Case cases[] = {
      {"file missing", std::nullopt, LogLevel::WARN, template_levels},
      {"only LOG_LEVEL=INFO", "LOG_LEVEL=INFO\n", LogLevel::INFO, template_levels},
      {"keys present win", "LOG_LEVEL=INFO\nLOG_LEVEL_CHE=ERROR\nLOG_LEVEL_DATABASE=GLOBAL\n",
       LogLevel::INFO, {{LogCategory::che_engine, LogLevel::ERROR}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kestrune-config-levels");
    if (c.file) WriteFile(dir / "kestrune.conf", *c.file);
    // The first manager plays the start that rewrites the file, and the second plays a later start
    // that only reads it; both records must match the expected one.
    ConfigManager starting(env_, probe_);
    starting.Initialize(dir.path());
    ASSERT_TRUE(starting.WriteCanonicalConfig({}));
    // The record is taken after the rewrite with no Reload, yet its levels must already be those
    // of the written file. For "only LOG_LEVEL=INFO" those are INFO plus template TRACE and WARN,
    // not INFO for every component.
    const ConfigSettings in_force = starting.GetSettings();

    ConfigManager next_start(env_, probe_);
    next_start.Initialize(dir.path());
    const ConfigSettings written = next_start.GetSettings();

    ConfigSettings expected = LoadedDefaults(false);
    expected.logLevel = c.global;
    expected.componentLevels = c.components;
    EXPECT_EQ(in_force, expected);
    EXPECT_EQ(written, expected);
  }
}

TEST_F(ConfigManagerTest, ReloadBeforeInitializeUsesTheExecutableFolder) {
  const fs::path bin = dir_ / "bin";
  // The third argument supplies the executable path. A Reload before Initialize uses that path's
  // folder, here creating bin and the template inside it.
  ConfigManager config(env_, probe_, [&] { return std::optional(bin / "KestruneService"); });
  EXPECT_TRUE(config.Reload());
  EXPECT_EQ(ReadFile(bin / "kestrune.conf"), GoldenDefault());
  EXPECT_EQ(config.GetString("LOG_LEVEL"), "WARN");
}

TEST_F(ConfigManagerTest, WithoutExecutablePathTheCurrentFolderIsUsed) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  // An empty executable path and an empty Initialize folder fall back to the current folder, so
  // the test switches into dir_ first.
  ConfigManager config(env_, probe_, [] { return std::optional<fs::path>(); });
  config.Initialize({});
  // The current folder is restored before any expectation, so later tests do not run inside dir_.
  fs::current_path(previous);
  EXPECT_EQ(ReadFile(Conf()), GoldenDefault());
}

TEST_F(ConfigManagerTest, SecondInitializeChangesNothing) {
  WriteFile(dir_ / "a" / "kestrune.conf", "LOG_LEVEL=ERROR\n");
  WriteFile(dir_ / "b" / "kestrune.conf", "LOG_LEVEL=DEBUG\n");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_ / "a");
  // Calls after the first are ignored: b's DEBUG is never read, c is never created, and Reload
  // keeps using folder a.
  config.Initialize(dir_ / "b");
  config.Initialize(dir_ / "c");
  EXPECT_EQ(config.GetSettings().logLevel, LogLevel::ERROR);
  EXPECT_FALSE(fs::exists(dir_ / "c"));

  WriteFile(dir_ / "a" / "kestrune.conf", "LOG_LEVEL=INFO\n");
  ASSERT_TRUE(config.Reload());
  EXPECT_EQ(config.GetSettings().logLevel, LogLevel::INFO);
}

TEST_F(ConfigManagerTest, ConfigFileThatIsAFolder) {
  WriteFile(Conf(), "LOG_LEVEL=ERROR\nCUSTOM=1\n");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  const ConfigSettings before = config.GetSettings();
  ASSERT_EQ(before.logLevel, LogLevel::ERROR);

  fs::remove(Conf());
  WriteFile(Conf() / "inside", "x");
  // A folder at the config path makes Reload fail; the raw keys are cleared but the record keeps
  // its previous values.
  EXPECT_FALSE(config.Reload());
  EXPECT_FALSE(config.GetString("CUSTOM"));
  EXPECT_FALSE(config.GetString("LOG_LEVEL"));
  EXPECT_EQ(config.GetSettings(), before);

  // The rewrite cannot replace a folder and leaves no temporary file.
  EXPECT_FALSE(config.WriteCanonicalConfig({}));
  EXPECT_TRUE(fs::is_directory(Conf()));
  EXPECT_THAT(TemporaryFilesBeside(Conf()), IsEmpty());
  // The write failure carries the system's text for the error after the manager's own prefixes.
  EXPECT_THAT(Messages(LogLevel::WARN),
              ElementsAre("Unable to open configuration file '" + Conf().string() + "'.",
                          "Failed to write configuration: Failed to write config file: "
                          "Is a directory"));
}

TEST_F(ConfigManagerTest, InitializeOnAFolderNamedLikeTheFileStillInitialises) {
  fs::create_directories(Conf());
  ConfigManager config(env_, probe_);
  // Initialize still counts as done when its load fails, so the later Reload is a plain load: one
  // open failure, with no second creation attempt.
  config.Initialize(dir_.path());
  EXPECT_EQ(config.GetSettings(), ConfigSettings{});
  EXPECT_FALSE(config.Reload());  // initialised: a plain load, which fails
  const std::string path = Conf().string();
  EXPECT_THAT(Messages(LogLevel::WARN),
              ElementsAre("Unable to open configuration file '" + path + "'.",
                          "Failed to load configuration from '" + path + "'.",
                          "Unable to open configuration file '" + path + "'."));
}

TEST_F(ConfigManagerTest, SymlinkLoopThrowsAndLeavesTheManagerUninitialised) {
  const fs::path loop = dir_ / "loop";
  // The link is named loop and points at itself, so filesystem calls that pass through it throw.
  fs::create_directory_symlink("loop", loop);
  ConfigManager config(env_, probe_);
  // The exception leaves Initialize and the manager uninitialised, which is why the next
  // Initialize on a good folder is still honoured.
  EXPECT_THROW(config.Initialize(loop), fs::filesystem_error);
  EXPECT_FALSE(config.GetString("HTTP_PORT"));

  config.Initialize(dir_ / "good");
  EXPECT_EQ(ReadFile(dir_ / "good" / "kestrune.conf"), GoldenDefault());
  EXPECT_EQ(config.GetString("HTTP_PORT"), "8123");
}

TEST_F(ConfigManagerTest, UnsafeUpdatesAreRefusedAsAWhole) {
  struct Case {
    const char* name;
    std::unordered_map<std::string, std::string> updates;
    std::string reason;
  };
  // One bad entry rejects the whole map, including the valid HTTP_PORT in the first case, and the
  // file bytes stay as they were. In the reasons a line break prints as \n and a tab as \x09, and
  // a key of only blanks counts as empty.
  const std::vector<Case> cases = {
      {"LF in a value", {{"LOG_LEVEL", "INFO\nDEV_SANDBOX=true"}, {"HTTP_PORT", "9000"}},
       "value of key 'LOG_LEVEL' contains a line break or NUL character"},
      {"CR in a value", {{"LANGUAGE", "en\rALLOW_ADVANCED_CHE_TUNING=true"}},
       "value of key 'LANGUAGE' contains a line break or NUL character"},
      {"NUL in a value", {{"LANGUAGE", std::string("en\0x", 4)}},
       "value of key 'LANGUAGE' contains a line break or NUL character"},
      {"LF in a key", {{"DEV_SANDBOX=true\nX", "1"}},
       "key 'DEV_SANDBOX=true\\nX' contains a line break or NUL character"},
      {"= in a key", {{"A=B", "1"}}, "key 'A=B' contains '='"},
      {"empty key", {{"", "1"}}, "key '' is empty"},
      {"blank key", {{" \t", "1"}}, "key ' \\x09' is empty"},
      {"comment key", {{"  #LOG_LEVEL", "1"}}, "key '  #LOG_LEVEL' starts with '#'"},
  };

  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  const std::string original = ReadFile(Conf());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is cleared so each case's expectation sees only its own message.
    log_.Clear();
    EXPECT_FALSE(config.WriteCanonicalConfig(c.updates));
    EXPECT_EQ(ReadFile(Conf()), original);
    EXPECT_THAT(TemporaryFilesBeside(Conf()), IsEmpty());
    EXPECT_THAT(Messages(LogLevel::WARN),
                ElementsAre("Failed to write configuration: " + c.reason));
  }
}

TEST_F(ConfigManagerTest, ASymlinkAtTheOldTemporaryNameIsNeitherFollowedNorChanged) {
  WriteFile(Conf(), "LOG_LEVEL=ERROR\n");
  WriteFile(dir_ / "precious", "do not touch");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  // The symlink is made after Initialize, so only the rewrite meets it; the rewrite must neither
  // write through it into precious nor remove or retarget it.
  fs::create_symlink(dir_ / "precious", Temp());

  ASSERT_TRUE(config.WriteCanonicalConfig({{"HTTP_PORT", "9000"}}));
  EXPECT_NE(ReadFile(Conf()).find("HTTP_PORT=9000\n"), std::string::npos);
  ASSERT_TRUE(fs::is_symlink(Temp()));
  EXPECT_EQ(fs::read_symlink(Temp()), dir_ / "precious");
  EXPECT_EQ(ReadFile(dir_ / "precious"), "do not touch");
  EXPECT_THAT(TemporaryFilesBeside(Conf()), IsEmpty());
  EXPECT_TRUE(Messages(LogLevel::WARN).empty());
}

TEST_F(ConfigManagerTest, AFolderAtTheOldTemporaryNameDoesNotBlockTheWrite) {
  WriteFile(Conf(), "LOG_LEVEL=ERROR\n");
  ConfigManager config(env_, probe_);
  config.Initialize(dir_.path());
  // A non-empty folder at the temporary name must neither stop the rewrite nor be changed by it.
  WriteFile(Temp() / "someone-elses", "data");

  EXPECT_TRUE(config.WriteCanonicalConfig({}));
  EXPECT_EQ(ReadFile(Conf()), WithValue(GoldenDefault(), "LOG_LEVEL", "ERROR"));
  EXPECT_EQ(ReadFile(Temp() / "someone-elses"), "data");
  EXPECT_TRUE(Messages(LogLevel::WARN).empty());
}

TEST_F(ConfigManagerTest, DefaultFileThatCannotBeWrittenIsReported) {
  // A file-size limit of 0 makes every write fail (EFBIG once SIGXFSZ is
  // ignored); the child reports through its exit code.
  const auto child = kestrune::testing::RunWithFileSizeLimit(0, [&] {
    // The lambda runs in a child process with the size limit, so this process is not limited, and
    // its return value becomes the child's exit code.
    ConfigManager config(env_, probe_);
    config.Initialize(dir_.path());
    const std::string path = Conf().string();
    const std::vector<std::string> expected = {
        "Failed to create default configuration at '" + path +
            "': Failed to write config file: File too large",
        "Unable to open configuration file '" + path + "'.",
        "Failed to load configuration from '" + path + "'."};
    // All checks fold into one exit code, because an expectation failing in the child would not be
    // recorded in this process's results.
    const bool as_expected = !fs::exists(Conf()) && config.GetSettings() == ConfigSettings{} &&
                             Messages(LogLevel::WARN) == expected &&
                             Messages(LogLevel::INFO).empty() &&
                             TemporaryFilesBeside(Conf()).empty();
    return as_expected ? 0 : 1;
  });
  // A signal means the child died before reporting, for example by SIGXFSZ if it was not ignored.
  ASSERT_EQ(child.signal, 0) << "child ended by signal " << child.signal;
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_FALSE(fs::exists(Conf()));
}

TEST_F(ConfigManagerTest, ReadersSeeWholeRecordsWhileReloading) {
  // The two files differ in every key they set, so a record mixing fields from both matches
  // neither whole record.
  const std::string file_a = "LOG_LEVEL=ERROR\nHARDWARE_POLL_MS=500\nLANGUAGE=el\n"
                             "CPU_TEMP_THRESHOLD=70\nLOG_LEVEL_CHE=DEBUG\nDATE_FORMAT=ymd\n";
  const std::string file_b = "LOG_LEVEL=TRACE\nHARDWARE_POLL_MS=3000\nLANGUAGE=en\n"
                             "CPU_TEMP_THRESHOLD=95\nLOG_LEVEL_NETWORK=OFF\nTEMP_UNIT=f\n";
  ConfigManager config(env_, probe_);
  WriteFile(Conf(), file_b);
  config.Initialize(dir_.path());
  const ConfigSettings record_b = config.GetSettings();
  WriteFile(Conf(), file_a);
  ASSERT_TRUE(config.Reload());
  const ConfigSettings record_a = config.GetSettings();
  // If the two records were equal, the torn-read check below could never fail.
  ASSERT_NE(record_a, record_b);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const ConfigSettings s = config.GetSettings();
        // A record equal to neither whole load means a reader saw a reload half-applied.
        if (s != record_a && s != record_b) ++torn;
        ++reads;
      }
    });
  }
  // Alternating the files makes every Reload change the record, and 300 rounds give the three
  // readers many chances to overlap one.
  for (int i = 0; i < 300; ++i) {
    WriteFile(Conf(), i % 2 == 0 ? file_b : file_a);
    EXPECT_TRUE(config.Reload());
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  // This guards against readers that never ran, which would pass the torn check trivially.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
