// Replays every file of a fuzz target's corpus folders through its
// LLVMFuzzerTestOneInput, so the inputs the fuzzer once found (and the
// seed documents) stay fixed in every ordinary build. The folders come
// from kestrune_add_fuzz_target as one "|"-separated text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  std::string_view folders = KESTRUNE_FUZZ_CORPUS;
  while (!folders.empty()) {
    const std::size_t bar = folders.find('|');
    const std::filesystem::path folder(std::string(folders.substr(0, bar)));
    folders = bar == std::string_view::npos ? std::string_view() : folders.substr(bar + 1);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzReplayTest, EveryCorpusInputPasses) {
  const std::vector<std::filesystem::path> files = CorpusFiles();
  ASSERT_FALSE(files.empty()) << "no corpus files in " << KESTRUNE_FUZZ_CORPUS;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = kestrune::testing::ReadFile(file);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

}  // namespace
