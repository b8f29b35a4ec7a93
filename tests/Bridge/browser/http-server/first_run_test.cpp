// The first-run page and the identity form behind the gate.
#include <gtest/gtest.h>

#include <string>

#include "Bridge/browser/http-server/first_run_identity.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/identity_database.h"

namespace kestrune::testing {
namespace {

using kestrune::service::NormalizeIdentityValue;

// Runs of white space, including U+00A0, U+3000 and U+2029, fold to one space, and the ends are
// trimmed. A zero-width space is kept. Empty input, all-space input and invalid UTF-8 all give
// "Empty value".
TEST(NormalizeIdentityValueTest, FoldsWhiteSpaceAndCountsUtf16Units) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // The limit is 200 UTF-16 units, not bytes. 198 x's plus the emoji's two units make 200 and
  // pass, even at 202 bytes. 199 x's plus two units make 201 and fail.
  const struct {
    std::string input;
    std::string value;
    std::string error;
  } cases[] = {
      {"  a   b ", "a b", ""},
      {"Blue\t\nHarbor", "Blue Harbor", ""},
      {"\xC2\xA0"
       "x\xE3\x80\x80y\xE2\x80\xA9",
       "x y", ""},  // U+00A0, U+3000, U+2029
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b",
       ""},  // U+200B is not white space
      {"   ", "", "Empty value"},
      {"", "", "Empty value"},
      {"bad\xC3", "", "Empty value"},
      {std::string(200, 'x'), std::string(200, 'x'), ""},
      {std::string(201, 'x'), "", "Value too long"},
      {std::string(198, 'x') + grin, std::string(198, 'x') + grin, ""},
      {std::string(199, 'x') + grin, "", "Value too long"},
      {"O'Brien", "O'Brien", ""},
      {"--", "--", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = NormalizeIdentityValue(c.input);
    EXPECT_EQ(result.value, c.value);
    EXPECT_EQ(result.error, c.error);
  }
}

// The database starts with "--" in both columns, so every test begins behind the gate.
class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.Start(); }

  // True only if IdentityInitialized under LocalMachine SOFTWARE\Kestrune is a DWORD equal to 1. A
  // missing value, any other type or any other number reads as false.
  bool MarkerWritten() {
    const auto value = harness.registry.ReadValue(kestrune::platform::RegistryHive::LocalMachine,
                                                  "SOFTWARE\\Kestrune", "IdentityInitialized");
    return value && value->type == kestrune::platform::RegistryValue::Type::Dword &&
           value->dword == 1;
  }

  IdentityDatabase database;  // the row as created at first start: "--", "--"
  HttpServerHarness harness{ShortLimits(), &database.handler()};
};

// The form page is served as text/html while the identity is incomplete. Once both names are set,
// the route answers 403 with plain text.
TEST_F(FirstRunTest, TheBuiltInPageOffersTheFormUntilTheIdentityIsComplete) {
  const HttpAnswer page = harness.Get("/first-run");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  for (const char* part :
       {"<title>Kestrune - Setup</title>", "method=\"POST\" action=\"/first-run\"",
        "name=\"company_name\"", "name=\"user_full_name\"", "Save and Continue", "/api/app/version",
        "Welcome. Please complete the basic setup."}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  database.SetIdentity("Blue Harbor", "Ops Team");
  const HttpAnswer done = harness.Get("/first-run");
  EXPECT_EQ(done.status, 403);
  EXPECT_EQ(done.body, "Identity already initialized");
}

TEST_F(FirstRunTest, AFormSubmissionStoresTheNamesAndOpensTheGate) {
  // Behind the gate, inventory is refused with 403.
  EXPECT_EQ(harness.Get("/api/inventory").status, 403);
  const HttpAnswer answer =
      harness.Post("/first-run", "company_name=Blue+Harbor&user_full_name=Ops+Team",
                   "Content-Type: application/x-www-form-urlencoded\r\n");
  // A '+' in the form body decodes to a space.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"success\":true}");
  EXPECT_EQ(database.Company(), "Blue Harbor");
  EXPECT_EQ(database.User(), "Ops Team");
  EXPECT_TRUE(MarkerWritten());
  // The row is written before the answer, so the gate is open at once.
  EXPECT_EQ(harness.Get("/api/inventory").status, 503);

  // A second submission is refused and leaves the stored names unchanged.
  const HttpAnswer again = harness.Post("/first-run", "company_name=X&user_full_name=Y");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "{\"error\":\"Identity already set\"}");
  EXPECT_EQ(database.Company(), "Blue Harbor");
}

