/*
 * Builds the shared exporter test bench and small helpers for scripted fake-cloud answers and JSON
 * parsing. The constructor sets the fake wall clock, opens the database schema, writes the
 * configuration and scripts acknowledging replies for both ingest targets. It then points every
 * service slot at the bench's own members and builds the exporter last, so the exporter starts
 * with a filled services set. Request accessors filter the fake server's recorded requests by
 * method and target and keep their arrival order, so the back of Rollups() is the newest rollup.
 */
#include "tests/Core/che/cloud_exporter_bench.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

namespace Kestrune::CHE::testing {

kestrune::testing::ScriptedHttpAnswer Reply(int status, std::string body) {
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

kestrune::testing::ScriptedHttpAnswer NoAnswer() {
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.close_without_answer = true;
  return answer;
}

Json::Value ParseTestJson(const std::string& text) {
  Json::Value root;
  std::string errors;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << " (" << errors << ")";
  }
  return root;
}

ExporterBench::ExporterBench(std::int64_t wall_seconds, const std::string& conf) {
  clock.SetWall(kestrune::platform::Clock::WallTime(std::chrono::seconds(wall_seconds)));
  EXPECT_TRUE(stack.OpenWithSchema());
  WriteConf(conf);
  rig.Server().Answer("POST", kRollupTarget, Reply(200, "{\"ok\":true}"));
  rig.Server().Answer("POST", kSignaturesTarget, Reply(200, "{\"ok\":true}"));
  services.endpoint = &endpoint;
  services.hooks = &hooks;
  services.clock = &clock;
  services.config = &config;
  services.database = &stack.handler;
  services.machine_hash = &machine_hash;
  services.registry = &registry;
  // Counts the calls, so tests can check that the exporter asked for last-seen updates without a
  // real store behind it.
  services.update_last_seen = [this] { ++last_seen_writes; };
  // An empty optional: the exporter is told there is no executable folder.
  services.executable_folder = [] { return std::optional<std::filesystem::path>(); };
  // emplace builds the exporter in place inside the optional. A test may emplace again to rebuild
  // it over changed services.
  exporter.emplace(services);
}

void ExporterBench::WriteConf(const std::string& text) {
  const auto folder = root.path() / "config";
  kestrune::testing::WriteFile(folder / "kestrune.conf", text);
  // Initialize points the manager at the folder, then Reload reads the file just written. Calling
  // this mid-test changes the settings the exporter reads from then on.
  config.Initialize(folder);
  config.Reload();
}

void ExporterBench::Sample(const std::string& label, double cpu) {
  // Arguments after cpu run gpu, ram, disk, network, temperature, then a last figure that no
  // checked rollup member shows. So the golden rollup reads gpu 5, ram 50, both disk members 2.5,
  // both network members 0.5 and temperature 45.
  exporter->RecordSample(cpu, 5.0, 50.0, 2.5, 0.5, 45.0, 50.0, label);
}

void ExporterBench::Exec(const std::string& sql) {
  // An empty string means success, so any other text is the error, printed with the statement.
  ASSERT_EQ(Database::testing::ManagerConnection(stack.db).Exec(sql), "") << sql;
}

std::vector<kestrune::testing::RecordedHttpRequest> ExporterBench::Requests(
    const std::string& method, const std::string& target) const {
  std::vector<kestrune::testing::RecordedHttpRequest> out;
  for (const auto& r : rig.Server().Requests()) {
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

std::vector<kestrune::testing::RecordedHttpRequest> ExporterBench::Rollups() const {
  return Requests("POST", kRollupTarget);
}

std::vector<kestrune::testing::RecordedHttpRequest> ExporterBench::SignatureUploads() const {
  return Requests("POST", kSignaturesTarget);
}

Json::Value ExporterBench::LastRollup() const {
  const auto rollups = Rollups();
  if (rollups.empty()) {
    // Returns a null value after recording the failure, so the calling test goes on and reads null
    // members instead of crashing.
    ADD_FAILURE() << "no rollup";
    return Json::Value();
  }
  return ParseTestJson(rollups.back().body);
}

}  // namespace Kestrune::CHE::testing
