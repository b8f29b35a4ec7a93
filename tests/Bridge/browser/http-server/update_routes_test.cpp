// The update routes on a fake feed: the check and apply answers, the
// check thread that keeps them off the handler pool, the update-event
// stream with its snapshot and replay, what a finished update of the web
// UI sets off, and the version routes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/service-engine/update/update_registry.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Core/service-engine/update/feed_builder.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/zip_builder.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using kestrune::update::Component;
using kestrune::update::ComponentName;
using kestrune::update::Manifest;
using std::chrono::milliseconds;

// The fake clock's wall time as the server writes it.
constexpr char kNow[] = "2025-01-01T00:00:00.000Z";

// Builds one manifest entry. The install block is written only when an install type is given;
// without one, the plan reports an empty installType. reloadUi is set only for the UI component,
// which is why only the UI row of the first check expects "reloadUi":true.
Component FeedEntry(ComponentName name, const std::string& version, const std::string& url,
                    const std::string& install_type = "", const std::string& target = "") {
  Component component;
  component.set_name(name);
  component.set_version(version);
  component.set_package_url(url);
  // Fills the digest field with 32 bytes, the length of a SHA-256 digest; no test here sets a
  // digest to match a package.
  component.set_sha256(std::string(32, '\x5a'));
  if (!install_type.empty()) {
    component.mutable_install()->set_type(install_type);
    component.mutable_install()->set_target(target);
    component.mutable_install()->set_reload_ui(name == kestrune::update::UI);
  }
  return component;
}

// Components are copied in the order given, and the check tests expect them back in that same
// order.
Manifest FeedManifest(const std::string& channel, std::int64_t timestamp,
                      const std::vector<Component>& components) {
  Manifest manifest;
  manifest.set_channel(channel);
  manifest.set_timestamp_unix(timestamp);
  for (const Component& component : components) *manifest.add_components() = component;
  return manifest;
}

// A named event as the update stream sends it: named, then unnamed.
std::string UpdateStreamEvent(const std::string& name, const std::string& json) {
  // Each event is written twice, first with an "event:" line and then as bare data, so both a
  // named listener and the default message handler get it. For example, ("marker", "{}") gives
  // "event: marker\ndata: {}\n\ndata: {}\n\n".
  return "event: " + name + "\ndata: " + json + "\n\ndata: " + json + "\n\n";
}

std::string EventJson(const std::string& stage, const std::string& message,
                      const std::string& progress, bool terminal,
                      const std::string& component_id = "") {
  // Concatenates without escaping, so callers pass only plain text. progress goes in as text, so
  // "0.5" or "1" appears exactly as written. The timestamp is always kNow, which fits only while
  // the fake clock has not been advanced.
  std::string json = "{\"stage\":\"" + stage + "\",\"message\":\"" + message +
                     "\",\"progress\":" + progress + ",\"terminal\":" +
                     (terminal ? "true" : "false") + ",\"timestamp\":\"" + kNow + "\"";
  // componentId is added only when non-empty, matching the server, which leaves the key out for an
  // empty id.
  if (!component_id.empty()) json += ",\"componentId\":\"" + component_id + "\"";
  return json + "}";
}

