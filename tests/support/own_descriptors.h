#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrune::testing {

// The calling process's open descriptors in ascending order, without the
// one the listing itself uses; empty when they cannot be listed. Header-only,
// for the small child programs of the spawn tests, which link no support
// library.
inline std::vector<int> OwnOpenDescriptors() {
  std::vector<int> numbers;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return numbers;
  const int listing_fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int number = std::atoi(name.c_str());
    if (number != listing_fd) numbers.push_back(number);
  }
  ::closedir(folder);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace kestrune::testing
