// "/api/config": the settings document and the guarded write.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/Bridge/browser/http-server/http_server_harness.h"

namespace kestrune::testing {
namespace {

// The harness owns the configuration file and its manager. Golden() is the expected answer for
// default settings, read from a fixture file.
class ConfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.Start(); }

  std::string Golden() const { return ReadFile(FixturePath("http/settings_document.json")); }
  std::string File() const { return ReadFile(harness.ConfigFile()); }

  // Replaces the configuration file and has the manager read it.
  void WriteConfig(const std::string& content) {
    WriteFile(harness.ConfigFile(), content);
    // Reload must succeed so the next request sees the new content.
    ASSERT_TRUE(harness.config.Reload());
  }

  // The document with one value replaced.
  std::string GoldenWith(const std::string& key, const std::string& value) const {
    return With(Golden(), key, value);
  }
  // Replaces the value of key inside the "values" object; key must be present there. +4 skips the
  // two quotes around the key, the colon and the opening quote. For LANGUAGE (8 characters) the
  // value starts 12 characters after the key's opening quote.
  static std::string With(std::string document, const std::string& key, const std::string& value) {
    const std::string values = "\"values\":{";
    // The search starts at "values", so a key of the same name earlier in the document is skipped.
    const std::size_t start = document.find("\"" + key + "\":\"", document.find(values));
    const std::size_t value_start = start + key.size() + 4;
    const std::size_t value_end = document.find('"', value_start);
    return document.replace(value_start, value_end - value_start, value);
  }

  HttpServerHarness harness;
};

TEST_F(ConfigRoutesTest, GetAnswersTheSettingsDocument) {
  HttpAnswer answer = harness.Get("/api/config");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, Golden());

  // Writing only TEMP_UNIT leaves every other value at its default.
  WriteConfig("TEMP_UNIT=f\n");
  EXPECT_EQ(harness.Get("/api/config").body, GoldenWith("TEMP_UNIT", "f"));
  WriteConfig("LANGUAGE=el\n");  // TEMP_UNIT absent again: its default
  EXPECT_EQ(harness.Get("/api/config").body, GoldenWith("LANGUAGE", "el"));
}