// Whether bytes wait unread on a test connection.
bool HasPendingBytes(const TestConnection& connection) {
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket for later reads, and MSG_DONTWAIT makes recv return at
  // once when nothing waits. Both an empty socket (-1) and a closed one (0) give false.
  return ::recv(connection.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// How a test's server starts.
struct ServerSetup {
  // Tests override single fields such as handler_threads or max_stream_clients and keep the other
  // short limits.
  kestrune::service::HttpServerLimits limits = ShortLimits();
  fs::path ui_root;  // empty: an empty folder; relative: below the harness's root
  kestrune::service::FileVersionReader file_versions;
};

// Each test gets its own feed folder served by the fake feed server and its own UI folder. The
// harness is built only by Start, so a test can prepare its setup first.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { feed.ServeFolder(feed_folder.path()); }

  // Builds and starts the server with the fake feed as its only root.
  HttpServerHarness& Start(const ServerSetup& setup = {}) {
    // The harness must exist before its environment, file-version reader and signing key can be
    // set, and all of them must be set before harness->Start.
    harness.emplace(setup.limits);
    harness->file_versions = setup.file_versions;
    // The feed root points at the fake feed's port with a trailing slash, so the manifest is asked
    // for at "/manifest.pb", as ManifestRequests counts.
    harness->environment.Set("KESTRUNE_FEED_ROOT",
                             "http://127.0.0.1:" + std::to_string(feed.Port()) + "/");
    fs::path ui_root = setup.ui_root.empty() ? ui_folder.path() : setup.ui_root;
    // A relative UI root resolves under the harness root; the build-layout test relies on
    // "inst/bin/ui" landing at ExecutableDir()/ui.
    if (ui_root.is_relative()) ui_root = harness->root.path() / ui_root;
    // The key goes into the update data folder before the server starts, so manifests signed by
    // SignManifest verify.
    kestrune::testing::FeedSigningKey::Feed().InstallIn(harness->updates.DataDir());
    harness->Start(ui_root);
    return *harness;
  }

  // The manifest, signed, in the feed folder; the signature alone for a
  // manifest a test serves through a scripted answer.
  void ServeManifest(const Manifest& manifest) {
    // The manifest is written as serialized protobuf bytes, and its signature covers the same
    // serialization.
    WriteFile(feed_folder.path() / "manifest.pb", manifest.SerializeAsString());
    SignManifest(manifest);
  }
  void SignManifest(const Manifest& manifest) {
    WriteFile(feed_folder.path() / "manifest.pb.sig",
              kestrune::testing::FeedSigningKey::Feed().Sign(manifest.SerializeAsString()));
  }

  // Fetches of the manifest (each followed by one of its signature).
  std::size_t ManifestRequests() const {
    // A target counts when it is exactly "/manifest.pb" or starts with "/manifest.pb?", so a query
    // string still counts while "/manifest.pb.sig" does not.
    std::size_t count = 0;
    for (const auto& request : feed.Requests()) {
      if (request.target.rfind("/manifest.pb?", 0) == 0 || request.target == "/manifest.pb") ++count;
    }
    return count;
  }

  // A client of "/api/update/events" whose opening has been read; returns
  // the snapshot document it got.
  TestConnection OpenUpdateEvents(std::string* snapshot = nullptr) {
    TestConnection connection(harness->port());
    connection.Send(MakeRequest(harness->port(), "GET", "/api/update/events"));
    // The minus one leaves out the array's terminating null, so exactly the head's characters are
    // read.
    EXPECT_EQ(connection.ReadExactly(sizeof(kEventStreamHead) - 1), kEventStreamHead);
    EXPECT_EQ(connection.ReadUntil("\n\n"), "retry: 3000\n\n");
    const std::string named = connection.ReadUntil("\n\n");
    const std::string unnamed = connection.ReadUntil("\n\n");
    const std::string prefix = "event: snapshot\ndata: ";
    EXPECT_EQ(named.substr(0, prefix.size()), prefix);
    // The named copy ends in "\n\n", so two characters past the prefix are dropped, leaving the
    // bare JSON document that the unnamed copy at the next check must repeat.
    const std::string document = named.substr(prefix.size(), named.size() - prefix.size() - 2);
    EXPECT_EQ(unnamed, "data: " + document + "\n\n");
    if (snapshot) *snapshot = document;
    return connection;
  }

  // Opens the telemetry stream. It waits for the connected message and checks that the status line
  // before it is 200 OK.
  TestConnection OpenStream() {
    TestConnection connection(harness->port());
    connection.Send(MakeRequest(harness->port(), "GET", "/api/stream"));
    EXPECT_NE(connection.ReadUntil("data: {\"type\":\"connected\"}\n\n").find("200 OK"),
              std::string::npos);
    return connection;
  }

  // Waits until both lists hold their clients, so sends reach them.
  void WaitForClients(std::size_t stream, std::size_t updates) {
    // Clients are listed on server threads after their opening has been written, so this polls
    // every 2 ms for up to 5 s. The assertions after the loop then report the counts actually
    // reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((harness->server().StreamClientCountForTest() != stream ||
            harness->server().UpdateEventClientCountForTest() != updates) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(harness->server().StreamClientCountForTest(), stream);
    ASSERT_EQ(harness->server().UpdateEventClientCountForTest(), updates);
  }

  // Reads everything up to a marker event sent now, marker excluded.
  std::string ReadUpdatesUntilMarker(TestConnection& connection) {
    // The marker goes to the update clients after every earlier event. Because one connection
    // delivers in order, everything read before it was sent earlier.
    harness->server().SendSseEvent("marker", "{}");
    const std::string marker = UpdateStreamEvent("marker", "{}");
    std::string read = connection.ReadUntil(marker);
    EXPECT_GE(read.size(), marker.size());
    return read.substr(0, read.size() - marker.size());
  }

  // The plan document the check route answers (after a check).
  std::string CheckedPlan() {
    // The check answer is {"updates":PLAN}. Stripping the prefix and the final brace leaves PLAN
    // alone, which apply answers are expected to embed unchanged.
    const HttpAnswer answer = harness->Post("/api/update/check", "");
    EXPECT_EQ(answer.status, 200);
    const std::string prefix = "{\"updates\":";
    EXPECT_EQ(answer.body.substr(0, prefix.size()), prefix);
    return answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - 1);
  }

  TempDir feed_folder{"kestrune-feed"};
  TempDir ui_folder{"kestrune-ui"};
  // Fake feed server; files written to feed_folder are served from it, and scripted answers set
  // through Answer are used for their path.
  FakeCloudServer feed;
  // After the feed: stopped (and its threads joined) before the feed goes.
  std::optional<HttpServerHarness> harness;
};

