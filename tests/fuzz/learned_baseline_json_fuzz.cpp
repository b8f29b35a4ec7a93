// The engine's learned-baseline figures as they come back from the
// database, whose rows anyone with the file can edit. Invariants: no crash
// or sanitizer report; a readable text gives figures whose written form
// has no NaN or infinity and is itself readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/che/learned_baseline_json.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto figures = Kestrune::CHE::ParseLearnedBaselineJson(input);
  if (!figures) return 0;
  const std::string written = Kestrune::CHE::FormatLearnedBaselineJson(*figures);
  KESTRUNE_FUZZ_CHECK(written.find("nan") == std::string::npos);
  KESTRUNE_FUZZ_CHECK(written.find("inf") == std::string::npos);
  KESTRUNE_FUZZ_CHECK(written.rfind(R"({"mean":)", 0) == 0);
  return 0;
}
