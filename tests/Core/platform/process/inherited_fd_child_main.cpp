// A child for the spawn tests: lists its own open descriptors, then reads
// descriptor 3 to its end, and writes both to the file named by its only
// argument:
//   line 1: the descriptor numbers in ascending order, blank-separated
//   then:   the bytes read from descriptor 3, as they came
// Exit codes: 0 done, 2 wrong arguments, 3 the descriptor folder could not
// be listed, 4 descriptor 3 could not be read, 5 the file could not be
// written.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/own_descriptors.h"

namespace {

bool ReadToEnd(int fd, std::string& bytes) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<int> numbers = kestrune::testing::OwnOpenDescriptors();
  if (numbers.empty()) return 3;
  std::string bytes;
  if (!ReadToEnd(3, bytes)) return 4;
  std::ofstream out(argv[1], std::ios::binary);
  for (std::size_t i = 0; i < numbers.size(); ++i) out << (i == 0 ? "" : " ") << numbers[i];
  out << '\n' << bytes;
  out.close();
  return out ? 0 : 5;
}