TEST_F(UpdateRoutesTest, TheCheckAnswersThePlanOfTheFeed) {
  Start();
  ASSERT_TRUE(Kestrune::WriteInstalledVersion(harness->registry, kestrune::update::DESKTOP,
                                              "1.0.0+old"));
  // Both cases expect versions with the build metadata dropped: installed "1.0.0+old" reads as
  // "1.0.0", and "2.1.0+build.7" reads as "2.1.0". The unknown name 9 is written as UNKNOWN, and
  // quotes are escaped in the channel and URL.
  const struct {
    const char* name;
    Manifest manifest;
    std::string body;
  } cases[] = {
      {"three newer components",
       FeedManifest("be\"ta", 1700000000,
                    {FeedEntry(kestrune::update::DESKTOP, "1.1.0", "desktop.bin", "replace",
                               "bin/Kestrune"),
                     FeedEntry(kestrune::update::UI, "2.1.0+build.7", "ui/a\"b.zip",
                               "unzip-replace", "ui"),
                     FeedEntry(static_cast<ComponentName>(9), "1.0.0", "x.bin")}),
       "{\"updates\":{\"channel\":\"be\\\"ta\",\"timestampUnix\":1700000000,\"components\":["
       "{\"name\":\"Desktop\",\"installedVersion\":\"1.0.0\",\"availableVersion\":\"1.1.0\","
       "\"packageUrl\":\"desktop.bin\",\"installType\":\"replace\",\"reloadUi\":false},"
       "{\"name\":\"UI\",\"installedVersion\":\"\",\"availableVersion\":\"2.1.0\","
       "\"packageUrl\":\"ui/a\\\"b.zip\",\"installType\":\"unzip-replace\",\"reloadUi\":true},"
       "{\"name\":\"UNKNOWN\",\"installedVersion\":\"\",\"availableVersion\":\"1.0.0\","
       "\"packageUrl\":\"x.bin\",\"installType\":\"\",\"reloadUi\":false}]}}"},
      {"everything current",
       FeedManifest("stable", 1700000005, {FeedEntry(kestrune::update::DESKTOP, "1.0.0", "d.bin")}),
       "{\"updates\":{\"channel\":\"stable\",\"timestampUnix\":1700000005,\"components\":[]}}"},
  };
  // Each case overwrites the feed files, and the second case's desktop 1.0.0 equals the installed
  // 1.0.0 once metadata is ignored, so no component is listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeManifest(c.manifest);
    const HttpAnswer answer = harness->Post("/api/update/check", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, c.body);
  }
  // Two checks give two fetches: a check fetches the manifest anew rather than reusing a plan.
  EXPECT_EQ(ManifestRequests(), 2u);
}

// A check never lists an entry without a name; the document names one
// written anyway like any unknown name.
TEST(UpdatePlanJsonTest, AnEntryWithoutANameIsUnknown) {
  // Calls the static JSON builder directly, with no server involved.
  Kestrune::UpdatePlan plan;
  plan.manifest = FeedManifest("stable", 3, {});
  plan.components.emplace_back();
  plan.components.back().component =
      FeedEntry(kestrune::update::COMPONENT_NAME_UNSPECIFIED, "1.0.0+b.1", "x.bin");
  EXPECT_EQ(kestrune::service::HttpServer::BuildUpdatePlanJson(plan),
            "{\"channel\":\"stable\",\"timestampUnix\":3,\"components\":["
            "{\"name\":\"UNKNOWN\",\"installedVersion\":\"\",\"availableVersion\":\"1.0.0\","
            "\"packageUrl\":\"x.bin\",\"installType\":\"\",\"reloadUi\":false}]}");
}

TEST_F(UpdateRoutesTest, AFailedCheckAnswersTheEmptyStablePlanAndTellsTheStream) {
  Start();
  // Changed after start: the failing check shows that the feed root is read again for each check.
  harness->environment.Set("KESTRUNE_FEED_ROOT", "http://127.0.0.1:1/");  // nothing listens
  // The 90 s advance shows in both the fallback plan's timestampUnix and the failed event's
  // timestamp.
  harness->clock.Advance(std::chrono::seconds(90));
  TestConnection events = OpenUpdateEvents();
  WaitForClients(0, 1);

  const HttpAnswer answer = harness->Post("/api/update/check", "");
  EXPECT_EQ(answer.status, 200);
  // Even a failed check answers 200 with channel "stable", the clock's time and no components.
  EXPECT_EQ(answer.body,
            "{\"updates\":{\"channel\":\"stable\",\"timestampUnix\":1735689690,"
            "\"components\":[]}}");
  const std::string failed =
      "{\"stage\":\"failed\",\"message\":\"Failed to load update manifest\",\"progress\":0,"
      "\"terminal\":true,\"timestamp\":\"2025-01-01T00:01:30.000Z\"}";
  EXPECT_EQ(ReadUpdatesUntilMarker(events), UpdateStreamEvent("update", failed));
}

TEST_F(UpdateRoutesTest, AnApplyWithoutAnythingNewerAnswers400AndStartsNothing) {
  Start();
  CaptureLogSink log;
  // The sink is attached after Start and detached straight after the apply, so it holds only lines
  // written around this request.
  Logger::Instance().AttachSink(&log);
  bool check_logged = false;
  ServeManifest(FeedManifest("stable", 5, {}));
  TestConnection events = OpenUpdateEvents();
  WaitForClients(0, 1);

  const HttpAnswer answer = harness->Post("/api/update/apply", "");
  Logger::Instance().DetachSink(&log);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"error\":\"No update plan available\"}");
  // The check it ran speaks; no notice follows, and no update was asked for.
  EXPECT_EQ(ReadUpdatesUntilMarker(events),
            UpdateStreamEvent("update",
                              EventJson("checking", "No updates available", "0", true)));
  // The check's log line must be present, which shows the capture sees the manager, while the
  // apply request's line must never appear.
  for (const auto& entry : log.Entries()) {
    check_logged = check_logged || entry.text.find("Building update plan") != std::string::npos;
    EXPECT_EQ(entry.text.find("Manual update apply requested"), std::string::npos) << entry.text;
  }
  EXPECT_TRUE(check_logged);  // the capture sees the manager's lines
  // The apply ran exactly one check, so the feed was fetched once.
  EXPECT_EQ(ManifestRequests(), 1u);
  // The check's own thread only: no update thread was started beside it
  // (finished threads stay listed until the next start or the stop).
  EXPECT_EQ(harness->server().UpdateThreadsForTest(), 1u);
}

