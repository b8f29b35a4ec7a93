#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/counters/meminfo.h"
#include "Core/platform/net/socket_io.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/KestruneLHMService/standin_test_support.h"
#include "tools/KestruneLHMService/reply_format.h"

namespace kestrune::lhm_standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using platform::UniqueFd;
using testing::ParseWithClient;
using testing::StandinProcess;

constexpr uid_t kNobody = 65534;
const std::string kBatch = "BATCH:ALL\n";

platform::IoDeadline In(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// A short data root (socket paths must fit in 107 bytes) holding the
// stand-in's endpoint.
class StandinTest : public ::testing::Test {
 protected:
  fs::path Socket() const { return data_.path() / "Kestrune/pipes/KestruneLHMService"; }

  // The stand-in's environment: its data root and, unless `live`, a small
  // fixture host so that the sampler's reads are cheap and fixed.
  std::map<std::string, std::string> Environment(bool live = false) const {
    std::map<std::string, std::string> env{{"ProgramData", data_.path().string()}};
    env["KESTRUNE_HOST_ROOT"] = live ? "" : FixturePath("host/proc-only").string();
    return env;
  }

  std::unique_ptr<StandinProcess> Start(pid_t parent = ::getpid(), bool live = false) {
    return std::make_unique<StandinProcess>(std::vector<std::string>{std::to_string(parent)}, Environment(live));
  }

  // Connects as soon as the stand-in listens; invalid after `timeout`.
  // The stand-in listens before anything else, but a busy machine takes
  // seconds to start a sanitized process; the service itself gives its
  // companion far longer. The limit only ends a test whose stand-in never
  // listens.
  UniqueFd Connect(std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto connected = platform::ConnectSeqPacket(Socket());
      if (connected.fd || std::chrono::steady_clock::now() >= deadline) return std::move(connected.fd);
      std::this_thread::sleep_for(5ms);
    }
  }

  // Sends one record and returns the reply record, or nothing when none
  // came within `timeout`.
  static std::optional<std::string> Ask(int fd, std::string_view request,
                                        std::chrono::milliseconds timeout = 1000ms) {
    if (!platform::SendAll(fd, request, In(1000ms)).ok()) return std::nullopt;
    std::string buffer(65536, '\0');
    const auto got = platform::ReceiveOnce(fd, buffer.data(), 65535, In(timeout));
    if (!got.ok() || got.bytes == 0) return std::nullopt;
    buffer.resize(got.bytes);
    return buffer;
  }

  TempDir data_{"lhs"};
};

TEST_F(StandinTest, ShutdownEndsItWithin100msAndRemovesTheSocket) {
  auto standin = Start();
  UniqueFd connection = Connect();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(Ask(connection.get(), kBatch).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(platform::SendAll(connection.get(), "SHUTDOWN\n", In(1000ms)).ok());
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(standin->WaitForExit(1000ms), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 100ms);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  // No reply was sent: the connection just ends.
  char byte;
  EXPECT_EQ(platform::ReceiveOnce(connection.get(), &byte, 1, In(100ms)).bytes, 0u);
}

TEST_F(StandinTest, EndsWithinASecondOfItsParent) {
  // The parent is a process of our own that we can end at will.
  pid_t parent = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&parent, sleep_path, nullptr, nullptr, argv, nullptr), 0);
  auto standin = Start(parent);
  ASSERT_TRUE(Connect().valid());
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  EXPECT_EQ(standin->WaitForExit(1000ms), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
}

TEST_F(StandinTest, SigtermAndSigintEndItAndRemoveTheSocket) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    auto standin = Start();
    ASSERT_TRUE(Connect().valid());
    standin->Signal(signal_number);
    EXPECT_EQ(standin->WaitForExit(1000ms), 0) << signal_number;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Socket()))) << signal_number;
  }
}

TEST_F(StandinTest, AMissingOrBadParentPidExitsWithCode2AndSaysNothing) {
  // A pid that names no process: a child of ours that was already reaped.
  pid_t gone = 0;
  char true_path[] = "/bin/true";
  char* argv[] = {true_path, nullptr};
  ASSERT_EQ(::posix_spawn(&gone, true_path, nullptr, nullptr, argv, nullptr), 0);
  int status = 0;
  ::waitpid(gone, &status, 0);

  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"abc"}, {"12x"}, {"0"}, {"-1"}, {"99999999999"}, {std::to_string(gone)}};
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [name, value] : Environment()) env[name] = value;
  for (const auto& args : cases) {
    const auto result = kestrune::testing::RunProgram(testing::StandinPath(), args, env);
    EXPECT_EQ(result.exit_code, 2) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
}

TEST_F(StandinTest, UnknownAndOverlongRequestsGetNoReplyAndTheConnectionStaysUsable) {
  auto standin = Start();
  UniqueFd connection = Connect();
  ASSERT_TRUE(connection.valid());
  EXPECT_FALSE(Ask(connection.get(), "HELLO\n", 200ms).has_value());
  EXPECT_FALSE(Ask(connection.get(), "BATCH:ALL\n" + std::string(300, ' '), 200ms).has_value());
  const auto reply = Ask(connection.get(), kBatch);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->rfind("CPU:", 0), 0u);
  EXPECT_EQ(reply->back(), '\n');
  // Several connections at once, as during the service's old-instance check.
  UniqueFd second = Connect();
  EXPECT_TRUE(Ask(second.get(), "BATCH:ALL").has_value());
  EXPECT_TRUE(Ask(connection.get(), kBatch).has_value());
}

