// A DRM client's fdinfo text through the platform's parser, then the
// derived figures of each memory region. Invariants: no crash, no
// sanitizer report, no exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Core/platform/gpu/drm_client_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kestrune::platform::DrmClientInfo info = kestrune::platform::ParseDrmFdinfo(text);
  for (const auto& [name, region] : info.regions) (void)region.ResidentBytes();
  return 0;
}