TEST_F(ConfigRoutesTest, PostWritesThePairsAndAnswersTheDocument) {
  HttpAnswer answer =
      harness.Post("/api/config", "{\"LANGUAGE\":\"el\",\"CPU_TEMP_THRESHOLD\":75}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, With(GoldenWith("CPU_TEMP_THRESHOLD", "75"), "LANGUAGE", "el"));
  // The leading newline makes the match a whole line, not the tail of a longer key.
  EXPECT_NE(File().find("\nLANGUAGE=el\n"), std::string::npos);
  EXPECT_NE(File().find("\nCPU_TEMP_THRESHOLD=75\n"), std::string::npos);
  EXPECT_EQ(harness.config.GetSettings().cpuTempThreshold, 75);

  // Keys are upper-cased before storing, so "language" writes LANGUAGE.
  EXPECT_EQ(harness.Post("/api/config", "{\"language\":\"en\"}").status, 200);
  EXPECT_NE(File().find("\nLANGUAGE=en\n"), std::string::npos);

  // A space after the colon is accepted.
  EXPECT_EQ(harness.Post("/api/config", "{\"HTTP_PORT\": 8200}").status, 200);
  EXPECT_NE(File().find("\nHTTP_PORT=8200\n"), std::string::npos);
}

TEST_F(ConfigRoutesTest, ABodyWithoutPairsStillRewritesTheFileCanonically) {
  WriteConfig("# hand-written\nTEMP_UNIT=f\n");
  // Even with no pairs the file is rewritten from the loaded settings: the comment is dropped and
  // TEMP_UNIT is kept.
  EXPECT_EQ(harness.Post("/api/config", "no pairs here").status, 200);
  const std::string file = File();
  EXPECT_EQ(file.find("# hand-written"), std::string::npos);
  EXPECT_NE(file.find("\nTEMP_UNIT=f\n"), std::string::npos);
}

TEST_F(ConfigRoutesTest, StoredValuesGoOutAsValidJsonStrings) {
  // Posted with its escape: stored as posted, answered the same way.
  HttpAnswer answer = harness.Post("/api/config", "{\"DATE_FORMAT\":\"d\\\"m\"}");
  EXPECT_EQ(answer.status, 200);
  // The backslash and quote are stored in the file exactly as sent.
  EXPECT_NE(File().find("\nDATE_FORMAT=d\\\"m\n"), std::string::npos);
  EXPECT_NE(answer.body.find("\"DATE_FORMAT\":\"d\\\"m\""), std::string::npos);

  // Edited by hand: a bare quote, a lone backslash and a control byte are
  // escaped so the document stays valid.
  WriteConfig("LANGUAGE=a\"b\nTEMP_UNIT=c\\\nDATE_FORMAT=x\x01y\n");
  const std::string body = harness.Get("/api/config").body;
  EXPECT_NE(body.find("\"LANGUAGE\":\"a\\\"b\""), std::string::npos);
  // A lone trailing backslash goes out doubled, before the closing quote.
  EXPECT_NE(body.find("\"TEMP_UNIT\":\"c\\\\\""), std::string::npos);
  EXPECT_NE(body.find("\"DATE_FORMAT\":\"x\\u0001y\""), std::string::npos);
}

// Values holding CR or LF are refused, so no value can add a line to the file. Keys with spaces,
// '=', a leading '#' or no characters are refused. Refused keys are named in upper case. A body
// whose first pair is valid still changes nothing, so validation finishes before any write.
TEST_F(ConfigRoutesTest, RefusedRequestsLeaveTheFileUntouched) {
  const std::string before = File();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "{\"error\":\"Empty body\"}"},
      {"{\"LANGUAGE\":\"el\",\"TEMP_UNIT\":\"c\r\nDEV_SANDBOX=true\"}",
       "{\"error\":\"Invalid value for TEMP_UNIT\"}"},
      {"{\"LANGUAGE\":\"e\nl\"}", "{\"error\":\"Invalid value for LANGUAGE\"}"},
      {"{\"BAD KEY\":\"1\"}", "{\"error\":\"Invalid key\"}"},
      {"{\"A=B\":\"1\"}", "{\"error\":\"Invalid key\"}"},
      {"{\"#X\":\"1\"}", "{\"error\":\"Invalid key\"}"},
      {"{\"\":\"1\"}", "{\"error\":\"Invalid key\"}"},
      {"{\"LANGUAGE\":\"el\",\"dev_sandbox\":true}",
       "{\"error\":\"Key not allowed: DEV_SANDBOX\"}"},
      {"{\"ALLOW_ADVANCED_CHE_TUNING\":\"true\"}",
       "{\"error\":\"Key not allowed: ALLOW_ADVANCED_CHE_TUNING\"}"},
      {"{\"CHE_GROWTH_THRESHOLD\":\"0.9\"}",
       "{\"error\":\"Key not allowed: CHE_GROWTH_THRESHOLD\"}"},
      {"{\"CHE_PRUNE_THRESHOLD\":\"0.9\"}", "{\"error\":\"Key not allowed: CHE_PRUNE_THRESHOLD\"}"},
      {"{\"CHE_SPECIALIZE_THRESHOLD\":\"0.9\"}",
       "{\"error\":\"Key not allowed: CHE_SPECIALIZE_THRESHOLD\"}"},
      {"{\"CHE_GROWTH_COOLDOWN_MS\":\"1\"}",
       "{\"error\":\"Key not allowed: CHE_GROWTH_COOLDOWN_MS\"}"},
      {"{\"CHE_MIN_NEURON_AGE_CYCLES\":\"1\"}",
       "{\"error\":\"Key not allowed: CHE_MIN_NEURON_AGE_CYCLES\"}"},
      {"{\"CHE_GROWTH_WARMUP_PREDICTIONS\":\"1\"}",
       "{\"error\":\"Key not allowed: CHE_GROWTH_WARMUP_PREDICTIONS\"}"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    const HttpAnswer answer = harness.Post("/api/config", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error);
    EXPECT_TRUE(File() == before) << "the file changed";
  }
}

TEST_F(ConfigRoutesTest, AFailedWriteIsReportedAndChangesNothing) {
  const std::string before = File();
  // A file-size limit of one byte makes every write of the new file fail
  // (EFBIG once SIGXFSZ is ignored); sockets are not files, so the answer
  // still arrives. The limit is lifted again before anything is checked.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. Keeping rlim_max lets the saved limit be restored without
  // privilege.
  const rlimit one_byte{1, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &one_byte), 0);
  const HttpAnswer answer = harness.Post("/api/config", "{\"LANGUAGE\":\"el\"}");
  // Restored before the answer is checked, so a failing check cannot leave the limit in place for
  // later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"Failed to write configuration\"}");
  // The original file was neither truncated nor partly overwritten by the failed write.
  EXPECT_TRUE(File() == before) << "the file changed";
}

}  // namespace
}  // namespace kestrune::testing
