/*
 * Checks how ClassifySmartctlOutput judges smartctl output together with its exit code: text that
 * is not JSON, JSON that fails to parse, and JSON whose status marks failure. The table test
 * compares the success flag and the start of the error message. The second test checks what is
 * kept in output for plain text and for a rejected JSON document.
 */
#include <gtest/gtest.h>

#include <string>

#include "LHMService/smart/smartctl_json.h"

namespace kestrune::hardware {
namespace {

// Builds a document with the given exit_status and a model name, so a test can see whether the
// document survives classification.
std::string WithStatus(int status) {
  return R"({"smartctl":{"exit_status":)" + std::to_string(status) + R"(},"model_name":"M"})";
}

TEST(SmartctlOutputTest, ClassifiesTextJsonAndStatus) {
  struct Case {
    std::string output;
    int exit_code;
    bool success;
    std::string error_prefix;
  };
  // Plain text passes only with exit 0. Input starting with a brace after whitespace is treated as
  // JSON, so broken or 100000-deep nesting fails with a parse error. Statuses 0, 4, 8, 24 and 64
  // pass, 1 to 3 fail, and a status given as a string does not fail.
  const Case cases[] = {
      {"SMART support is: Available\n", 0, true, ""},
      {"SMART support is: Available\n", 2, false, "Output is not JSON format"},
      {"", 0, false, "Output is not JSON format"},
      {" \t\r\n{ garbage", 0, false, "Failed to parse JSON: "},
      {"{\"a\":" + std::string(100000, '['), 0, false, "Failed to parse JSON: "},
      {WithStatus(0), 0, true, ""},
      {WithStatus(4), 4, true, ""},
      {WithStatus(64), 64, true, ""},
      {WithStatus(8), 8, true, ""},   // a failing disk comes with complete data
      {WithStatus(24), 24, true, ""},
      {WithStatus(1), 1, false, "smartctl returned error status: 1"},
      {WithStatus(2), 2, false, "smartctl returned error status: 2"},
      {WithStatus(3), 3, false, "smartctl returned error status: 3"},
      {R"({"smartctl":{"exit_status":"2"}})", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 60));
    const SmartctlResult result = ClassifySmartctlOutput(c.output, c.exit_code);
    EXPECT_EQ(result.success, c.success);
    // rfind from position 0 tests for a prefix. An empty expected prefix always matches, so
    // successful cases also require an empty error below.
    EXPECT_EQ(result.error.rfind(c.error_prefix, 0), 0u) << result.error;
    if (c.success) {
      EXPECT_TRUE(result.error.empty());
    }
  }
}

TEST(SmartctlOutputTest, KeepsTheTextAndTheFailedDocument) {
  const SmartctlResult text = ClassifySmartctlOutput("plain\ntext", 0);
  // Plain text is kept under raw_output. A rejected JSON document is still returned whole in
  // output.
  EXPECT_EQ(text.output["raw_output"].asString(), "plain\ntext");

  const SmartctlResult failed = ClassifySmartctlOutput(WithStatus(2), 2);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.output["model_name"].asString(), "M");
}

}  // namespace
}  // namespace kestrune::hardware
