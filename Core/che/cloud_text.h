#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

// Small text tools of the cloud exchange. They need only jsoncpp and
// kestrune_shared_utils, so the reply fuzzer compiles them without the rest
// of the engine.
//
// Threading: free functions without shared state.
namespace Kestrune::CHE {

// A model name as a bucket-key slug: letters and digits in lower case,
// blanks, "-" and "_" as one "_" (never first, never doubled), everything
// else dropped; at most 12 characters; "unk" when nothing is left.
std::string MakeModelSlug(std::string_view text);

// 64-bit FNV-1a over the bytes (start value 0x14650fb0739d0383) as 16
// lower-case hex digits.
std::string DigestHex16(std::string_view text);

// A JSON string's content under the default rules of kestrune::JsonEscape.
std::string EscapeJsonText(std::string_view text);

// The two readers below scan the text instead of parsing it with jsoncpp:
// an advice answer's members are found at whatever depth they sit (the
// tuned thresholds are an object of their own), and an answer that does not
// parse as a whole still gives the members it holds.
//
// The first `"name":` in `text` (no blank before the colon), then blanks
// and tabs, then a quoted value read up to the next double quote; escapes
// are not interpreted. False when there is no such member or no closing
// quote.
bool ExtractJsonString(std::string_view text, std::string_view name, std::string& value);

// As ExtractJsonString, for a number: the run of digits, "-" and "." after
// the colon (an exponent or "+" ends the run), read as a decimal number.
// False when the run is empty or does not convert.
bool ExtractJsonNumber(std::string_view text, std::string_view name, double& value);

// The member's text when `object` is an object holding a string `name`;
// otherwise "".
std::string JsonStringMember(const Json::Value& object, const char* name);

// The cloud bodies' one JSON writer: no indentation, UTF-8 kept, members
// sorted by name, doubles with 17 significant digits.
std::string WriteCompactJson(const Json::Value& value);

// A cloud answer counts as acknowledged when it holds `"ok":true` (no
// blank) anywhere.
bool IsCloudAcknowledgement(std::string_view body);

}  // namespace Kestrune::CHE