TEST_F(UpdateRoutesTest, AStoredPlanIsAppliedWithoutAnotherFetchAndAnnouncedToUpdateClients) {
  Start();
  ServeManifest(FeedManifest("stable", 7,
                             {FeedEntry(kestrune::update::UI, "1.1.0", "ui-missing.zip",
                                        "unzip-replace", "ui")}));
  // The check stores its plan, and the later apply uses it, as the single fetch at the end shows.
  const std::string plan = CheckedPlan();
  TestConnection stream = OpenStream();
  TestConnection events = OpenUpdateEvents();
  WaitForClients(1, 1);

  const HttpAnswer answer = harness->Post("/api/update/apply", "");
  EXPECT_EQ(answer.status, 200);
  // The apply answer embeds the stored plan string exactly as the check returned it.
  EXPECT_EQ(answer.body, "{\"status\":\"started\",\"updates\":" + plan + "}");
  // The notice is a non-terminal "checking" event; ReadUntil returns everything up to it, and find
  // shows it arrived whatever came first.
  const std::string notice =
      UpdateStreamEvent("update", EventJson("checking", "Manual update requested", "0", false));
  // The update's own events may come first: its thread starts before the notice.
  EXPECT_NE(events.ReadUntil(notice).find(notice), std::string::npos);
  // The telemetry stream hears nothing of it.
  harness->server().SendSseData("{\"marker\":1}");
  // Only the marker arrives on the telemetry stream, so the notice was sent to update clients
  // alone.
  EXPECT_EQ(stream.ReadUntil("{\"marker\":1}\n\n"), "data: {\"marker\":1}\n\n");

  harness->server().Stop();  // joins the apply thread
  EXPECT_EQ(harness->server().UpdateThreadsForTest(), 0u);
  EXPECT_EQ(ManifestRequests(), 1u);
}

