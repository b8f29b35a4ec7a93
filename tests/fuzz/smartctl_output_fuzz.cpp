// smartctl's output, as if it ended with exit code 0, through the runner's
// classification and then the JSON mapping. Invariant: no crash, no
// sanitizer report, and no exception but jsoncpp's LogicError from the
// mapping (its type error for a member of an unexpected kind).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <json/value.h>

#include "LHMService/smart/smartctl_json.h"
#include "tests/fuzz/fuzz_support.h"

KESTRUNE_FUZZ_SHORT_ALLOCATION_STACKS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const kestrune::hardware::SmartctlResult result =
      kestrune::hardware::ClassifySmartctlOutput(output, 0);
  if (!result.success) {
    return 0;
  }
  try {
    (void)kestrune::hardware::ParseSmartctlJson(result.output);
  } catch (const Json::LogicError&) {
  }
  return 0;
}