TEST_F(StandinTest, APeerUnderAnotherUidIsClosedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in as another user";
  // The stand-in runs as nobody in a data root nobody owns; this test
  // process (root) is then the foreign peer.
  ASSERT_EQ(::chown(data_.path().c_str(), kNobody, kNobody), 0);
  StandinProcess standin({std::to_string(::getpid())}, Environment(), kNobody);
  UniqueFd connection = Connect();
  ASSERT_TRUE(connection.valid());
  const auto reply = Ask(connection.get(), kBatch, 1000ms);
  EXPECT_FALSE(reply.has_value());
  char byte;
  const auto after = platform::ReceiveOnce(connection.get(), &byte, 1, In(1000ms));
  EXPECT_TRUE(after.bytes == 0 && !after.timed_out);  // closed, not merely silent
  EXPECT_FALSE(standin.WaitForExit(0ms).has_value());  // and it keeps serving
}

TEST_F(StandinTest, TheNewestInstanceOwnsTheSocket) {
  // A socket left by a killed instance is replaced.
  {
    auto crashed = Start();
    ASSERT_TRUE(Connect().valid());
    crashed->Signal(SIGKILL);
    crashed->WaitForExit(1000ms);
    ASSERT_TRUE(fs::exists(fs::symlink_status(Socket())));
    EXPECT_EQ(platform::ConnectSeqPacket(Socket()).error, ECONNREFUSED);
  }
  auto older = Start();
  ASSERT_TRUE(Connect().valid());
  // A second instance takes the name over; when the older one ends it
  // leaves the newer one's socket alone.
  struct stat before {};
  ASSERT_EQ(::lstat(Socket().c_str(), &before), 0);
  auto newer = Start();
  const auto replaced = [&] {
    struct stat now {};
    return ::lstat(Socket().c_str(), &now) == 0 && now.st_ino != before.st_ino;
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!replaced() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(replaced()) << "the newer instance never took the name";
  older->Signal(SIGTERM);
  EXPECT_EQ(older->WaitForExit(1000ms), 0);
  UniqueFd connection = Connect();
  ASSERT_TRUE(connection.valid());
  const auto peer = platform::GetPeerCredentials(connection.get());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, newer->pid());
  EXPECT_TRUE(Ask(connection.get(), kBatch).has_value());
}

TEST_F(StandinTest, LiveOnThisMachineItAnswersWithEveryCoreAndTheMemoryLoad) {
  const auto started = std::chrono::steady_clock::now();
  auto standin = Start(::getpid(), /*live=*/true);
  UniqueFd connection = Connect();
  ASSERT_TRUE(connection.valid()) << "not listening";

  // The CPU figures need two samples a second apart; on a busy machine the
  // sampler's reads of the whole /proc take longer than on a quiet one.
  std::string reply;
  do {
    auto answer = Ask(connection.get(), kBatch);
    ASSERT_TRUE(answer.has_value());
    reply = std::move(*answer);
    if (reply.rfind("CPU:INITIALIZING", 0) != 0) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() - started < 30s);
  ASSERT_NE(reply.rfind("CPU:INITIALIZING", 0), 0u) << "CPU still initializing after 30 s";
  EXPECT_LE(reply.size(), kMaxReplyBytes);

  const auto parsed = ParseWithClient(reply);
  const auto topology = platform::CpuTopologyReader().Read();
  const std::size_t cores = topology.cores.size();
  std::vector<std::string> core_loads;
  for (const auto& reading : parsed.cpu) {
    if (reading.type == "Load" && reading.name != "CPU Total") {
      core_loads.push_back(reading.name);
      EXPECT_GE(reading.value, 0.0);
      EXPECT_LE(reading.value, 100.0);
    }
  }
  ASSERT_EQ(core_loads.size(), cores);
  for (std::size_t k = 1; k <= cores; ++k) EXPECT_EQ(core_loads[k - 1], "CPU Core #" + std::to_string(k));

  ASSERT_EQ(parsed.memory.size(), 1u);
  EXPECT_EQ(parsed.memory[0].name, "Memory");
  const auto memory = platform::MemInfoReader().Read();
  ASSERT_TRUE(memory.has_value());
  EXPECT_NEAR(parsed.memory[0].value, *platform::MemoryLoadPercent(*memory), 5.0);

  // Whatever sensors this machine has, every section parses completely
  // (a machine without sensors, like CI, gives empty lists).
  const std::vector<hardware::LHMSensorData>* lists[] = {&parsed.gpu, &parsed.storage, &parsed.motherboard,
                                                         &parsed.battery};
  const SectionIndex indexes[] = {kGpu, kStorage, kMotherboard, kBattery};
  for (int i = 0; i < 4; ++i) {
    const auto tag = kSectionTags[indexes[i]];
    const auto start = reply.find(tag) + tag.size();
    const std::string payload = reply.substr(start, reply.find('\n', start) - start);
    ASSERT_EQ(payload.rfind("{\"Sensors\":[", 0), 0u) << tag;
    EXPECT_EQ(lists[i]->size(), static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '{')) - 1) << tag;
  }
}

}  // namespace
}  // namespace kestrune::lhm_standin
