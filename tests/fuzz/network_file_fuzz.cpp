// A whole "neural_network.dat", told apart by its first four bytes as the
// network's loader does. The older layout goes through its parser. The
// current layout goes through its parser and, when accepted, is written
// back from the parsed records, parsed again and written again: the two
// writes must be byte-identical. In the ordinary build's replay an
// accepted file is also loaded into one reused network, which saves it to
// memory, loads that image, must save the same bytes again, and then
// predicts and trains once. Invariant: no crash, no sanitizer report, no
// exception, no allocation above 64 MiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che_v3/network_file.h"
#include "Core/che_v3/neural_network.h"
#include "Core/shared-utils/byte_writer.h"

#ifdef KESTRUNE_FUZZ_WHOLE_NETWORK
#include "Core/che_v3/evolving_network.h"
#include "Core/shared-utils/logger.h"

// The replay under ASan fails any allocation above 64 MiB, as the campaign
// does with -malloc_limit_mb=64.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char*
kestrune_extra_asan_options() {
  return "max_allocation_size_mb=64";
}
#endif

namespace {

namespace V3 = Kestrune::CHE::V3;

std::string Write(const V3::NetworkFileImage& image) {
  kestrune::ByteWriter out;
  V3::NetworkFileHeader header = image.header;
  header.version = 2;
  V3::WriteNetworkFileHeader(out, header, image.neurons.size(), image.synapses.size(),
                             image.layers.size());
  for (const auto& entry : image.neurons) V3::WriteNeuronRecord(out, *entry.value);
  for (const auto& entry : image.synapses) V3::WriteSynapseRecord(out, *entry.value);
  for (const auto& layer : image.layers) V3::WriteLayerRecord(out, layer);
  return out.Take();
}

#ifdef KESTRUNE_FUZZ_WHOLE_NETWORK
V3::EvolvingNeuralNetwork& ReusedNetwork() {
  static V3::EvolvingNeuralNetwork* network = [] {
    SetFileLoggingEnabled(false);
    SetGlobalLogLevel(LogLevel::OFF);
    return new V3::EvolvingNeuralNetwork();  // lives for the process
  }();
  return *network;
}

void RunInTheNetwork(std::string_view bytes) {
  V3::EvolvingNeuralNetwork& network = ReusedNetwork();
  if (!network.LoadFromImage("fuzz", bytes)) std::abort();  // the parser accepted it
  const std::string first = network.SerializeImage();
  if (!network.LoadFromImage("fuzz", first)) std::abort();
  if (network.SerializeImage() != first) std::abort();
  network.Predict(std::vector<double>(20, 0.5));
  network.Train(std::vector<double>(20, 0.5), std::vector<double>(5, 0.25), 0.01);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (V3::NetworkFileVersion(bytes) == 20) {
    Kestrune::CHE::NeuralNetwork older;
    (void)V3::ParseOlderNetworkFile(bytes, older);
    return 0;
  }
  V3::NetworkFileImage image;
  std::string reason;
  if (V3::ParseNetworkFile(bytes, image, reason) != V3::NetworkFileParse::kOk) return 0;
  const std::string first = Write(image);
  V3::NetworkFileImage reparsed;
  if (V3::ParseNetworkFile(first, reparsed, reason) != V3::NetworkFileParse::kOk) std::abort();
  if (Write(reparsed) != first) std::abort();
#ifdef KESTRUNE_FUZZ_WHOLE_NETWORK
  RunInTheNetwork(bytes);
#endif
  return 0;
}
