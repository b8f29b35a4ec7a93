/*
 * Tests the update manager's feed side: which roots it tries and how it joins URLs and orders
 * versions, how it fetches, verifies and caches the manifest, how it builds a plan, and how it
 * downloads packages with progress and a size cap. The fixture serves a FeedBuilder folder from a
 * local fake server and points KESTRUNE_FEED_ROOT at it. It builds the manager lazily, records
 * every event and captures the service_engine log lines, so tests compare exact request targets,
 * log texts, event sequences and cache contents. Request targets carry a cache buster taken from
 * the rig's fake wall clock, which NowMs reproduces.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/service-engine/update/feed_builder.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/fake_environment.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate_authority.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;

using kestrune::testing::FakeCloudServer;
using kestrune::testing::ScriptedHttpAnswer;

// The variable that names the first feed root. Rows change it to reorder, break or replace roots,
// and the manager picks the change up on its next call.
constexpr const char* kFeedRootName = "KESTRUNE_FEED_ROOT";
// Stands for the build's built-in root in these tests: reserved, so the
// client refuses it before any lookup.
constexpr const char* kFeedTestBuiltInRoot = "https://updates.kestrune.invalid/main/";

// An event without its time stamp, for comparing whole sequences.
struct FeedSeenEvent {
  UpdateStage stage;
  std::string message;
  std::string component_id;
  double progress;
  bool terminal;
  // Leaving out the timestamp lets whole event vectors compare with the defaulted ==, which checks
  // every remaining field, while the fake clock's value is checked on its own where it matters.
  bool operator==(const FeedSeenEvent&) const = default;
};

// Lets gtest print a FeedSeenEvent when an expectation fails. The stage is printed as its integer
// value because the enum has no printer here.
std::ostream& operator<<(std::ostream& out, const FeedSeenEvent& event) {
  return out << "{" << static_cast<int>(event.stage) << ", \"" << event.message << "\", \""
             << event.component_id << "\", " << event.progress << ", " << event.terminal << "}";
}

// A manager over the test rig whose feed is a fake server on 127.0.0.1
// serving feed_'s folder, named by KESTRUNE_FEED_ROOT. The manager is made
// on first use, so a test may change the services before.
class UpdateFeedTest : public ::testing::Test {
 protected:
  // The sink is attached before anything runs, so warnings from the first call are captured.
  // Root() needs the server's port, so the variable is set only once server_ exists.
  UpdateFeedTest() {
    Logger::Instance().AttachSink(&sink_);
    server_.ServeFolder(feed_.Folder());
    rig_.environment.Set(kFeedRootName, Root());
    services_.built_in_feed_root = kFeedTestBuiltInRoot;
  }
  // Detaching in the destructor body keeps the singleton Logger from holding a pointer to sink_
  // after the member is destroyed.
  ~UpdateFeedTest() override { Logger::Instance().DetachSink(&sink_); }

  // With the default "/", this gives a root with a trailing slash. Root("/missing") gives a root
  // without one, and the tests pass such roots on to JoinFeedUrl.
  std::string Root(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }

  // The first call builds the manager from services_ and subscribes a recorder into events_. Later
  // edits to services_ reach the manager only after manager_ is reset, which
  // TheBuiltInKeyIsTrustedBesideTheKeyFolder does.
  UpdateManager& Manager() {
    if (!manager_) {
      manager_.emplace(services_);
      manager_->Subscribe([this](const UpdateEvent& event) { events_.push_back(event); });
    }
    return *manager_;
  }

  // Milliseconds of the fake wall clock, as the cache buster writes them.
  std::string NowMs() const {
    // Ticks divided by 10'000 give whole milliseconds, so a tick is 100 ns. For example,
    // 17'356'896'001'239'999 ticks give 1735689600123 and the remainder is dropped.
    return std::to_string(kestrune::platform::ToWallTicks(rig_.clock.WallNow()) / 10'000);
  }

  std::vector<FeedSeenEvent> SeenEvents() const {
    std::vector<FeedSeenEvent> seen;
    for (const UpdateEvent& event : events_) {
      seen.push_back({event.stage, event.message, event.component_id, event.progress, event.terminal});
    }
    return seen;
  }

  // Only entries of the service_engine category at exactly the given level are kept, in the order
  // they were logged. Entries from other categories never show up in these comparisons.
  std::vector<std::string> Lines(LogLevel level) const {
    std::vector<std::string> lines;
    for (const auto& entry : sink_.Entries()) {
      if (entry.category == LogCategory::service_engine && entry.level == level) {
        lines.push_back(entry.text);
      }
    }
    return lines;
  }

  // What the cache folder holds, sorted.
  std::vector<std::string> CacheEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads turn a missing cache folder into an empty list instead of an
    // exception. The loop ends as soon as ec is set, which the tests rely on after removing the
    // whole updates folder.
    for (fs::directory_iterator it(rig_.data_folder / "updates" / "cache", ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> RequestTargets() const {
    std::vector<std::string> targets;
    // The target is the path plus the query as the server received it. Tests use it to see whether
    // a cache buster was added and whether a fragment was left out.
    for (const auto& request : server_.Requests()) targets.push_back(request.target);
    return targets;
  }

  // Member order matters: rig_ comes first because feed_ and services_ initialise from it, and
  // server_ must exist before the constructor body asks for its port.
  kestrune::testing::UpdateTestRig rig_;
  FakeCloudServer server_;
  kestrune::testing::FeedBuilder feed_{rig_.temp / "feed"};
  kestrune::testing::CaptureLogSink sink_;
  UpdateManagerServices services_ = rig_.Services();
  std::optional<UpdateManager> manager_;
  std::vector<UpdateEvent> events_;
};

// A gate that notes every host and every address it is asked about.
class FeedRecordingGate final : public kestrune::platform::OutboundNetworkGate {
 public:
  // It hands the environment to the base gate, so the recording gate allows and refuses exactly
  // what a plain gate over the same environment would.
  explicit FeedRecordingGate(const kestrune::platform::Environment& environment)
      : OutboundNetworkGate(environment) {}

  // It records the host before deferring to the base. The lock is needed because the HTTP client
  // may ask from another thread, and the members are mutable because these overrides are const.
  bool CheckHost(std::string_view host) const override {
    std::lock_guard lock(mutex_);
    hosts_.emplace_back(host);
    return OutboundNetworkGate::CheckHost(host);
  }
  // It counts only addresses that IsLoopbackAddress rejects. A count of zero then shows that no
  // address outside the machine was ever offered to the gate.
  bool CheckAddress(const sockaddr* address) const override {
    std::lock_guard lock(mutex_);
    if (!IsLoopbackAddress(address)) ++foreign_addresses_;
    return OutboundNetworkGate::CheckAddress(address);
  }

  // Counts exact, case-sensitive matches of the host text over all calls so far.
  std::size_t HostAsked(const std::string& host) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(hosts_.begin(), hosts_.end(), host));
  }
  std::size_t ForeignAddresses() const {
    std::lock_guard lock(mutex_);
    return foreign_addresses_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> hosts_;
  mutable std::size_t foreign_addresses_ = 0;
};

// --- Roots, URL texts and the version order ---

TEST_F(UpdateFeedTest, FeedRootsKeepHttpsAndLoopbackHttpInOrder) {
  // A Row with no variable unsets KESTRUNE_FEED_ROOT. The roots column is the whole ordered list
  // FeedRoots should return, and the warnings column is every WARN that call logs.
  struct Row {
    const char* name;
    std::optional<std::string> variable;
    std::string settings_root;
    std::string channel;
    std::vector<std::string> roots;
    std::vector<std::string> warnings;
  };
  const std::string built_in = kFeedTestBuiltInRoot;
  const std::string refused = " refused: plain http is only allowed for loopback hosts";
  const std::vector<Row> rows = {
      {"defaults: the folder path setting is skipped silently", std::nullopt, "C:\\Kestrune_v2\\Update",
       "stable", {built_in + "stable"}, {}},
      {"scheme in capitals, empty channel", "HTTP://127.0.0.1:8080/", "", "",
       {"HTTP://127.0.0.1:8080/", built_in + "stable"}, {}},
      {"a folder path in the variable, a channel of its own", "/srv/feed", "https://mirror.example/feed",
       "beta", {"https://mirror.example/feed", built_in + "beta"}, {}},
      {"loopback names", "http://localhost:1/", "http://[::1]:2/f/", "stable",
       {"http://localhost:1/", "http://[::1]:2/f/", built_in + "stable"}, {}},
      {"plain http off the machine", "http://example.com/", "http://10.0.0.1/", "stable",
       {built_in + "stable"},
       {"Update feed root http://example.com/" + refused, "Update feed root http://10.0.0.1/" + refused}},
      {"user information hides the host", "http://127.0.0.1@example.com/", "http://127.0.0.1:1@example.com/",
       "stable", {built_in + "stable"},
       {"Update feed root http://127.0.0.1@example.com/" + refused,
        "Update feed root http://127.0.0.1:1@example.com/" + refused}},
      {"https anywhere", "https://example.com/", "", "stable", {"https://example.com/", built_in + "stable"}, {}},
  };
  // Each row starts from a cleared sink and a fresh ConfigSettings, so only the root and the
  // channel come from the row. FeedRoots reads the settings passed to it, not rig_.settings.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink_.Clear();
    if (row.variable) {
      rig_.environment.Set(kFeedRootName, *row.variable);
    } else {
      rig_.environment.Unset(kFeedRootName);
    }
    ConfigSettings settings;
    settings.updateFeedRoot = row.settings_root;
    settings.updateChannel = row.channel;
    EXPECT_EQ(Manager().FeedRoots(settings), row.roots);
    EXPECT_EQ(Lines(LogLevel::WARN), row.warnings);
  }
}

TEST(UpdateFeedTextTest, JoinFeedUrlAndTheCacheBuster) {
  struct JoinRow {
    std::string root;
    std::string relative;
    std::string joined;
  };
  // From the rows: exactly one '/' is kept between root and path; a path starting with '\' is
  // appended as is, dropping one backslash when the root already ends in one; an http(s) URL in
  // any case stands alone; and a root that is empty or not a URL leaves only the path. An empty
  // path returns the root unchanged.
  const std::vector<JoinRow> joins = {
      {"https://h/feed", "manifest.pb", "https://h/feed/manifest.pb"},
      {"https://h/feed/", "/manifest.pb", "https://h/feed/manifest.pb"},
      {"https://h/feed/", "manifest.pb", "https://h/feed/manifest.pb"},
      {"https://h/feed", "\\ui\\a.zip", "https://h/feed\\ui\\a.zip"},
      {"https://h/feed\\", "\\a.zip", "https://h/feed\\a.zip"},
      {"https://h/feed/", "HTTPS://other/pkg.zip", "HTTPS://other/pkg.zip"},
      {"https://h/feed/", "http://127.0.0.1/pkg.zip", "http://127.0.0.1/pkg.zip"},
      {"", "ui/a.zip", "ui/a.zip"},
      {"C:\\feed", "ui/a.zip", "ui/a.zip"},
      {"https://h/feed/", "", "https://h/feed/"},
  };
  for (const JoinRow& row : joins) {
    EXPECT_EQ(JoinFeedUrl(row.root, row.relative), row.joined) << row.root << " + " << row.relative;
  }

  const std::int64_t ticks = 17'356'896'001'239'999;  // ...123.9999 ms: whole ms only
  // The parameter is added with '?' when the URL has no query and with '&' after an existing one,
  // so "?x=1" becomes "?x=1&t=…".
  EXPECT_EQ(AppendCacheBuster("https://h/manifest.pb", ticks), "https://h/manifest.pb?t=1735689600123");
  EXPECT_EQ(AppendCacheBuster("https://h/manifest.pb?x=1", ticks),
            "https://h/manifest.pb?x=1&t=1735689600123");
}

TEST(UpdateFeedTextTest, VersionsParseAndOrderAsThePlanComparesThem) {
  struct ParseRow {
    std::string text;
    std::int32_t major, minor, patch, build;
    std::string core;
  };
  // From the rows: core is the text before the first '+', and build is a leading integer read
  // after it, up to the next '+' ("+2+3" gives 2, "+build.7" gives 0). Only the first three dotted
  // fields are read, each as a signed 32-bit number with trailing junk ignored. A field that is
  // empty, does not start with a digit or sign, or overflows gives 0, so "2147483648" reads as 0
  // and "-2147483648" keeps its value.
  const std::vector<ParseRow> parses = {
      {"1.2.3+45", 1, 2, 3, 45, "1.2.3"},
      {"2.1.0+build.7", 2, 1, 0, 0, "2.1.0"},
      {"1.2.3.9", 1, 2, 3, 0, "1.2.3.9"},
      {"v2.0.0", 0, 0, 0, 0, "v2.0.0"},
      {" 1.2", 0, 2, 0, 0, " 1.2"},
      {"-3.4x.5", -3, 4, 5, 0, "-3.4x.5"},
      {"1..3", 1, 0, 3, 0, "1..3"},
      {"2147483647.2147483648.-2147483648", 2147483647, 0, -2147483648, 0,
       "2147483647.2147483648.-2147483648"},
      {"99999999999999999999.1", 0, 1, 0, 0, "99999999999999999999.1"},
      {"1.0+", 1, 0, 0, 0, "1.0"},
      {"1.0+2+3", 1, 0, 0, 2, "1.0"},
      {"-", 0, 0, 0, 0, "-"},
      {"", 0, 0, 0, 0, ""},
  };
  for (const ParseRow& row : parses) {
    const ParsedVersion parsed = ParseVersion(row.text);
    EXPECT_EQ(parsed.raw, row.text);
    EXPECT_EQ(parsed.core, row.core) << row.text;
    EXPECT_EQ((std::vector<std::int32_t>{parsed.major, parsed.minor, parsed.patch, parsed.build}),
              (std::vector<std::int32_t>{row.major, row.minor, row.patch, row.build}))
        << row.text;
  }

  struct OrderRow {
    std::string manifest;
    std::string installed;
    bool newer;
  };
  // The comparison runs in order: the three numbers first; then, when the cores are equal, the
  // build number; otherwise the cores compared as unsigned bytes, where a prefix sorts first. For
  // example, "0.0.0" over "" has equal numbers (all 0) and differing cores, and "0.0.0" sorts
  // after the empty text, so it counts as newer.
  const std::vector<OrderRow> orders = {
      {"1.2.10", "1.2.9", true},           // numbers, not text, decide first
      {"1.2.9", "1.2.10", false},
      {"1.2.3", "1.2.3", false},
      {"2.0", "1.9.9", true},
      {"1.3.0", "1.2.99", true},
      {"1.2.3+5", "1.2.3+4", true},
      {"1.2.3+5", "1.2.3", true},          // equal cores, 5 > 0
      {"1.2.3+4", "1.2.3+4", false},
      {"1.2.3+4", "1.2.3+5", false},
      {"1.2.3-beta", "1.2.3", true},       // a text sorts after its prefix
      {"1.2.3", "1.2.3-beta", false},
      {"01.2", "1.2", false},              // equal numbers; "0" sorts before "1"
      {"v2.0.0", "1.0.0", false},          // the first field reads as 0
      {"1.2.3.9", "1.2.3.1", true},
      {"0.0.0", "", true},                 // not installed: the cores differ
      {"", "", false},
      {"1.2.3+9", "1.2.3.0+1", false},     // cores differ: "1.2.3" is a prefix
      {"1.0.0\xC3\xA9", "1.0.0z", true},   // bytes compare unsigned
  };
  for (const OrderRow& row : orders) {
    EXPECT_EQ(IsNewerVersion(row.manifest, row.installed), row.newer)
        << row.manifest << " over " << row.installed;
  }
}

// --- The manifest ---

// The manifest and then its signature, each asked for past any cache, and
// one copy of each kept.
TEST_F(UpdateFeedTest, TheManifestRequestBypassesCachesAndLeavesOneCopyInTheCache) {
  feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "zip bytes");
  feed_.Write();
  // Moving the fake clock makes the t= value specific to this moment. Both requests carry the same
  // value because the clock does not move between them.
  rig_.clock.Advance(std::chrono::milliseconds(1234));

  const std::optional<kestrune::update::Manifest> manifest = Manager().LoadManifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->SerializeAsString(), feed_.Manifest().SerializeAsString());

  const auto requests = server_.Requests();
  // Exactly two requests: the first root served both files, so no fallback root was asked.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.Header("User-Agent"), "KestruneService/1.0");
    EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
  }
  // Both the manifest and its signature carry the cache buster, alongside the no-cache header
  // checked above.
  EXPECT_EQ(requests[0].target, "/manifest.pb?t=" + NowMs());
  EXPECT_EQ(requests[1].target, "/manifest.pb.sig?t=" + NowMs());
  // Only the two final files are left in the cache: no part file and no extra copy.
  EXPECT_EQ(CacheEntries(), (std::vector<std::string>{"manifest.pb", "manifest.pb.sig"}));
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.data_folder / "updates" / "cache" / "manifest.pb"),
            feed_.Manifest().SerializeAsString());
  EXPECT_TRUE(Lines(LogLevel::WARN).empty());
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

TEST_F(UpdateFeedTest, AChannelMismatchIsWarnedLowerCasedAndTheManifestStillUsed) {
  struct Row {
    std::string configured;
    std::string published;
    std::vector<std::string> warnings;
  };
  // From the rows: the channels are compared without regard to case; an empty value on either side
  // skips the check; and the warning quotes both channels in lower case. The manifest is returned
  // as published either way.
  const std::vector<Row> rows = {
      {"stable", "STABLE", {}},
      {"", "beta", {}},
      {"Stable", "", {}},
      {"Stable", "Beta", {"Manifest channel 'beta' does not match configured channel 'stable'"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.configured + " / " + row.published);
    sink_.Clear();
    // The manager reads rig_.settings at each call, so every row's channel applies without
    // building a new manager.
    rig_.settings.updateChannel = row.configured;
    feed_.Manifest().set_channel(row.published);
    feed_.Write();
    const std::optional<kestrune::update::Manifest> manifest = Manager().LoadManifest();
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->channel(), row.published);
    EXPECT_EQ(Lines(LogLevel::WARN), row.warnings);
  }
}

// Every root refuses or is unreachable: one WARN per root in order, then
// the ERROR, a failed check and the last plan kept. After the shutdown mark
// nothing reaches the feed at all.
TEST_F(UpdateFeedTest, WithEveryRootDownTheCheckFailsAndKeepsTheLastPlan) {
  feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "zip");
  feed_.Write();
  // A first successful check sets up the last plan and the cached files that the failed check
  // below must leave alone.
  ASSERT_TRUE(Manager().CheckForUpdates(true).has_value());
  events_.clear();
  sink_.Clear();

  // ClosedLoopbackPort gives a root that refuses connections, a different failure from the 404 of
  // the second root.
  const std::string closed = "http://127.0.0.1:" + std::to_string(kestrune::testing::ClosedLoopbackPort());
  rig_.environment.Set(kFeedRootName, closed + "/a/");
  rig_.settings.updateFeedRoot = Root("/missing");  // 404
  rig_.settings.updateChannel = "Beta";
  EXPECT_FALSE(Manager().CheckForUpdates(true).has_value());

  const std::string ms = NowMs();
  // There is one WARN per root, in FeedRoots order. The built-in root gets its URL and warning
  // like the others, and the channel keeps its original case ("Beta") in the URL.
  EXPECT_EQ(Lines(LogLevel::WARN),
            (std::vector<std::string>{
                "Remote manifest unavailable at " + closed + "/a/manifest.pb?t=" + ms + " (trying next)",
                "Remote manifest unavailable at " + Root("/missing/manifest.pb?t=") + ms + " (trying next)",
                std::string("Remote manifest unavailable at ") + kFeedTestBuiltInRoot +
                    "Beta/manifest.pb?t=" + ms + " (trying next)"}));
  EXPECT_EQ(Lines(LogLevel::ERROR),
            std::vector<std::string>{"Remote manifest not available (no update feed reachable)"});
  EXPECT_EQ(SeenEvents(), (std::vector<FeedSeenEvent>{
                              {UpdateStage::Failed, "Failed to load update manifest", "", 0.0, true}}));
  // The failed check keeps the previous plan's manifest and cached files instead of clearing them.
  EXPECT_EQ(Manager().GetLastManifest().components.size(), 1u);
  EXPECT_EQ(CacheEntries(), (std::vector<std::string>{"manifest.pb", "manifest.pb.sig"}));

  // Once MarkShuttingDown has been called, LoadManifest fails even with a good root set, and the
  // request count proves nothing was sent.
  const std::size_t requests = server_.RequestCount();
  rig_.settings.updateFeedRoot = "";
  rig_.environment.Set(kFeedRootName, Root());
  Manager().MarkShuttingDown();
  EXPECT_FALSE(Manager().LoadManifest().has_value());
  EXPECT_EQ(server_.RequestCount(), requests);
}

// What the first root answers decides whether the second is asked. Error
// pages and cut bodies are unavailable manifests, never parsed; a body that
// is not a manifest ends the check; an empty one is an empty manifest.
TEST_F(UpdateFeedTest, TheFirstRootsAnswerDecidesWhetherTheNextIsTried) {
  feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "zip");
  feed_.Write();
  ScriptedHttpAnswer cut(200, std::string(64, 'm'));
  cut.form = ScriptedHttpAnswer::Form::kHalfThenClose;
  struct Row {
    const char* name;
    ScriptedHttpAnswer first;
    std::optional<std::size_t> components;  // nothing: the check fails
    bool second_asked;
    std::vector<std::string> errors;
  };
  // In the rows, 404s, 5xx responses and truncated bodies count as unavailable, so the next root
  // is tried. A complete 200 body is final: if it does not parse, the check fails without a
  // fallback, and an empty body parses as a manifest with no components.
  const std::vector<Row> rows = {
      {"404 with a page", ScriptedHttpAnswer(404, "<html><body>Not Found</body></html>"), 1, true, {}},
      {"500 with an empty body", ScriptedHttpAnswer(500), 1, true, {}},
      {"cut short", cut, 1, true, {}},
      {"not a manifest", ScriptedHttpAnswer(200, "not a manifest"), std::nullopt, false,
       {"Failed to parse manifest protobuf"}},
      {"empty", ScriptedHttpAnswer(200, ""), 0, false, {}},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each round uses its own path, so answers scripted for an earlier round cannot be served
    // again.
    const std::string first = "/first" + std::to_string(++round) + "/";
    server_.Answer("GET", first + "manifest.pb", row.first);
    // A body that arrives whole is signed, so that what it holds decides.
    server_.Answer("GET", first + "manifest.pb.sig",
                   ScriptedHttpAnswer(200, kestrune::testing::FeedSigningKey::Feed().Sign(row.first.body)));
    rig_.environment.Set(kFeedRootName, Root(first));
    // The second root is the fake server's root, which serves feed_'s folder with its one signed
    // UI entry.
    rig_.settings.updateFeedRoot = Root();
    sink_.Clear();
    events_.clear();
    const std::size_t before = server_.RequestCount();

    const std::optional<UpdatePlan> plan = Manager().CheckForUpdates(true);
    ASSERT_EQ(plan.has_value(), row.components.has_value());
    if (plan) {
      EXPECT_EQ(plan->components.size(), *row.components);
    }
    // One request for a manifest that is not there, two (manifest and
    // signature) for one that is.
    EXPECT_EQ(server_.RequestCount() - before, row.second_asked ? 3u : 2u);
    EXPECT_EQ(Lines(LogLevel::ERROR), row.errors);
    const std::vector<std::string> warnings = Lines(LogLevel::WARN);
    ASSERT_EQ(warnings.size(), row.second_asked ? 1u : 0u);
    if (row.second_asked) {
      EXPECT_EQ(warnings[0],
                "Remote manifest unavailable at " + Root(first) + "manifest.pb?t=" + NowMs() + " (trying next)");
    }
    // The single event tells the three outcomes apart: a failure is terminal; an empty plan is a
    // terminal Checking event; a plan with components is a non-terminal Checking event.
    const FeedSeenEvent outcome =
        !plan                      ? FeedSeenEvent{UpdateStage::Failed, "Failed to load update manifest", "", 0.0, true}
        : plan->components.empty() ? FeedSeenEvent{UpdateStage::Checking, "No updates available", "", 0.0, true}
                                   : FeedSeenEvent{UpdateStage::Checking, "Updates available", "", 0.0, false};
    EXPECT_EQ(SeenEvents(), std::vector<FeedSeenEvent>{outcome});
    // The cache holds complete manifests and signatures only, never a part
    // file.
    for (const std::string& name : CacheEntries()) {
      EXPECT_TRUE(name == "manifest.pb" || name == "manifest.pb.sig") << name;
    }
  }
}

TEST_F(UpdateFeedTest, AnHttpsFeedIsReachedOnlyThroughItsGateAndAValidCertificate) {
  // The TLS rig serves the same feed folder over https. Its connect-to mapping sends its base
  // URL's name to the local TLS server.
  kestrune::testing::FakeCloudRig tls;  // open gate, test CA, connect-to mapping
  tls.Server().ServeFolder(feed_.Folder());
  feed_.Write();
  const std::string tls_root = std::string(kestrune::testing::FakeCloudRig::kBaseUrl) + "/";
  kestrune::testing::TestCertificateAuthority foreign("Foreign CA");
  kestrune::testing::FakeEnvironment closed_environment;
  const kestrune::platform::OutboundNetworkGate closed_gate(closed_environment);
  const FeedRecordingGate recording_gate(closed_environment);

  struct Row {
    const char* name;
    std::string root;
    kestrune::platform::HttpClientOptions options;
    bool served_by_tls;
  };
  // Both option sets start from the rig's settings. The untrusted one swaps in a CA bundle that
  // did not issue the server's certificate, so the handshake must fail.
  kestrune::platform::HttpClientOptions trusted = tls.ClientOptions();
  kestrune::platform::HttpClientOptions untrusted = tls.ClientOptions();
  untrusted.ca_bundle_pem = foreign.CertificatePem();
  // A public name sent to the local server if it ever got past the gate.
  kestrune::platform::HttpClientOptions gated;
  // If the closed gate ever let example.com through, the mapping would route it to the TLS server,
  // whose connection count would then rise.
  gated.gate = &closed_gate;
  gated.connect_to = {"example.com:443:127.0.0.1:" + std::to_string(tls.Server().Port())};
  // No mapping: past the gate the name would really be looked up.
  kestrune::platform::HttpClientOptions unmapped;
  unmapped.gate = &recording_gate;
  const std::vector<Row> rows = {
      {"test CA", tls_root, trusted, true},
      {"foreign CA", tls_root, untrusted, false},
      {"closed gate", "https://example.com/", gated, false},
      {"closed gate, no mapping", "https://example.com/", unmapped, false},
  };
  // Each row builds its own manager with a copy of services_ and the row's HTTP options. The
  // fixture's Manager(), and so events_, is not used here.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink_.Clear();
    const std::size_t tls_connections = tls.Server().ConnectionCount();
    const std::size_t local_requests = server_.RequestCount();
    rig_.environment.Set(kFeedRootName, row.root);
    // The local plain-http feed is the fallback root behind the row's root, so every row still
    // loads a manifest.
    rig_.settings.updateFeedRoot = Root();  // the local feed behind it
    UpdateManagerServices services = services_;
    services.http = row.options;
    UpdateManager manager(services);

    ASSERT_TRUE(manager.LoadManifest().has_value());
    // Each feed is asked for the manifest and its signature.
    if (row.served_by_tls) {
      EXPECT_EQ(tls.Server().RequestCount(), 2u);
      EXPECT_EQ(server_.RequestCount(), local_requests);
      EXPECT_TRUE(Lines(LogLevel::WARN).empty());
      continue;
    }
    // Every failure at the first root, whether a certificate or gate refusal, costs one WARN and
    // sends both requests to the fallback.
    EXPECT_EQ(server_.RequestCount(), local_requests + 2);
    EXPECT_EQ(Lines(LogLevel::WARN),
              std::vector<std::string>{"Remote manifest unavailable at " + row.root + "manifest.pb?t=" +
                                       NowMs() + " (trying next)"});
    if (std::string(row.name) == "closed gate") {
      EXPECT_EQ(tls.Server().ConnectionCount(), tls_connections);  // no socket at all
    }
  }
  // Asked once, before any lookup: a lookup asks again for the name it
  // resolves, and a socket for its address. Only the local feed's loopback
  // address came up.
  EXPECT_EQ(recording_gate.HostAsked("example.com"), 1u);
  // Only the unmapped row used recording_gate, and its host was checked once before any lookup. No
  // non-loopback address reached the gate.
  EXPECT_EQ(recording_gate.ForeignAddresses(), 0u);
}

// --- The plan ---

TEST_F(UpdateFeedTest, ThePlanListsNewerEntriesInManifestOrderAndReportsOnce) {
  // Installed versions go into the registry the manager reads, so DESKTOP 2.0.0 makes the equal
  // manifest entry not newer.
  ASSERT_TRUE(WriteInstalledVersion(rig_.registry, kestrune::update::UI, "1.2.9"));
  ASSERT_TRUE(WriteInstalledVersion(rig_.registry, kestrune::update::DESKTOP, "2.0.0"));
  feed_.Add(kestrune::update::UI, "1.2.10", "ui/ui.zip", "ui").set_id("ui-web");
  feed_.Add(kestrune::update::DESKTOP, "2.0.0", "desktop.bin", "same");
  // An entry with an unspecified name is left out of the plan even though its version is higher
  // than anything installed.
  feed_.Add(kestrune::update::COMPONENT_NAME_UNSPECIFIED, "9.9.9", "x.bin", "x");
  feed_.Add(kestrune::update::DLLS, "0.0.0", "dlls.zip", "dlls");
  feed_.Add(kestrune::update::DLLS, "", "dlls-empty.zip", "dlls");  // "" is not newer than ""
  // A second UI entry is kept as its own plan item, and its package_url is used as the package
  // source instead of its relative path.
  feed_.Add(kestrune::update::UI, "1.3.0", "ui/ui-1.3.0.zip", "ui").set_package_url("https://cdn.example/ui.zip");
  feed_.Write();

  const std::optional<UpdatePlan> plan = Manager().CheckForUpdates(true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->manifest.SerializeAsString(), feed_.Manifest().SerializeAsString());
  struct Expected {
    kestrune::update::ComponentName name;
    std::string version, installed, source;
  };
  const std::vector<Expected> expected = {
      {kestrune::update::UI, "1.2.10", "1.2.9", "ui/ui.zip"},
      {kestrune::update::DLLS, "0.0.0", "", "dlls.zip"},
      {kestrune::update::UI, "1.3.0", "1.2.9", "https://cdn.example/ui.zip"},
  };
  // The order of the plan is the manifest order of the kept entries: 1.2.10 first, then the DLLS
  // entry, then 1.3.0. Both UI items compare against the same installed 1.2.9.
  ASSERT_EQ(plan->components.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ComponentUpdate& update = plan->components[i];
    EXPECT_EQ(update.component.name(), expected[i].name);
    EXPECT_EQ(update.component.version(), expected[i].version);
    EXPECT_EQ(update.installed_version, expected[i].installed);
    EXPECT_EQ(update.package_source, fs::path(expected[i].source));
    // A check only plans, so local_package stays empty until a package is fetched.
    EXPECT_TRUE(update.local_package.empty());
  }
  EXPECT_EQ(plan->components[0].component.id(), "ui-web");

  EXPECT_EQ(SeenEvents(),
            (std::vector<FeedSeenEvent>{{UpdateStage::Checking, "Updates available", "", 0.0, false}}));
  // The event is stamped from the rig's fake clock, in the same ticks that ToWallTicks produces.
  EXPECT_EQ(events_[0].timestamp, kestrune::platform::ToWallTicks(rig_.clock.WallNow()));
  EXPECT_EQ(Lines(LogLevel::INFO),
            (std::vector<std::string>{"Building update plan...", "Update plan built: 3 component(s)"}));
  EXPECT_EQ(Manager().GetLastManifest().components.size(), 3u);
  EXPECT_EQ(Manager().GetInstalledVersions().versions.at(kestrune::update::UI), "1.2.9");

  // An unreadable store fails the check and keeps the plan and the cache.
  // It already fails the manifest: without the time of the last accepted
  // one, an older manifest could not be told from a current one.
  const fs::path hive = rig_.registry.HivePath(kestrune::platform::RegistryHive::LocalMachine);
  fs::remove(hive);
  fs::create_directories(hive);
  events_.clear();
  sink_.Clear();
  EXPECT_FALSE(Manager().CheckForUpdates(true).has_value());
  EXPECT_EQ(SeenEvents(), (std::vector<FeedSeenEvent>{
                              {UpdateStage::Failed, "Failed to load update manifest", "", 0.0, true}}));
  EXPECT_EQ(Lines(LogLevel::ERROR), std::vector<std::string>{"Failed to open Kestrune registry: 21"});
  // The failed check keeps the last manifest, and GetInstalledVersions still answers with the
  // versions it read earlier.
  EXPECT_EQ(Manager().GetLastManifest().components.size(), 3u);
  EXPECT_EQ(Manager().GetInstalledVersions().versions.at(kestrune::update::DESKTOP), "2.0.0");
}

// --- Package fetch ---

// Events of a fetch, for comparing texts and progress.
struct FeedEventView {
  std::string message;
  double progress;
  bool operator==(const FeedEventView&) const = default;
};

// Every event is checked to be a non-terminal Downloading event for the given id, so callers pass
// events that come from one fetch only. A fresh fixture per test guarantees this.
std::vector<FeedEventView> FeedDownloadEvents(const std::vector<UpdateEvent>& events, const std::string& id) {
  std::vector<FeedEventView> views;
  for (const UpdateEvent& event : events) {
    EXPECT_EQ(event.stage, UpdateStage::Downloading);
    EXPECT_EQ(event.component_id, id);
    EXPECT_FALSE(event.terminal);
    views.push_back({event.message, event.progress});
  }
  return views;
}

TEST_F(UpdateFeedTest, ARelativePackageComesFromTheFeedWithProgressPerPercent) {
  const std::size_t kSize = 10 * 1024 * 1024;
  std::string bytes(kSize, '\0');
  // The bytes vary with position, so a block that is dropped, repeated or shifted changes the
  // content and fails the comparison.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 31 + i / 7919) & 0xff);
  // The cached file is named after the last segment of the relative path, not the whole path.
  kestrune::update::Component& component = feed_.Add(kestrune::update::UI, "1.2.0", "ui/ui-1.2.0.zip", bytes);
  component.set_id("ui-web");

  fs::path out;
  ASSERT_TRUE(Manager().EnsureLocalPackage(component, out));
  const fs::path cached = rig_.data_folder / "updates" / "cache" / "ui-1.2.0.zip";
  EXPECT_EQ(out, cached);
  EXPECT_TRUE(kestrune::testing::ReadFile(cached) == bytes);
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{"ui-1.2.0.zip"});
  // A single request: the first root served the package, and its relative URL got the cache
  // buster.
  EXPECT_EQ(RequestTargets(), std::vector<std::string>{"/ui/ui-1.2.0.zip?t=" + NowMs()});

  const std::vector<FeedEventView> views = FeedDownloadEvents(events_, "ui-web");
  ASSERT_GE(views.size(), 4u);
  EXPECT_EQ(views.front(), (FeedEventView{"Downloading package from " + Root("/ui/ui-1.2.0.zip?t=") + NowMs(), 0.0}));
  EXPECT_EQ(views.back(), (FeedEventView{"Package fetched: ui-1.2.0.zip", 1.0}));
  // The opening "from" event and the closing "fetched" event are dropped, leaving only the
  // progress reports.
  const std::vector<FeedEventView> progress(views.begin() + 1, views.end() - 1);
  // One per 1 % of growth; 32-KiB blocks overshoot each step a little.
  EXPECT_GE(progress.size(), 75u);
  EXPECT_LE(progress.size(), 101u);
  EXPECT_GT(progress.front().progress, 0.0);
  // The first report follows the first block, so its progress is at most 32768 / 10485760, which
  // is 0.003125.
  EXPECT_LE(progress.front().progress, 32768.0 / kSize);
  EXPECT_EQ(progress.back(), (FeedEventView{"Downloading (10.0/10.0 MB) (ui-web)", 1.0}));
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_TRUE(progress[i].message.starts_with("Downloading (")) << progress[i].message;
    EXPECT_TRUE(progress[i].message.ends_with("/10.0 MB) (ui-web)")) << progress[i].message;
    if (i > 0) {
      EXPECT_GE(progress[i].progress, progress[i - 1].progress);
    }
  }
  // 1.5 MiB of 10 reads "1.5": one decimal of MiB, rounded.
  const auto at_half = std::find_if(progress.begin(), progress.end(),
                                    [](const FeedEventView& view) { return view.progress >= 0.5; });
  ASSERT_NE(at_half, progress.end());
  EXPECT_TRUE(at_half->message == "Downloading (5.0/10.0 MB) (ui-web)" ||
              at_half->message == "Downloading (5.1/10.0 MB) (ui-web)")
      << at_half->message;
}

TEST_F(UpdateFeedTest, WithoutALengthEveryBlockIsReportedAtZero) {
  ScriptedHttpAnswer unsized(200, std::string(200 * 1024, 'u'));
  // Without Content-Length, the total is unknown, so no fraction can be computed.
  unsized.form = ScriptedHttpAnswer::Form::kWithoutLength;
  server_.Answer("GET", "/desktop.bin", unsized);
  kestrune::update::Component component;
  component.set_name(kestrune::update::DESKTOP);  // no id: the display name
  component.set_package_url("desktop.bin");

  fs::path out;
  ASSERT_TRUE(Manager().EnsureLocalPackage(component, out));
  EXPECT_EQ(fs::file_size(out), 200u * 1024);
  const std::vector<FeedEventView> views = FeedDownloadEvents(events_, "Desktop");
  ASSERT_GE(views.size(), 3u);
  EXPECT_EQ(views.back(), (FeedEventView{"Package fetched: desktop.bin", 1.0}));
  for (std::size_t i = 1; i + 1 < views.size(); ++i) {
    // Each middle event carries "Downloading..." with the display name and progress 0, and only
    // the final event reaches 1.0.
    EXPECT_EQ(views[i], (FeedEventView{"Downloading... (Desktop)", 0.0}));
  }
  // At least one report per 32-KiB block.
  EXPECT_GE(views.size() - 2, 200u / 32);
}

// A full URL is fetched exactly as written, without the time parameter, and
// cached under its last segment.
TEST_F(UpdateFeedTest, AFullUrlIsFetchedAsWrittenUnderItsLastSegment) {
  feed_.WriteFile("abs/pkg.zip", "package");
  kestrune::update::Component component;
  component.set_name(kestrune::update::UPDATER);
  // The query and fragment test what is sent and what gives the cache file its name.
  component.set_package_url(Root("/abs/pkg.zip?x=1#frag"));

  fs::path out;
  ASSERT_TRUE(Manager().EnsureLocalPackage(component, out));
  EXPECT_EQ(out, rig_.data_folder / "updates" / "cache" / "pkg.zip");
  EXPECT_EQ(kestrune::testing::ReadFile(out), "package");
  // The fragment is not sent and no t= is added, while the existing query is kept exactly.
  EXPECT_EQ(RequestTargets(), std::vector<std::string>{"/abs/pkg.zip?x=1"});
  const std::vector<FeedEventView> views = FeedDownloadEvents(events_, "Updater");
  ASSERT_GE(views.size(), 2u);
  // The event message keeps the URL exactly as written, fragment included, unlike the request.
  EXPECT_EQ(views.front(), (FeedEventView{"Downloading package from " + Root("/abs/pkg.zip?x=1#frag"), 0.0}));
  EXPECT_EQ(views.back(), (FeedEventView{"Package fetched: pkg.zip", 1.0}));
}

TEST_F(UpdateFeedTest, FetchToFileNamesTheCacheFileAfterTheUrl) {
  feed_.WriteFile("dir/pkg.zip", "zip");
  feed_.WriteFile("dir/index", "folder answer");
  // The scripted answer for "/dir/" takes over from the served folder, so a body of "slash" shows
  // which request was made.
  server_.Answer("GET", "/dir/", ScriptedHttpAnswer(200, "slash"));
  struct Row {
    std::string url;
    std::optional<std::string> cached;  // nothing: refused before any request
  };
  // From the rows: the cache name is the last path segment without query or fragment; an empty
  // last segment gives "package.bin"; and a last segment of "." or ".." is refused before any
  // request, leaving out untouched.
  const std::vector<Row> rows = {
      {Root("/dir/pkg.zip?x#y"), "pkg.zip"},
      {Root("/dir/"), "package.bin"},
      {Root("/dir/?q=1"), "package.bin"},
      {Root("/dir/."), std::nullopt},
      {Root("/dir/.."), std::nullopt},
      {Root("/dir/..?x"), std::nullopt},
  };
  const fs::path folder = rig_.temp / "fetched";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const std::size_t before = server_.RequestCount();
    fs::path out = "unchanged";
    EXPECT_EQ(Manager().FetchToFile(row.url, folder, out, {}), row.cached.has_value());
    if (row.cached) {
      EXPECT_EQ(out, folder / *row.cached);
      EXPECT_EQ(server_.RequestCount(), before + 1);
    } else {
      EXPECT_EQ(out, fs::path("unchanged"));
      EXPECT_EQ(server_.RequestCount(), before);
    }
  }
  // Both trailing-slash rows wrote package.bin, and the later one left "slash" in it.
  EXPECT_EQ(kestrune::testing::ReadFile(folder / "package.bin"), "slash");
  // The ".." rows wrote nothing outside the target folder, and the served file next to it is still
  // there.
  EXPECT_TRUE(fs::exists(rig_.temp / "feed" / "dir" / "pkg.zip"));
  EXPECT_FALSE(fs::exists(rig_.temp / "pkg.zip"));
}

TEST_F(UpdateFeedTest, AnUnreachableFirstRootCostsOneWarning) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(kestrune::testing::ClosedLoopbackPort()) + "/";
  rig_.environment.Set(kFeedRootName, closed);
  rig_.settings.updateFeedRoot = Root("/mirror");
  feed_.WriteFile("mirror/ui/ui.zip", "ui");
  kestrune::update::Component component;
  component.set_name(kestrune::update::UI);
  component.set_package_url("ui/ui.zip");

  fs::path out;
  ASSERT_TRUE(Manager().EnsureLocalPackage(component, out));
  EXPECT_EQ(kestrune::testing::ReadFile(out), "ui");
  // The unreachable first root costs one WARN and no ERROR, because the mirror then serves the
  // package.
  EXPECT_EQ(Lines(LogLevel::WARN),
            std::vector<std::string>{"Package not available at " + closed + "ui/ui.zip?t=" + NowMs() +
                                     " (trying next)"});
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
  const std::vector<FeedEventView> views = FeedDownloadEvents(events_, "UI");
  // Each root tried gets its own "Downloading package from" event, in root order.
  EXPECT_EQ(views.front().message, "Downloading package from " + closed + "ui/ui.zip?t=" + NowMs());
  EXPECT_EQ(views[1].message, "Downloading package from " + Root("/mirror/ui/ui.zip?t=") + NowMs());
}

// A package longer than its entry declares is stopped there and refused,
// from the root that served it (the next root is not asked), and nothing of
// it stays in the cache; a declared size of 0 caps nothing.
TEST_F(UpdateFeedTest, APackageLongerThanItsDeclaredSizeIsRefused) {
  rig_.settings.updateFeedRoot = Root("/mirror");
  const std::string package(200 * 1024, 'p');
  feed_.WriteFile("ui/ui.zip", package);
  feed_.WriteFile("mirror/ui/ui.zip", package);
  // In the rows, a declared size caps the download: one byte over is already refused. A size equal
  // to the body passes, and 0 sets no cap.
  const struct {
    const char* name;
    std::string url;
    std::uint64_t size;
    UpdateManager::PackageFetch outcome;
  } rows[] = {
      {"relative, one byte over", "ui/ui.zip", package.size() - 1, UpdateManager::PackageFetch::kOversized},
      {"absolute, far over", Root("/ui/ui.zip"), 1000, UpdateManager::PackageFetch::kOversized},
      {"exactly the size", "ui/ui.zip", package.size(), UpdateManager::PackageFetch::kFetched},
      {"no size declared", Root("/ui/ui.zip"), 0, UpdateManager::PackageFetch::kFetched},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the cache for each row keeps a file fetched in an earlier row from satisfying a
    // later one.
    fs::remove_all(rig_.data_folder / "updates" / "cache");
    sink_.Clear();
    kestrune::update::Component component;
    component.set_name(kestrune::update::UI);
    component.set_id("ui-main");
    component.set_package_url(row.url);
    component.set_size(row.size);
    const std::size_t before = server_.RequestCount();

    fs::path out;
    EXPECT_EQ(Manager().FetchPackage(component, out), row.outcome);
    // The oversized package still cost only one request: the mirror root behind it was not asked.
    EXPECT_EQ(server_.RequestCount(), before + 1);
    if (row.outcome == UpdateManager::PackageFetch::kFetched) {
      EXPECT_EQ(kestrune::testing::ReadFile(out), package);
      EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(Lines(LogLevel::ERROR),
                std::vector<std::string>{"Package size mismatch for component ui-main"});
      // After a refusal the cache is empty, so the following EnsureLocalPackage cannot find an
      // earlier copy and refuses as well.
      EXPECT_TRUE(CacheEntries().empty());
      EXPECT_FALSE(Manager().EnsureLocalPackage(component, out));
    }
  }
}

// Nothing short of a complete 2xx body counts as fetched, and a failed
// fetch leaves nothing in the cache: no part file, and not an older file of
// the same name either.
TEST_F(UpdateFeedTest, AFailedFetchLeavesNothingInTheCache) {
  ScriptedHttpAnswer cut(200, std::string(64 * 1024, 'c'));
  cut.form = ScriptedHttpAnswer::Form::kHalfThenClose;
  server_.Answer("GET", "/cut.zip", cut);
  server_.Answer("GET", "/gone.zip", ScriptedHttpAnswer(404, "<html>Not Found</html>"));
  const std::string refused = " refused: plain http is only allowed for loopback hosts";
  const std::string long_path = Root("/" + std::string(2048, 'a') + "/x.zip");
  struct Row {
    std::string url;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::size_t requests;
  };
  // In the rows, an absolute URL has no fallback and costs at most one request. A path too long to
  // send and plain http to a non-loopback host are both refused before sending, the latter with
  // its own WARN. A relative name tries every root, warning for each, and then logs one ERROR.
  const std::vector<Row> rows = {
      {Root("/cut.zip"), {}, {"Failed to download package from " + Root("/cut.zip")}, 1},
      {Root("/gone.zip"), {}, {"Failed to download package from " + Root("/gone.zip")}, 1},
      // A path the download cannot carry: refused before sending, no retry.
      {long_path, {}, {"Failed to download package from " + long_path}, 0},
      {"http://example.com/x.zip", {"Package URL http://example.com/x.zip" + refused},
       {"Failed to download package from http://example.com/x.zip"}, 0},
      {"gone.zip",
       {"Package not available at " + Root("/gone.zip?t=") + NowMs() + " (trying next)",
        std::string("Package not available at ") + kFeedTestBuiltInRoot + "stable/gone.zip?t=" + NowMs() +
            " (trying next)"},
       {"Package 'gone.zip' not available from remote feed(s)"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    sink_.Clear();
    // Removing the whole updates folder leaves no cache from an earlier row, and CacheEntries then
    // reports an empty list.
    fs::remove_all(rig_.data_folder / "updates");
    const std::size_t before = server_.RequestCount();
    kestrune::update::Component component;
    component.set_name(kestrune::update::UI);
    component.set_package_url(row.url);

    fs::path out = "unchanged";
    EXPECT_FALSE(Manager().EnsureLocalPackage(component, out));
    // On failure, out is left as the caller set it.
    EXPECT_EQ(out, fs::path("unchanged"));
    EXPECT_TRUE(CacheEntries().empty()) << CacheEntries().front();
    EXPECT_EQ(server_.RequestCount() - before, row.requests);
    EXPECT_EQ(Lines(LogLevel::WARN), row.warnings);
    EXPECT_EQ(Lines(LogLevel::ERROR), row.errors);
  }

  // An older complete file of that name stays as it was.
  kestrune::testing::WriteFile(rig_.data_folder / "updates" / "cache" / "cut.zip", "older");
  fs::path out;
  EXPECT_FALSE(Manager().FetchToFile(Root("/cut.zip"), rig_.data_folder / "updates" / "cache", out, {}));
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{"cut.zip"});
  EXPECT_EQ(kestrune::testing::ReadFile(rig_.data_folder / "updates" / "cache" / "cut.zip"), "older");
}

TEST_F(UpdateFeedTest, AThrowingListenerDoesNotStopTheDownload) {
  const std::string bytes(300 * 1024, 'p');
  kestrune::update::Component& component = feed_.Add(kestrune::update::SERVICE, "2.0.0", "svc.bin", bytes);
  // This listener is subscribed after the fixture's recorder, which Manager() added on first use,
  // so the recorder is called first for each event.
  Manager().Subscribe([](const UpdateEvent&) { throw std::runtime_error("listener failed"); });

  fs::path out;
  ASSERT_TRUE(Manager().EnsureLocalPackage(component, out));
  EXPECT_TRUE(kestrune::testing::ReadFile(out) == bytes);
  // The recording listener, ahead of the throwing one, saw every event.
  const std::vector<FeedEventView> views = FeedDownloadEvents(events_, "Service");
  ASSERT_GE(views.size(), 3u);
  // The last progress report reaches 1.0 before the final "fetched" event, so delivery went on
  // after every exception.
  EXPECT_EQ(views[views.size() - 2].progress, 1.0);
  EXPECT_EQ(views.back(), (FeedEventView{"Package fetched: svc.bin", 1.0}));
}

// --- Who may sign the manifest ---

// One check against the feed as a row sets it up: which keys are trusted,
// what signature the feed serves and which manifest time was accepted last.
TEST_F(UpdateFeedTest, OnlyAManifestSignedByATrustedKeyAndNotOlderIsAccepted) {
  namespace fs = std::filesystem;
  const kestrune::testing::FeedSigningKey stranger;
  const fs::path keys = rig_.data_folder / "config" / "update-keys";
  const fs::path trusted_key = keys / "feed.pem";
  // The ownership case at the end runs only with effective uid 0, because giving a file to another
  // user needs that privilege.
  const bool root = ::geteuid() == 0;
  kestrune::testing::OpenSslPtr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  ASSERT_TRUE(rsa);
  const kestrune::testing::OpenSslPtr<BIO> rsa_bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PUBKEY(rsa_bio.get(), rsa.get()), 1);
  char* rsa_data = nullptr;
  // The RSA public key in PEM form, built in memory, serves as a key file that is well formed but
  // not Ed25519.
  const std::string rsa_pem(rsa_data, static_cast<std::size_t>(BIO_get_mem_data(rsa_bio.get(), &rsa_data)));

  feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "zip bytes");
  // The manifest timestamp is 1000, so the rows with accepted times of 999, 1000 and 1001 fall
  // just below, at and just above it.
  feed_.Manifest().set_timestamp_unix(1000);
  const std::string bytes = feed_.Manifest().SerializeAsString();
  const std::string signature = kestrune::testing::FeedSigningKey::Feed().Sign(bytes);
  // XOR with 0x01 flips the lowest bit of one byte, the smallest change that still alters the
  // text.
  const auto flip = [](std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
  };
  const std::string refused = "No trusted update key: update checks are off";
  const std::string invalid = "Manifest signature invalid";
  const std::string malformed = "Manifest signature malformed";

  struct Row {
    const char* name;
    std::string manifest;                  // as served
    std::optional<std::string> signature;  // nothing: no signature file
    std::function<void()> keys;            // changes the trusted keys
    std::optional<std::int64_t> accepted;  // the time recorded before
    bool loaded;
    std::vector<std::string> errors;
    std::string warning;                   // a part of the one WARN, when one
    std::size_t requests;                  // to the feed
  };
  const auto none = [] {};
  // From the rows: the signature must be exactly 64 bytes; a missing file and one over 1 MiB both
  // count as missing; and an extra untrusted key beside the trusted one does no harm. When no key
  // qualifies, for example because of a key of the wrong type, a group- or world-writable file or
  // folder, or no key at all, the check stops before any request. A manifest older than the last
  // accepted time is refused, and an equal or newer one passes.
  const std::vector<Row> rows = {
      {"good signature", bytes, signature, none, std::nullopt, true, {}, "", 2},
      {"one byte of the manifest changed", flip(bytes, 5), signature, none, std::nullopt, false,
       {invalid}, "", 2},
      {"one byte of the signature changed", bytes, flip(signature, 40), none, std::nullopt, false,
       {invalid}, "", 2},
      {"63 bytes", bytes, signature.substr(0, 63), none, std::nullopt, false, {malformed}, "", 2},
      {"65 bytes", bytes, signature + "x", none, std::nullopt, false, {malformed}, "", 2},
      {"no signature file", bytes, std::nullopt, none, std::nullopt, false,
       {"Manifest signature missing"}, "", 2},
      {"signature over 1 MiB", bytes, std::string(1024 * 1024 + 1, 's'), none, std::nullopt, false,
       {"Manifest signature missing"}, "", 2},
      {"signed by a key that is not trusted", bytes, stranger.Sign(bytes), none, std::nullopt, false,
       {invalid}, "", 2},
      {"the signer's key beside an untrusted one", bytes, signature,
       [&] { stranger.InstallIn(rig_.data_folder, "other.pem"); }, std::nullopt, true, {}, "", 2},
      {"a trusted RSA key file", bytes, signature,
       [&] { kestrune::testing::WriteFile(trusted_key, rsa_pem); }, std::nullopt, false, {refused},
       trusted_key.string() + " ignored: not an Ed25519 public key", 0},
      {"a key file of mode 0666", bytes, signature,
       [&] { fs::permissions(trusted_key, fs::perms(0666)); }, std::nullopt, false, {refused},
       trusted_key.string() + " ignored: " + trusted_key.string() + ": writable by group or others", 0},
      {"a folder of mode 0777", bytes, signature, [&] { fs::permissions(keys, fs::perms(0777)); },
       std::nullopt, false, {refused},
       keys.string() + " ignored: " + keys.string() + ": writable by group or others", 0},
      {"no key at all", bytes, signature, [&] { fs::remove(trusted_key); }, std::nullopt, false,
       {refused}, "", 0},
      {"older than the last accepted one", bytes, signature, none, 1001, false,
       {"Manifest older than the last accepted one"}, "", 2},
      {"as old as the last accepted one", bytes, signature, none, 1000, true, {}, "", 2},
      {"newer than the last accepted one", bytes, signature, none, 999, true, {}, "", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row rebuilds the key folder from scratch, first installing the trusted key and then
    // applying the row's change, so no row inherits another's keys.
    fs::remove_all(keys);
    kestrune::testing::FeedSigningKey::Feed().InstallIn(rig_.data_folder);
    row.keys();
    // Deleting the stored time keeps a time accepted in an earlier row from affecting this one.
    rig_.registry.DeleteValue(kestrune::platform::RegistryHive::LocalMachine, kUpdateBaseKey,
                              kManifestTimestampValue);
    if (row.accepted) {
      ASSERT_TRUE(WriteLastManifestTimestamp(rig_.registry, *row.accepted));
    }
    // The served manifest and signature are written directly, so the row's exact bytes reach the
    // manager.
    kestrune::testing::WriteFile(feed_.Folder() / "manifest.pb", row.manifest);
    fs::remove(feed_.Folder() / "manifest.pb.sig");
    if (row.signature) kestrune::testing::WriteFile(feed_.Folder() / "manifest.pb.sig", *row.signature);
    sink_.Clear();
    const std::size_t before = server_.RequestCount();

    const std::optional<kestrune::update::Manifest> manifest = Manager().LoadManifest();
    EXPECT_EQ(manifest.has_value(), row.loaded);
    EXPECT_EQ(Lines(LogLevel::ERROR), row.errors);
    const std::vector<std::string> warnings = Lines(LogLevel::WARN);
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "Update key " + row.warning);
    }
    EXPECT_EQ(server_.RequestCount() - before, row.requests);
    std::optional<std::int64_t> recorded;
    ASSERT_TRUE(ReadLastManifestTimestamp(rig_.registry, recorded));
    // Trace: a loaded manifest records its own timestamp of 1000, and a refused one leaves the
    // stored value as it was, which is nothing when the row set none.
    EXPECT_EQ(recorded, row.loaded ? std::optional<std::int64_t>(1000) : row.accepted);
  }

  // A key file owned by another user (root can make one; the same file
  // seen by another user is the same case).
  if (root) {
    fs::remove_all(keys);
    kestrune::testing::FeedSigningKey::Feed().InstallIn(rig_.data_folder);
    // Giving the key file to another uid and gid makes it fail the owner check. Its mode is
    // unchanged, so the warning names only the owner.
    ASSERT_EQ(::chown(trusted_key.c_str(), 65534, 65534), 0);
    sink_.Clear();
    EXPECT_FALSE(Manager().LoadManifest().has_value());
    EXPECT_EQ(Lines(LogLevel::ERROR), std::vector<std::string>{refused});
    EXPECT_EQ(Lines(LogLevel::WARN),
              std::vector<std::string>{"Update key " + trusted_key.string() + " ignored: " +
                                       trusted_key.string() + ": owned by uid 65534"});
  }
}

// A key built in at configure time is trusted without any key file, and a
// built-in text that is not an Ed25519 key is reported once per check.
TEST_F(UpdateFeedTest, TheBuiltInKeyIsTrustedBesideTheKeyFolder) {
  feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "zip bytes");
  feed_.Write();
  // With the key folder gone, only the built-in key from services_ can make the manifest trusted.
  std::filesystem::remove_all(rig_.data_folder / "config" / "update-keys");
  services_.built_in_update_key = kestrune::testing::FeedSigningKey::Feed().PublicPem();
  EXPECT_TRUE(Manager().LoadManifest().has_value());
  EXPECT_TRUE(Lines(LogLevel::WARN).empty());
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());

  // A private-key PEM is not accepted as a public key. manager_ is reset so the changed services_
  // reach a new manager.
  services_.built_in_update_key = kestrune::testing::FeedSigningKey::Feed().PrivatePem();
  manager_.reset();
  sink_.Clear();
  EXPECT_FALSE(Manager().LoadManifest().has_value());
  EXPECT_EQ(Lines(LogLevel::WARN),
            std::vector<std::string>{"Built-in update key ignored: not a PEM public key"});
  EXPECT_EQ(Lines(LogLevel::ERROR),
            std::vector<std::string>{"No trusted update key: update checks are off"});
}

// The publisher's script signs with the openssl command, and the service
// takes what it writes; a key that is not Ed25519 writes nothing.
TEST_F(UpdateFeedTest, TheSigningScriptWritesASignatureTheServiceAccepts) {
  feed_.Add(kestrune::update::UI, "1.1.0", "ui/ui.zip", "zip bytes");
  // The manifest is written without a signature, so the only signature that can appear is the one
  // the script writes.
  feed_.WriteUnsigned();
  const kestrune::testing::TempDir keys("kestrune-publisher");
  kestrune::testing::WriteFile(keys / "feed-key.pem", kestrune::testing::FeedSigningKey::Feed().PrivatePem());
  const kestrune::testing::OpenSslPtr<EVP_PKEY> rsa(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  ASSERT_TRUE(rsa);
  const kestrune::testing::OpenSslPtr<BIO> rsa_bio(BIO_new(BIO_s_mem()));
  // The RSA private key is written as PEM so the script gets a readable key that is not Ed25519.
  ASSERT_EQ(PEM_write_bio_PrivateKey(rsa_bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* rsa_data = nullptr;
  kestrune::testing::WriteFile(
      keys / "rsa-key.pem",
      std::string(rsa_data, static_cast<std::size_t>(BIO_get_mem_data(rsa_bio.get(), &rsa_data))));
  const std::filesystem::path script = kestrune::testing::SourceDir() / "scripts" / "sign-feed.sh";
  const std::filesystem::path signature = feed_.Folder() / "manifest.pb.sig";

  const auto rsa_run = kestrune::testing::RunProgram(
      "/bin/bash", {script.string(), (keys / "rsa-key.pem").string(), feed_.Folder().string()}, {});
  // With an RSA key, the script exits with status 1 and leaves no signature or temporary file. The
  // count of 2 entries checks the latter.
  EXPECT_EQ(rsa_run.exit_code, 1) << rsa_run.output;
  EXPECT_FALSE(std::filesystem::exists(signature));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(feed_.Folder()),
                          std::filesystem::directory_iterator()),
            2);  // the manifest and the packages' folder: no leftover

  const auto run = kestrune::testing::RunProgram(
      "/bin/bash", {script.string(), (keys / "feed-key.pem").string(), feed_.Folder().string()}, {});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // An Ed25519 signature is 64 bytes, the only length the manifest check accepts. LoadManifest
  // then verifies it against the keys already in the rig's data folder.
  EXPECT_EQ(std::filesystem::file_size(signature), 64u);
  EXPECT_TRUE(Manager().LoadManifest().has_value());
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

}  // namespace
}  // namespace Kestrune
