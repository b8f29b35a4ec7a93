/*
 * Parses JSON strictly for the tests and checks the order of member names in raw JSON text.
 * ParseJson reports a bad document as a test failure, not an exception. KeysInOrder searches the
 * text itself, since a parsed value does not keep member order.
 */
#include "tests/Bridge/browser/http-server/parse_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestrune::testing {

Json::Value ParseJson(std::string_view text) {
  Json::CharReaderBuilder builder;
  // Trailing text after the document and repeated member names both make the parse fail, so a body
  // holding two documents or a duplicated key fails the test.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not valid JSON: " << errors << "\n" << text.substr(0, 300);
    return Json::Value();
  }
  return value;
}

::testing::AssertionResult KeysInOrder(std::string_view json, const std::vector<std::string>& keys) {
  std::size_t last = 0;
  for (const std::string& key : keys) {
    const std::size_t at = json.find("\"" + key + "\":", last);
    if (at == std::string_view::npos) {
      return ::testing::AssertionFailure() << "\"" << key << "\" missing or out of order in " << json;
    }
    // Each search starts where the previous key matched: for ["a","b"] in {"a":1,"b":2}, "a" is
    // found at 1, so the search for "b" starts at 2 and finds it at 7.
    last = at + key.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestrune::testing
