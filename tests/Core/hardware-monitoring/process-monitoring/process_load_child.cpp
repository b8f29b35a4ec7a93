// A child for the live process-monitor test:
//   process_load_child spin       keeps one thread busy
//   process_load_child hold <N>   holds N MiB of touched private memory
// Either way it ends by itself after a minute, so a test that dies early
// leaves nothing running for long.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);

}  // namespace

int main(int argc, char** argv) {
  const auto deadline = std::chrono::steady_clock::now() + kLifetime;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spin") {
    volatile unsigned long counter = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 1'000'000; ++i) counter = counter + 1;
    }
    return 0;
  }
  if (mode == "hold" && argc > 2) {
    const std::size_t mib = std::strtoul(argv[2], nullptr, 10);
    std::vector<char> block(mib * 1024 * 1024);
    // Touch every page so that it is resident, with a value the compiler
    // cannot skip.
    std::memset(block.data(), 0x5a, block.size());
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return block[block.size() / 2] == 0x5a ? 0 : 1;
  }
  return 2;
}
