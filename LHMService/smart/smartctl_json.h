#pragma once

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

}  // namespace kestrune::hardware
