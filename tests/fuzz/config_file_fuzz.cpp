// A configuration file through ConfigManager: loaded, typed, then rewritten
// with one update. The input is the file text up to the first NUL, then
// the update as "key=value" (none without a NUL). Invariants: no crash or
// sanitizer report; an update with a line break or NUL is refused; an
// accepted update leaves a file that starts with the template's first line
// and reads back with the update's value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

const kestrune::testing::TempDir& Folder() {
  static const bool quiet = [] {
    ::SetFileLoggingEnabled(false);
    ::SetGlobalLogLevel(LogLevel::OFF);
    return true;
  }();
  (void)quiet;
  static const kestrune::testing::TempDir folder("kestrune-config-fuzz");
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file_text = input.substr(0, nul);

  const kestrune::testing::TempDir& folder = Folder();
  kestrune::testing::WriteFile(folder / "kestrune.conf", file_text);
  const kestrune::testing::FakeEnvironment environment;
  const kestrune::testing::FakeElevationProbe elevation;
  Kestrune::ConfigManager manager(environment, elevation);
  manager.Initialize(folder.path());
  (void)manager.GetSettings();
  (void)manager.GetInt("HTTP_PORT");
  if (nul == std::string_view::npos) return 0;

  const std::string_view update = input.substr(nul + 1);
  const std::size_t equals = update.find('=');
  const std::string key(update.substr(0, equals));
  const std::string value(equals == std::string_view::npos ? std::string_view() : update.substr(equals + 1));
  const bool written = manager.WriteCanonicalConfig({{key, value}});
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    KESTRUNE_FUZZ_CHECK(!written);
  }
  if (!written) return 0;

  const std::string rewritten = kestrune::testing::ReadFile(folder / "kestrune.conf");
  KESTRUNE_FUZZ_CHECK(rewritten.starts_with("# Kestrune configuration file"));
  KESTRUNE_FUZZ_CHECK(manager.Reload());
  const std::optional<std::string> read_back = manager.GetString(Trim(key));
  KESTRUNE_FUZZ_CHECK(read_back && *read_back == Trim(value));
  (void)manager.GetSettings();
  return 0;
}
