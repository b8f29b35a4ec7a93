// The running service killed outright, over and over, at random moments
// from the opening of its port to a few seconds later (so some kills land
// in the start-up writes), while a client keeps changing a setting. After
// every kill the database, the configuration file and the companion must be
// as a power cut would leave them on sound storage: nothing cut, nothing
// lost that was answered, nothing left running.
//
// CI runs one round; the many-round case (label "slow") runs 5 rounds by
// default, KESTRUNE_KILL_ROUNDS sets its number of rounds. KESTRUNE_KILL_SEED
// sets the seed of the kill moments in both; the seed is printed, so a
// failing run can be replayed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A setting nothing reads at start-up in a way that matters here.
constexpr const char* kChangedKey = "DB_RETAIN_SESSIONS_DAYS";
// The latest kill, counted from the moment the port answers.
constexpr int kMaxKillDelayMs = 3000;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Posts the setting with value `round` until told to stop, and remembers
// whether any post was answered with 200.
class SettingWriter {
 public:
  SettingWriter(int port, int round)
      : thread_([this, port, round] {
          const std::string body = std::string("{\"") + kChangedKey + "\":\"" + std::to_string(round) + "\"}";
          while (!stop_) {
            const auto answer = HttpRequest(port, "POST", "/api/config", body,
                                            {{"Content-Type", "application/json"}}, seconds(5));
            if (!answer || answer->status == 0) break;  // the service is gone
            if (answer->status == 200) answered_ = true;
          }
        }) {}
  ~SettingWriter() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool answered() const { return answered_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

std::vector<fs::path> CorruptedFiles(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".corrupted") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Waits until no companion runs under `service` or, orphaned, under this
// process (the runner makes it the subreaper), reaping those that ended.
bool CompanionsGone(pid_t service, const std::vector<pid_t>& seen, milliseconds timeout) {
  for (const pid_t companion : seen) {
    if (!Gone(companion, timeout)) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<pid_t> left = ServiceRunner::CompanionsOf(service);
    for (const pid_t orphan : ServiceRunner::CompanionsOf(::getpid())) left.push_back(orphan);
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (const pid_t companion : left) ServiceRunner::WaitForExit(companion, milliseconds(5));
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// A whole number that `sql` selects from `db`; 0 when it selects nothing.
int QueryNumber(const fs::path& db, const std::string& sql) {
  const std::string text = QueryText(db, sql);
  return text.empty() ? 0 : std::stoi(text);
}

// `rounds` kills, then an orderly start and stop.
void RunKillRounds(int rounds) {
  const std::uint64_t seed = EnvNumber("KESTRUNE_KILL_SEED", std::random_device{}());
  std::cout << "KESTRUNE_KILL_SEED=" << seed << " KESTRUNE_KILL_ROUNDS=" << rounds << std::endl;
  ::testing::Test::RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> kill_delay(0, kMaxKillDelayMs);

  // The session lines are INFO lines of the database log, which the
  // canonical file (written by the first post) would otherwise set to WARN.
  ServiceRunnerOptions options;
  options.extra_config = "LOG_LEVEL_DATABASE=INFO\n";
  ServiceRunner runner(options);
  const fs::path database_folder = runner.Product() / "database";
  const fs::path db = database_folder / "kestrune.db";
  int last_answered_round = 0;  // the setting's value once a post was answered
  int snapshots = 0;

  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    const int next_session =
        QueryNumber(db, "SELECT COALESCE(MAX(session_id), 0) FROM machine_sessions") + 1;
    const pid_t pid = runner.StartForeground();
    const int port = runner.WaitForHttp(seconds(60));
    ASSERT_GT(port, 0) << runner.ReadLog("service_main");
    if (round == 1) {
      ASSERT_EQ(FirstRun(port).status, 200);
    }

    // The previous run's session reads "CRASH" once this run's row exists.
    if (round > 1) {
      ASSERT_TRUE(runner.WaitForLog("database",
                                    "[ACTIVE_TIME] New session started with ID: " +
                                        std::to_string(next_session) + "\n",
                                    seconds(30)))
          << runner.ReadLog("database") << runner.ReadLog("service_main");
      if (next_session > 1) {
        EXPECT_EQ(QueryText(db, "SELECT termination_type FROM machine_sessions WHERE session_id=" +
                                    std::to_string(next_session - 1)),
                  "CRASH");
      }
    }

    const milliseconds delay(kill_delay(random));
    SettingWriter writer(port, round);
    std::this_thread::sleep_for(delay);  // the random kill moment is the point of the test
    const std::vector<pid_t> companions = ServiceRunner::CompanionsOf(pid);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(15)), 128 + SIGKILL);
    writer.Stop();
    if (writer.answered()) last_answered_round = round;

    // The database: sound, one identity, sessions without gaps and all
    // closed but the killed one, no snapshot lost.
    EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok") << "after a kill " << delay.count() << " ms in";
    EXPECT_TRUE(CorruptedFiles(database_folder).empty());
    EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM machine_identity"), "1");
    EXPECT_EQ(QueryText(db, "SELECT company_name FROM machine_identity"), "Blue Harbor");
    const int sessions = QueryNumber(db, "SELECT COUNT(*) FROM machine_sessions");
    EXPECT_EQ(QueryNumber(db, "SELECT COALESCE(MAX(session_id), 0) FROM machine_sessions"), sessions);
    EXPECT_GE(sessions, next_session - 1);
    EXPECT_EQ(QueryNumber(db, "SELECT COUNT(*) FROM machine_sessions WHERE is_active=1 AND "
                              "session_id<" + std::to_string(sessions)),
              0);
    const int now_snapshots = QueryNumber(db, "SELECT COUNT(*) FROM hardware_inventory_snapshots");
    EXPECT_GE(now_snapshots, snapshots);
    snapshots = now_snapshots;

    // The configuration: never cut, and at least as new as the last answer.
    const std::string config = ReadFile(runner.Product() / "config" / "kestrune.conf");
    EXPECT_EQ(config.rfind("# Kestrune configuration file", 0), 0u) << config;
    const std::optional<std::string> value = runner.ConfigValue(kChangedKey);
    ASSERT_TRUE(value.has_value()) << config;
    const int stored = value->empty() ? -1 : std::atoi(value->c_str());
    EXPECT_GE(stored, last_answered_round);
    EXPECT_LE(stored, round);

    EXPECT_TRUE(CompanionsGone(pid, companions, seconds(10)));
    if (::testing::Test::HasFatalFailure()) return;
  }

  // A last start and an orderly stop: a NORMAL session and an empty WAL.
  const int next_session =
      QueryNumber(db, "SELECT COALESCE(MAX(session_id), 0) FROM machine_sessions") + 1;
  const pid_t pid = runner.StartForeground();
  ASSERT_GT(runner.WaitForHttp(seconds(60)), 0);
  ASSERT_TRUE(runner.WaitForLog(
      "database", "[ACTIVE_TIME] New session started with ID: " + std::to_string(next_session) + "\n",
      seconds(30)));
  if (next_session > 1) {
    EXPECT_EQ(QueryText(db, "SELECT termination_type FROM machine_sessions WHERE session_id=" +
                                std::to_string(next_session - 1)),
              "CRASH");
  }
  const auto stop = runner.Sc({"stop", ServiceRunner::kServiceName});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
  EXPECT_EQ(QueryText(db, "SELECT termination_type FROM machine_sessions WHERE session_id=" +
                              std::to_string(next_session)),
            "NORMAL");
  EXPECT_EQ(QueryNumber(db, "SELECT COUNT(*) FROM machine_sessions WHERE is_active=1"), 0);
  std::error_code ec;
  const auto wal_size = fs::file_size(database_folder / "kestrune.db-wal", ec);
  EXPECT_TRUE(ec || wal_size == 0) << wal_size << " bytes left in the WAL";
  EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok");
}

TEST(KillE2eTest, AServiceKilledOnceLeavesSoundDatabaseConfigurationAndNoCompanion) {
  RunKillRounds(1);
}

TEST(KillE2eTest, KilledServiceLeavesSoundDatabaseConfigurationAndNoCompanion) {
  RunKillRounds(static_cast<int>(EnvNumber("KESTRUNE_KILL_ROUNDS", 5)));
}

}  // namespace
}  // namespace kestrune::e2e
