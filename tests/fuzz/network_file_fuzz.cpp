// A whole "neural_network.dat", told apart by its first four bytes as the
// network's loader does: the older layout goes through its parser; the
// current layout through its parser and, when accepted, into one reused
// network, which saves it to memory, loads that image back and must save
// the same bytes again, then predicts and trains once. Invariant: no
// crash, no sanitizer report, no exception, no allocation above 64 MiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/network_file.h"
#include "Core/che_v3/neural_network.h"
#include "Core/shared-utils/logger.h"

// The replay under ASan fails any allocation above 64 MiB, as the campaign
// does with -malloc_limit_mb=64.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char*
kestrune_extra_asan_options() {
  return "max_allocation_size_mb=64";
}

namespace {

using Kestrune::CHE::V3::EvolvingNeuralNetwork;

EvolvingNeuralNetwork& ReusedNetwork() {
  static EvolvingNeuralNetwork* network = [] {
    SetFileLoggingEnabled(false);
    SetGlobalLogLevel(LogLevel::OFF);
    return new EvolvingNeuralNetwork();  // lives for the process
  }();
  return *network;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace V3 = Kestrune::CHE::V3;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  EvolvingNeuralNetwork& network = ReusedNetwork();
  if (V3::NetworkFileVersion(bytes) == 20) {
    Kestrune::CHE::NeuralNetwork older;
    (void)V3::ParseOlderNetworkFile(bytes, older);
    return 0;
  }
  V3::NetworkFileImage image;
  std::string reason;
  if (V3::ParseNetworkFile(bytes, image, reason) != V3::NetworkFileParse::kOk) return 0;
  if (!network.LoadFromImage("fuzz", bytes)) std::abort();  // the parser accepted it
  const std::string first = network.SerializeImage();
  V3::NetworkFileImage reparsed;
  if (V3::ParseNetworkFile(first, reparsed, reason) != V3::NetworkFileParse::kOk) std::abort();
  if (!network.LoadFromImage("fuzz", first)) std::abort();
  if (network.SerializeImage() != first) std::abort();
  network.Predict(std::vector<double>(20, 0.5));
  network.Train(std::vector<double>(20, 0.5), std::vector<double>(5, 0.25), 0.01);
  return 0;
}