TEST_F(UpdateRoutesTest, ChecksWaitOffTheHandlerPoolAndShareOneFetch) {
  ServerSetup setup;
  // With two handler threads and four requests waiting on the slow fetch, /health could answer
  // quickly only if the waiting does not hold handler threads.
  setup.limits.handler_threads = 2;
  Start(setup);
  const Manifest manifest =
      FeedManifest("stable", 9,
                   {FeedEntry(kestrune::update::UI, "1.1.0", "ui-missing.zip", "unzip-replace",
                              "ui")});
  ScriptedHttpAnswer slow(200, manifest.SerializeAsString());
  SignManifest(manifest);
  slow.delay = milliseconds(3000);
  feed.Answer("GET", "/manifest.pb", slow);

  std::vector<TestConnection> checks;
  for (int i = 0; i < 3; ++i) {
    checks.emplace_back(harness->port());
    checks.back().Send(MakeRequest(harness->port(), "POST", "/api/update/check", "{}"));
  }
  TestConnection apply(harness->port());
  apply.Send(MakeRequest(harness->port(), "POST", "/api/update/apply", "{}"));
  // Waits until the first fetch has reached the feed, so every check is already waiting when
  // /health is asked.
  ASSERT_TRUE(feed.WaitForRequests(1, std::chrono::seconds(5)));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(harness->Get("/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

  std::vector<std::string> bodies;
  for (auto& check : checks) {
    const HttpAnswer answer = ParseAnswer(check.ReadAll());
    EXPECT_EQ(answer.status, 200);
    bodies.push_back(answer.body);
  }
  const HttpAnswer applied = ParseAnswer(apply.ReadAll());
  EXPECT_NE(bodies[0].find("\"availableVersion\":\"1.1.0\""), std::string::npos);
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(bodies[2], bodies[0]);
  EXPECT_EQ(applied.status, 200);
  // substr(1) drops the leading brace of {"updates":...}, giving
  // {"status":"started","updates":...}: the apply answers the same plan the checks shared.
  EXPECT_EQ(applied.body, "{\"status\":\"started\"," + bodies[0].substr(1));
  harness->server().Stop();
  // The three checks and the apply together caused one manifest fetch.
  EXPECT_EQ(ManifestRequests(), 1u);
}

TEST_F(UpdateRoutesTest, WaitingChecksAreBoundedAndEndWithTheServer) {
  ServerSetup setup;
  // With one slot, the check waiting on the held fetch fills it, so the apply is refused with 503.
  setup.limits.max_stream_clients = 1;
  Start(setup);
  ScriptedHttpAnswer held;
  held.hold = true;
  feed.Answer("GET", "/manifest.pb", held);

  TestConnection waiting(harness->port());
  waiting.Send(MakeRequest(harness->port(), "POST", "/api/update/check", "{}"));
  ASSERT_TRUE(feed.WaitForRequests(1, std::chrono::seconds(5)));
  const HttpAnswer refused = harness->Post("/api/update/apply", "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"Server busy\"}");

  // The host marks the manager first, which ends the feed transfer.
  harness->updates.MarkShuttingDown();
  // After Stop, the waiting check's connection closes without any answer, and no update thread
  // stays listed.
  harness->server().Stop();
  EXPECT_TRUE(waiting.WaitForClose(std::chrono::seconds(5)));
  EXPECT_FALSE(ParseAnswer(waiting.ReadAll(milliseconds(100))).answered);
  EXPECT_EQ(harness->server().UpdateThreadsForTest(), 0u);
}

// Each event becomes one document. Progress 1.7 is written as 1 and -0.2 as 0, quotes and newlines
// in the message are escaped, the unknown stage 42 is written as "idle", and an empty id is left
// out.
TEST_F(UpdateRoutesTest, UpdateEventsBecomeTheirDocuments) {
  Start();
  TestConnection events = OpenUpdateEvents();
  WaitForClients(0, 1);
  const std::int64_t march_5 = 17096224890450000;  // 2024-03-05T07:08:09.045Z
  const struct {
    Kestrune::UpdateStage stage;
    std::string message;
    std::string component_id;
    double progress;
    bool terminal;
    std::string json;
  } cases[] = {
      {Kestrune::UpdateStage::Downloading, "Downloading (1.0/1.0 MB) (ui)", "ui", 1.7, false,
       "{\"stage\":\"downloading\",\"message\":\"Downloading (1.0/1.0 MB) (ui)\",\"progress\":1,"
       "\"terminal\":false,\"timestamp\":\"2024-03-05T07:08:09.045Z\",\"componentId\":\"ui\"}"},
      {Kestrune::UpdateStage::Failed, "bad \"digest\"\n", "", -0.2, true,
       "{\"stage\":\"failed\",\"message\":\"bad \\\"digest\\\"\\n\",\"progress\":0,"
       "\"terminal\":true,\"timestamp\":\"2024-03-05T07:08:09.045Z\"}"},
      {Kestrune::UpdateStage::RestartingServices, "", "svc", 0.25, false,
       "{\"stage\":\"restartingServices\",\"message\":\"\",\"progress\":0.25,"
       "\"terminal\":false,\"timestamp\":\"2024-03-05T07:08:09.045Z\",\"componentId\":\"svc\"}"},
      {static_cast<Kestrune::UpdateStage>(42), "?", "", 0.5, false,
       "{\"stage\":\"idle\",\"message\":\"?\",\"progress\":0.5,\"terminal\":false,"
       "\"timestamp\":\"2024-03-05T07:08:09.045Z\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Kestrune::UpdateEvent event;
    event.stage = c.stage;
    event.message = c.message;
    event.component_id = c.component_id;
    event.progress = c.progress;
    event.terminal = c.terminal;
    event.timestamp = march_5;
    // The timestamp comes from the event itself, not from the fake clock.
    harness->updates.PublishEvent(event);
    EXPECT_EQ(events.ReadUntil(UpdateStreamEvent("update", c.json)),
              UpdateStreamEvent("update", c.json));
  }
}

TEST_F(UpdateRoutesTest, ANewClientGetsTheSnapshotThenTheLastEventsInReplayOrder) {
  Start();
  ASSERT_TRUE(
      Kestrune::WriteInstalledVersion(harness->registry, kestrune::update::UI, "1.0.0+b.2"));
  // The messages share one stage and progress, so only the message and component id tell the
  // replayed events apart.
  const auto publish = [this](const std::string& message, const std::string& id) {
    harness->updates.Publish(Kestrune::UpdateStage::Applying, message, id, 0.5, false);
  };
  publish("first", "");
  publish("zeta", "zeta");
  publish("second", "");  // replaces "first"
  publish("alpha", "alpha");
  publish("zeta again", "zeta");  // replaces "zeta"

  std::string snapshot;
  TestConnection client = OpenUpdateEvents(&snapshot);
  // The snapshot gives the installed UI without its "+b.2", empty versions for the others,
  // updatedAt at the clock's time, and an empty plan because no check has run.
  EXPECT_EQ(snapshot,
            std::string("{\"installed\":{\"Desktop\":\"\",\"Service\":\"\",\"LHM\":\"\","
                        "\"UI\":\"1.0.0\",\"Updater\":\"\",\"updatedAt\":\"") +
                kNow + "\"},\"updates\":{\"channel\":\"\",\"timestampUnix\":0,\"components\":[]}}");
  const std::string zeta_again = EventJson("applying", "zeta again", "0.5", false, "zeta");
  // Expected replay: the latest event of each id, in the order "second" (empty id), "alpha", "zeta
  // again", followed by "zeta again" once more as the newest event.
  const std::string replay =
      UpdateStreamEvent("update", EventJson("applying", "second", "0.5", false)) +
      UpdateStreamEvent("update", EventJson("applying", "alpha", "0.5", false, "alpha")) +
      UpdateStreamEvent("update", zeta_again) + UpdateStreamEvent("update", zeta_again);
  EXPECT_EQ(client.ReadExactly(replay.size()), replay);
  // Listed before its replay: the next event follows it.
  WaitForClients(0, 1);
  // Published after the client is listed, so it arrives once, behind the replay.
  publish("live", "");
  const std::string live = UpdateStreamEvent("update", EventJson("applying", "live", "0.5", false));
  EXPECT_EQ(client.ReadExactly(live.size()), live);
}

TEST_F(UpdateRoutesTest, ACompletedUpdateReloadsPagesAndCopiesTheUiOnlyWhenItHeldTheUi) {
  Start();
  // Beside the installed UI: a copy that followed a link to it by its
  // relative path would land beside the data folder's "ui".
  const fs::path secret = harness->updates.InstallRoot() / "secret.txt";
  WriteFile(secret, "secret");
  const fs::path installed_ui = harness->updates.InstallRoot() / "ui";
  const fs::path data_ui = harness->updates.DataDir() / "ui";
  const struct {
    const char* name;
    ComponentName component;
    bool index_html;
    bool notices;
  } cases[] = {
      {"no UI in the plan", kestrune::update::DESKTOP, true, false},
      {"UI without index.html", kestrune::update::UI, false, true},
      {"UI with index.html", kestrune::update::UI, true, true},
  };
  // One telemetry client and one update client are shared by all three cases.
  TestConnection stream = OpenStream();
  TestConnection events = OpenUpdateEvents();
  WaitForClients(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the installed UI with an asset and a link to the file outside it, and
    // starts with no data-folder copy.
    fs::remove_all(installed_ui);
    fs::remove_all(data_ui);
    WriteFile(installed_ui / "assets" / "app.js", "app");
    fs::create_symlink(secret, installed_ui / "leak.txt");
    if (c.index_html) WriteFile(installed_ui / "index.html", "new page");
    ServeManifest(
        FeedManifest("stable", 1, {FeedEntry(c.component, "9.0.0", "p.zip", "replace", "x")}));
    // The check stores a plan holding this case's component; its events are then read and
    // discarded, so the next read starts clean.
    CheckedPlan();
    ReadUpdatesUntilMarker(events);  // the check's own events

    harness->updates.Publish(Kestrune::UpdateStage::Completed, "Update completed successfully", "",
                             1.0, true);
    const std::string reload =
        std::string("{\"type\":\"uiReload\",\"cacheBust\":\"") + kNow + "\"}";
    std::string expected = UpdateStreamEvent(
        "update", EventJson("completed", "Update completed successfully", "1", true));
    // The uiReload control event follows only when the stored plan held the UI, whether or not
    // index.html exists.
    if (c.notices) expected += UpdateStreamEvent("control", reload);
    EXPECT_EQ(ReadUpdatesUntilMarker(events), expected);
    harness->server().SendSseData("{\"marker\":1}");
    const std::string reload_message = c.notices ? "data: " + reload + "\n\n" : std::string();
    // The telemetry stream gets the same reload message ahead of the marker in those cases, and
    // only the marker otherwise.
    EXPECT_EQ(stream.ReadUntil("{\"marker\":1}\n\n"), reload_message + "data: {\"marker\":1}\n\n");

    // The copy runs on the publishing thread, after the notices.
    const bool copied = c.notices && c.index_html;
    // The folder is copied only when the plan held the UI and the installed folder has index.html.
    EXPECT_EQ(fs::exists(data_ui / "index.html"), copied);
    EXPECT_EQ(fs::exists(data_ui / "assets" / "app.js"), copied);
    // A link out of the source is skipped.
    EXPECT_FALSE(fs::exists(data_ui / "leak.txt"));
    EXPECT_FALSE(fs::exists(harness->updates.DataDir() / "secret.txt"));
    // The copy carries the updated page, not an older one.
    if (copied) {
      EXPECT_EQ(ReadFile(data_ui / "index.html"), "new page");
    }
  }
}

TEST_F(UpdateRoutesTest, TheServedUiFollowsTheFolderAnUpdateLeaves) {
  TempDir folders{"kestrune-ui-choice"};
  const fs::path first = folders.path() / "first";
  const fs::path second = folders.path() / "second";
  const fs::path third = folders.path() / "third";
  WriteFile(first / "index.html", "first page");
  WriteFile(second / "index.html", "second page");
  // The chooser runs on server threads, so the mutex guards every value it shares with the test
  // body.
  std::mutex mutex;
  int choices = 0;
  fs::path preferred = first;
  bool notice_pending_at_choice = false;
  std::optional<TestConnection> stream;
  ServerSetup setup;
  setup.ui_root = first;
  Start(setup);
  harness->server().SetUiRootChooser([&] {
    std::lock_guard lock(mutex);
    ++choices;
    // Records whether anything was already waiting on the telemetry stream at the moment of
    // choosing, which shows whether the choice came before the reload notice.
    if (stream) notice_pending_at_choice = HasPendingBytes(*stream);
    // Returns the preferred folder while it exists; otherwise it returns second, even when second
    // is gone too.
    return (fs::exists(preferred) ? preferred : second).string();
  });
  const auto choices_so_far = [&] {
    std::lock_guard lock(mutex);
    return choices;
  };
  // Served from the folder given at the start while it is there.
  EXPECT_EQ(harness->Get("/").body, "first page");
  // No choice is made while the folder given at start exists.
  EXPECT_EQ(choices_so_far(), 0);

  // Renamed away, as an update's swap or clean-up does.
  fs::rename(first, folders.path() / "first.old");
  EXPECT_EQ(harness->Get("/").body, "second page");
  EXPECT_EQ(harness->server().UiRootForTest(), second.string());

  // While no folder exists, one choice a second at most.
  fs::rename(second, folders.path() / "second.old");
  // Both folders are gone, so the choice yields the missing second and a 404.
  EXPECT_EQ(harness->Get("/").status, 404);
  fs::rename(folders.path() / "first.old", first);
  // first is back, but the answer stays 404 and the count stays at 2: no new choice is made within
  // the same second.
  EXPECT_EQ(harness->Get("/").status, 404);
  EXPECT_EQ(choices_so_far(), 2);
  // After a second of fake time a third choice finds first again.
  harness->clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(harness->Get("/").body, "first page");
  EXPECT_EQ(choices_so_far(), 3);

  // A completed update of the UI chooses again before the pages hear of it.
  WriteFile(third / "index.html", "third page");
  ServeManifest(FeedManifest(
      "stable", 1, {FeedEntry(kestrune::update::UI, "9.0.0", "p.zip", "unzip-replace", "ui")}));
  CheckedPlan();
  {
    // The stream and the preferred folder are set under the lock, so the chooser never sees one
    // without the other.
    TestConnection opened = OpenStream();
    std::lock_guard lock(mutex);
    stream.emplace(std::move(opened));
    preferred = third;
  }
  WaitForClients(1, 0);
  harness->updates.Publish(Kestrune::UpdateStage::Completed, "Update completed successfully", "",
                           1.0, true);
  // The count is already 4 when Publish returns, so the choice is made on the publishing thread.
  EXPECT_EQ(choices_so_far(), 4);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(stream->ReadUntil("uiReload").find("uiReload"), std::string::npos);
    // Nothing was pending on the stream when the choice ran, so the folder was chosen before the
    // uiReload notice was sent.
    EXPECT_FALSE(notice_pending_at_choice);
  }
  EXPECT_EQ(harness->Get("/").body, "third page");
  harness->server().Stop();
}

TEST_F(UpdateRoutesTest, AnAppliedUiIsServedThroughoutAndCopiedOnceComplete) {
  // The build layout: the stand-in UI beside the program.
  ServerSetup setup;
  // Four handler threads leave room for the poller's requests while the apply runs.
  setup.limits.handler_threads = 4;
  setup.ui_root = fs::path("inst") / "bin" / "ui";
  Start(setup);
  const fs::path bin_ui = harness->updates.ExecutableDir() / "ui";
  // The relative UI root from setup resolved to the folder beside the program.
  ASSERT_EQ(bin_ui, harness->root.path() / setup.ui_root);
  WriteFile(bin_ui / "index.html", "old page");
  EXPECT_EQ(harness->Get("/").body, "old page");
  const fs::path installed_ui = harness->updates.InstallRoot() / "ui";
  // As the host's choice: the installed UI before the one beside the program.
  harness->server().SetUiRootChooser([installed_ui, bin_ui] {
    return (fs::exists(installed_ui / "index.html") ? installed_ui : bin_ui).string();
  });

  // Writes a real zip package and a manifest for it into the feed folder, so the apply downloads
  // and unpacks it.
  FeedBuilder builder(feed_folder.path());
  ZipBuilder package;
  package.File("index.html", "new page").File("assets/app.js", "app");
  Component& ui = builder.AddZip(kestrune::update::UI, "1.1.0", "ui.zip", package);
  ui.mutable_install()->set_type("unzip-replace");
  ui.mutable_install()->set_target("ui");
  ui.mutable_install()->set_reload_ui(true);
  builder.Write();
  TestConnection stream = OpenStream();
  TestConnection events = OpenUpdateEvents();
  WaitForClients(1, 1);

  // A page asking for itself all through the update.
  std::atomic<bool> polling{true};
  std::atomic<int> polls{0};
  std::vector<int> failed_statuses;
  // Asks for the page every 5 ms until stopped; failed_statuses is written only by this thread and
  // read only after the join.
  std::thread poller([&] {
    while (polling.load()) {
      const int status = harness->Get("/").status;
      if (status != 200) failed_statuses.push_back(status);
      ++polls;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const HttpAnswer answer = harness->Post("/api/update/apply", "");
  // The reads go in order: the completed event, then the control reload on the update stream, then
  // the reload on the telemetry stream.
  const std::string completed = events.ReadUntil("Update completed successfully");
  const std::string reload =
      std::string("{\"type\":\"uiReload\",\"cacheBust\":\"") + kNow + "\"}";
  EXPECT_NE(events.ReadUntil(UpdateStreamEvent("control", reload)).find("event: control"),
            std::string::npos);
  EXPECT_EQ(stream.ReadUntil(reload), "data: " + reload);
  // Waits for two more polls after the reload notice, so at least one request is answered after
  // the switch before polling stops.
  const int polls_at_notice = polls.load();
  while (polls.load() < polls_at_notice + 2) std::this_thread::sleep_for(milliseconds(1));
  polling = false;
  poller.join();

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.rfind("{\"status\":\"started\",\"updates\":{", 0), 0u)
      << answer.body;
  EXPECT_NE(completed.find("{\"stage\":\"completed\",\"message\":\"Update completed successfully"),
            std::string::npos)
      << completed;
  EXPECT_TRUE(failed_statuses.empty()) << ::testing::PrintToString(failed_statuses);
  EXPECT_FALSE(fs::exists(bin_ui));  // retired by the update
  // Served from the installed UI, and the data folder holds the same files copied after
  // completion.
  EXPECT_EQ(harness->Get("/").body, "new page");
  EXPECT_EQ(ReadFile(harness->updates.DataDir() / "ui" / "index.html"), "new page");
  EXPECT_EQ(ReadFile(harness->updates.DataDir() / "ui" / "assets" / "app.js"), "app");
}

TEST_F(UpdateRoutesTest, TheVersionDocumentListsEveryComponentWithItsSource) {
  std::mutex mutex;
  std::vector<fs::path> reads;
  ServerSetup setup;
  // Records each file the server reads a version from. Only the service and updater files yield
  // versions; every other file yields an empty text.
  setup.file_versions = [&](const fs::path& file) {
    std::lock_guard lock(mutex);
    reads.push_back(file);
    if (file.filename() == "KestruneService") return std::string("5.6.7.8");
    if (file.filename() == "KestruneUpdater") return std::string("7.0.0.1");
    return std::string();
  };
  Start(setup);
  ASSERT_TRUE(Kestrune::WriteInstalledVersion(harness->registry, kestrune::update::DESKTOP,
                                              "1.2.0+abc"));
  ASSERT_TRUE(Kestrune::WriteInstalledVersion(harness->registry, kestrune::update::DLLS, "2.0"));
  ServeManifest(FeedManifest("stable", 1, {FeedEntry(kestrune::update::UI, "9.0.0", "p.zip")}));
  CheckedPlan();
  {
    // Drops the reads made during start and the check, so only the version route's reads remain.
    std::lock_guard lock(mutex);
    reads.clear();
  }

  const HttpAnswer answer = harness->Get("/api/version");
  EXPECT_EQ(answer.status, 200);
  // desktop drops "+abc"; service and updater come from the file reader; lhm reads an empty
  // version; dlls comes from the registry. ui alone is not latest, because the stored plan lists
  // UI 9.0.0.
  EXPECT_EQ(answer.body,
            std::string("{\"desktop\":{\"installed\":\"1.2.0\",\"isLatest\":true},"
                        "\"service\":{\"installed\":\"5.6.7.8\",\"isLatest\":true},"
                        "\"lhm\":{\"installed\":\"\",\"isLatest\":true},"
                        "\"ui\":{\"installed\":\"\",\"isLatest\":false},"
                        "\"dlls\":{\"installed\":\"2.0\",\"isLatest\":true},"
                        "\"smartctl\":{\"installed\":\"\",\"isLatest\":true},"
                        "\"updater\":{\"installed\":\"7.0.0.1\",\"isLatest\":true},"
                        "\"checkedAt\":\"") +
                kNow + "\"}");
  const fs::path bin = harness->updates.ExecutableDir();
  std::lock_guard lock(mutex);
  // The route reads exactly these three files, in this order.
  EXPECT_EQ(reads, (std::vector<fs::path>{bin / "KestruneUpdater", bin / "KestruneService",
                                          bin / "LHM" / "KestruneLHMService"}));
}

// The expected answers rank the sources: a non-zero program file version comes first, then the
// recorded UI version, then the base "Version" value. Four parts are cut to three, a 300-character
// text falls back to "0.0.0", and updatedAt appears only when it is set.
TEST_F(UpdateRoutesTest, TheAppVersionComesFromTheFirstSourceThatHasOne) {
  std::mutex mutex;
  std::string file_version;
  ServerSetup setup;
  setup.file_versions = [&](const fs::path&) {
    std::lock_guard lock(mutex);
    return file_version;
  };
  Start(setup);
  const struct {
    const char* name;
    std::string ui;
    std::string version;
    std::string updated_at;
    std::string file;
    std::string body;
  } cases[] = {
      {"nothing anywhere", "", "", "", "", "{\"version\":\"0.0.0\"}"},
      {"the recorded UI", "2.3.1", "", "", "", "{\"version\":\"2.3.1\"}"},
      {"four parts, with the update time", "2.3.1.45", "", "2024-03-05T07:08:09.045Z", "",
       "{\"version\":\"2.3.1\",\"updatedAt\":\"2024-03-05T07:08:09.045Z\"}"},
      {"a text too long to read", std::string(300, '9'), "", "", "", "{\"version\":\"0.0.0\"}"},
      {"the product version", "", "1.4.2.0", "", "", "{\"version\":\"1.4.2\"}"},
      // Manifest-made texts are escaped, not written as stored.
      {"a quote", "2.3\"1", "", "a\\b", "", "{\"version\":\"2.3\\\"1\",\"updatedAt\":\"a\\\\b\"}"},
      {"the program's own version", "2.3.1", "", "", "4.5.6.7", "{\"version\":\"4.5.6\"}"},
      {"a program version of zeros", "2.3.1", "", "", "0.0.0.0", "{\"version\":\"2.3.1\"}"},
  };
  // An empty value deletes the registry entry, so each case sees only its own values. SetString is
  // expected to return 0.
  const auto set = [this](const char* key, const char* name, const std::string& value) {
    const auto hive = kestrune::platform::RegistryHive::LocalMachine;
    if (value.empty()) {
      EXPECT_TRUE(harness->registry.DeleteValue(hive, key, name));
    } else {
      EXPECT_EQ(harness->registry.SetString(hive, key, name, value), 0);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(Kestrune::kUpdateComponentsKey, "UI", c.ui);
    set(Kestrune::kUpdateBaseKey, "Version", c.version);
    set(Kestrune::kUpdateBaseKey, Kestrune::kUpdatedAtValue, c.updated_at);
    {
      // The reader runs on server threads, so the version it returns is changed under the same
      // lock it takes.
      std::lock_guard lock(mutex);
      file_version = c.file;
    }
    // Each case asks the route anew, after all four sources have been set for that case.
    const HttpAnswer answer = harness->Get("/api/app/version");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
}  // namespace kestrune::testing
