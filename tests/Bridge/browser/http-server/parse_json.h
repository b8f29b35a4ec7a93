#pragma once

#include <json/json.h>

#include <string_view>

namespace kestrune::testing {

// The JSON document in `text`; a test failure (with the parser's message
// and the start of the text) when it is not valid JSON, and then null.
Json::Value ParseJson(std::string_view text);

}  // namespace kestrune::testing
