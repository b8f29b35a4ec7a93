#include "tests/Bridge/browser/http-server/parse_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestrune::testing {

Json::Value ParseJson(std::string_view text) {
  Json::CharReaderBuilder builder;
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

}  // namespace kestrune::testing
