// <proc>/self/mountinfo through the volume table, on a copy of the
// "storage-desktop" fixture tree (its /sys and /dev give the devices
// names). Invariants: no crash, no sanitizer report, no exception; letters
// run from C: to Z:, each given once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/storage/volume_table.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/fuzz/fuzz_support.h"

namespace platform = kestrune::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrune::testing::HostTreeCopy tree("storage-desktop");
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)platform::DecodeMountPath(text);
  tree.Write("/proc/self/mountinfo", text);

  platform::VolumeTable table(tree.Root(), [](const std::filesystem::path&) {
    return std::optional<platform::VolumeSpace>(platform::VolumeSpace{100, 50});
  });
  const std::vector<platform::Volume> volumes = table.AllVolumes();
  std::set<char> letters;
  for (const platform::Volume& volume : volumes) {
    KESTRUNE_FUZZ_CHECK(volume.letter >= 'C' && volume.letter <= 'Z');
    KESTRUNE_FUZZ_CHECK(letters.insert(volume.letter).second);
  }
  return 0;
}