TEST_F(FirstRunTest, SubmissionsAreDecodedNormalisedAndChecked) {
  // Percent escapes are decoded before normalising, and malformed ones such as %zz or a trailing
  // %4 stay literal. A body starting with { is read as JSON, but one with a leading space is not
  // and yields "Empty value". A missing or all-plus field counts as empty, as does %C3, which
  // decodes to invalid UTF-8.
  const struct {
    std::string body;
    int status;
    std::string response;
    std::string company;  // stored afterwards
    std::string user;
  } cases[] = {
      {"company_name=%20%20a%20%20%20b%20&user_full_name=u", 200, "{\"success\":true}", "a b", "u"},
      {"company_name=a%zz&user_full_name=b%4", 200, "{\"success\":true}", "a%zz", "b%4"},
      {"{\"company_name\":\"x\",\"user_full_name\":\"y\"}", 200, "{\"success\":true}", "x", "y"},
      {" {\"company_name\":\"x\",\"user_full_name\":\"y\"}", 400, "{\"error\":\"Empty value\"}",
       "--", "--"},
      {"company_name=O%27Brien+%26+Sons&user_full_name=Ann", 200, "{\"success\":true}",
       "O'Brien & Sons", "Ann"},
      {"company_name=Acme", 400, "{\"error\":\"Empty value\"}", "--", "--"},
      {"company_name=Acme&user_full_name=+++", 400, "{\"error\":\"Empty value\"}", "--", "--"},
      {"company_name=" + std::string(201, 'c') + "&user_full_name=u", 400,
       "{\"error\":\"Value too long\"}", "--", "--"},
      {"company_name=" + std::string(200, 'c') + "&user_full_name=u", 200, "{\"success\":true}",
       std::string(200, 'c'), "u"},
      {"company_name=%C3&user_full_name=u", 400, "{\"error\":\"Empty value\"}", "--", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The row is reset for each case, so a case that succeeded does not make the next one fail as
    // already set.
    database.SetIdentity("--", "--");
    const HttpAnswer answer = harness.Post("/first-run", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.response);
    EXPECT_EQ(database.Company(), c.company);
    EXPECT_EQ(database.User(), c.user);
  }
}

// "--" passes validation and is stored, yet the gate still treats it as unset: inventory stays 403
// and the root path serves the setup page.
TEST_F(FirstRunTest, DashesAreStoredAndKeepTheGateClosed) {
  const HttpAnswer answer = harness.Post("/first-run", "company_name=--&user_full_name=Ops");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(database.User(), "Ops");
  EXPECT_EQ(harness.Get("/api/inventory").status, 403);
  EXPECT_EQ(harness.Get("/").status, 200);
  EXPECT_NE(harness.Get("/").body.find("Kestrune - Setup"), std::string::npos);
}

// With no identity row to update, the route answers 500 and writes no registry marker.
TEST_F(FirstRunTest, WithoutAnIdentityRowNothingIsRecorded) {
  database.RemoveIdentity();
  const HttpAnswer answer = harness.Post("/first-run", "company_name=A&user_full_name=B");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"Failed to persist identity\"}");
  EXPECT_FALSE(MarkerWritten());
}

}  // namespace
}  // namespace kestrune::testing
