#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "Core/platform/base/clock.h"

// The file state of one log category: which file is in use, its open stream
// and the back-off after a failure. The Logger owns one per category and
// runs the file step on it.
//
// Threading: `mutex` guards every other field and all use of the stream;
// the logger holds it for a whole file step. The constant fields may be
// read without it.
class CategoryLogFile {
 public:
  CategoryLogFile(int category, std::string name, std::string file_base);

  CategoryLogFile(const CategoryLogFile&) = delete;
  CategoryLogFile& operator=(const CategoryLogFile&) = delete;

  const int category;
  const std::string name;
  const std::string file_base;

  std::mutex mutex;
  std::filesystem::path path;  // the path last opened or tried
  std::ofstream stream;        // closed until the first line; closed on destruction
  // Set when the plain name could not be opened; stays set for the life of
  // the record.
  bool use_pid_suffix = false;
  // While set, lines skip the file until the steady clock reaches retry_after.
  bool backoff_active = false;
  kestrune::platform::Clock::SteadyTime retry_after{};
};
