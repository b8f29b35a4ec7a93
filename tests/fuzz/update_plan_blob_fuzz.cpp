// The plan blob as the updater reads it from the service's pipe: the whole
// input is one blob. Invariants: no crash, no sanitizer report, no
// exception; a blob the strict reader accepts is written back byte for
// byte, so the reader and the writer agree on every field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/service-engine/update/update_plan_blob.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto blob = Kestrune::ReadPlanBlob(bytes, &error);
  if (!blob) {
    KESTRUNE_FUZZ_CHECK(!error.empty());
    return 0;
  }
  KESTRUNE_FUZZ_CHECK(Kestrune::WritePlanBlob(*blob) == bytes);
  return 0;
}
