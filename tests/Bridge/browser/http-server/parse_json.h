#pragma once

#include <json/json.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// The JSON document in `text`; a test failure (with the parser's message
// and the start of the text) when it is not valid JSON, and then null.
Json::Value ParseJson(std::string_view text);

// Whether each of `keys` appears in `json` as a member name, each first
// seen after the one before it: the order of a hand-written document's
// members, which a parsed value does not keep.
::testing::AssertionResult KeysInOrder(std::string_view json, const std::vector<std::string>& keys);

}  // namespace kestrune::testing
