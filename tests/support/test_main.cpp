// The main of every test executable. Before any test thread exists it gives
// the process its own temporary data root (ProgramData), runs in UTC, and
// points the process-wide logger at the temporary root, so no test can touch
// the machine's real data folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <cstddef>
#include <time.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "Core/shared-utils/logger.h"
#include "tests/support/temp_dir.h"

// Sanitizer settings for every test process. They live here rather than in
// the CTest environment so that a test binary run by hand behaves the same.
// Suppressions cover third-party library frames only.
// An executable may add options of its own by defining
// kestrune_extra_asan_options (for instance an allocation limit for tests
// of hostile input); its text is appended to the common options.
extern "C" const char* kestrune_extra_asan_options() __attribute__((weak));
namespace {

constexpr char kCommonAsanOptions[] =
    "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
char asan_options[512];

}  // namespace

// The sanitizer asks before its own set-up is done, so this runs without
// instrumentation and neither allocates nor locks.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char*
__asan_default_options() {
  if (kestrune_extra_asan_options == nullptr) return kCommonAsanOptions;
  std::size_t length = 0;
  for (const char* c = kCommonAsanOptions; *c != '\0' && length + 2 < sizeof asan_options; ++c) {
    asan_options[length++] = *c;
  }
  asan_options[length++] = ':';
  for (const char* c = kestrune_extra_asan_options(); *c != '\0' && length + 1 < sizeof asan_options;
       ++c) {
    asan_options[length++] = *c;
  }
  asan_options[length] = '\0';
  return asan_options;
}
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:suppressions=" KESTRUNE_SOURCE_DIR_DEFAULT
         "/tests/sanitizers/ubsan.supp";
}
extern "C" const char* __lsan_default_options() {
  return "suppressions=" KESTRUNE_SOURCE_DIR_DEFAULT "/tests/sanitizers/lsan.supp";
}
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" KESTRUNE_SOURCE_DIR_DEFAULT
         "/tests/sanitizers/tsan.supp";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  auto data_root = std::make_unique<kestrune::testing::TempDir>("kestrune-data");
  ::setenv("ProgramData", data_root->path().c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  SetLogDirectory(data_root->path() / "Kestrune");

  const int result = RUN_ALL_TESTS();
  data_root.reset();
  return result;
}
