#pragma once

#include <string>
#include <string_view>

#include <json/value.h>

#include "LHMService/smart/smart_drive_info.h"

// The mapping from one smartctl JSON document (format version 1.x) to a
// SmartDriveInfo. Pure functions, safe on any thread.
//
// Reading rules, the same for every member:
// - a member is read only when it is present; absent members keep the
//   field's current value;
// - texts: strings as they are, numbers as their decimal text, null as "";
// - integers: any sign and size, taken by their low 32 or 64 bits (the low
//   8 for the one-byte fields); reals truncated toward zero after clamping
//   to the int64 range; null 0; bool 0 or 1;
// - a string, array or object read as a number, an array or object read as
//   text, or a member read from something that is neither an object nor
//   null raises Json::LogicError. That is the one error the mapping gives.

namespace kestrune::hardware {

SmartDriveInfo ParseSmartctlJson(const Json::Value& document);

void ParseDeviceInfo(const Json::Value& device, SmartDriveInfo& info);
void ParseNvmeHealthLog(const Json::Value& log, SmartDriveInfo& info);
void ParseAtaAttributes(const Json::Value& attributes, SmartDriveInfo& info);
void ParseDeviceStatistics(const Json::Value& document, SmartDriveInfo& info);

// The result of one smartctl run. `output` holds the parsed document, or
// {"raw_output": text} for a plain-text answer, or null.
struct SmartctlResult {
  bool success = false;
  std::string error;
  Json::Value output;
};

// Classifies what one smartctl run printed, given the process's exit code:
// - output whose first non-blank character is not '{' succeeds as
//   {"raw_output": output} when it is non-empty and the exit code is 0,
//   else fails with "Output is not JSON format";
// - otherwise the whole output is parsed ("Failed to parse JSON: ..." on
//   failure, jsoncpp's own exceptions included);
// - a parsed document fails with "smartctl returned error status: N" when
//   its "smartctl"."exit_status" has bit 0 or 1 set (the command line or
//   the device failed), and keeps the document in `output`. The other
//   bits come with complete data: a failing disk is still read.
// Pure; never throws.
SmartctlResult ClassifySmartctlOutput(std::string_view output, int exit_code);

}  // namespace kestrune::hardware
