// Saving and loading the growable network ("neural_network.dat").
#include <exception>
#include <string>

#include <fmt/format.h>

#include "Core/che_v3/network_file.h"
#include "Core/che_v3/network_log.h"
#include "Core/che_v3/neuroplastic_network.h"
#include "Core/platform/base/file_system.h"
#include "Core/shared-utils/byte_writer.h"

namespace Kestrune::CHE::V3 {

// Takes the network mutex for the whole image, so the bytes match one consistent state.
std::string NeuroplasticNetwork::SerializeImage() const {
  std::lock_guard lock(mutex);
  std::string out;
  WriteImage(out);
  return out;
}

void NeuroplasticNetwork::WriteImage(std::string& out) const {
  // Collects the tuning values and the four creation and removal counters into the version-2
  // header.
  NetworkFileHeader header;
  header.version = 2;
  header.growthErrorThreshold = growthErrorThreshold;
  header.synapsePruneThreshold = synapsePruneThreshold;
  header.neuronPruneImportance = neuronPruneImportance;
  header.minPruneAge = minPruneAge;
  header.spareRate = spareRate;
  header.spareRatio = spareRatio;
  // The file holds the low 32 bits of the three intervals.
  header.growthCooldownMs = static_cast<std::uint32_t>(growthCooldownMs);
  header.pruneIntervalMs = static_cast<std::uint32_t>(pruneIntervalMs);
  header.spareIntervalMs = static_cast<std::uint32_t>(spareIntervalMs);
  header.baselineNeurons = baselineNeurons;
  header.baselineSynapses = baselineSynapses;
  header.neuronsCreated = neuronsCreated.load();
  header.neuronsRemoved = neuronsRemoved.load();
  header.synapsesCreated = synapsesCreated.load();
  header.synapsesRemoved = synapsesRemoved.load();
  kestrune::ByteWriter writer;
  // The header carries the three record counts, and the records follow in the order neurons,
  // synapses, layers, each in table order.
  WriteNetworkFileHeader(writer, header, neurons.size(), synapses.size(), layers.size());
  for (const auto& entry : neurons) WriteNeuronRecord(writer, *entry.value);
  for (const auto& entry : synapses) WriteSynapseRecord(writer, *entry.value);
  for (const auto& layer : layers) WriteLayerRecord(writer, layer);
  // out is replaced, not appended to.
  out = writer.Take();
}

bool NeuroplasticNetwork::SaveToFile(const std::string& path) {
  try {
    // The image is taken under the network mutex and written after it is
    // released, so the worker never waits on the disk; the save mutex keeps
    // an older image from being renamed over a newer one.
    std::string image;
    std::size_t neuron_count = 0;
    std::size_t synapse_count = 0;
    // Held across both taking the image and writing it, so two saves finish in the order they took
    // their images.
    std::unique_lock save_lock(save_mutex_);
    {
      std::lock_guard lock(mutex);
      WriteImage(image);
      neuron_count = neurons.size();
      synapse_count = synapses.size();
    }
    bool temporary_created = false;
    // The image is written with owner-only permissions 0600; temporary_created tells a failure to
    // create the temporary file apart from a failure after it existed.
    const int error = kestrune::platform::ReplaceFileAtomically(path, image, 0600,
                                                                temporary_created);
    // Released before logging, which needs neither lock.
    save_lock.unlock();
    if (error != 0) {
      // No temporary file means the write never started, so the message names the path without an
      // error text.
      if (!temporary_created) {
        LogNetworkFile(LogLevel::ERROR, "[EVOLVING_NN] Failed to open file for saving: " + path);
      } else {
        LogNetworkFile(LogLevel::ERROR,
                       fmt::format("[EVOLVING_NN] Failed to save network to {}: {}", path,
                                   kestrune::platform::SystemErrorText(error)));
      }
      return false;
    }
    LogNetworkFile(LogLevel::INFO, "[EVOLVING_NN] Saved network to " + path);
    LogNetworkFile(LogLevel::INFO, fmt::format("[EVOLVING_NN] Neurons: {}, Synapses: {}",
                                               neuron_count, synapse_count));
    return true;
  } catch (const std::exception& e) {
    LogNetworkFile(LogLevel::ERROR, fmt::format("[EVOLVING_NN] SaveToFile failed: {}", e.what()));
    return false;
  }
}

bool NeuroplasticNetwork::LoadFromFile(const std::string& path) {
  try {
    // The cap is one byte past kMaxNetworkFileBytes, so an oversized file reaches the parser
    // longer than the limit rather than cut down to it.
    const auto bytes = kestrune::platform::ReadTextFile(path, kMaxNetworkFileBytes + 1);
    // Any read that returns nothing is logged as an open failure.
    if (!bytes) {
      LogNetworkFile(LogLevel::ERROR, "[EVOLVING_NN] Failed to open file for loading: " + path);
      return false;
    }
    return LoadFromImage(path, *bytes);
  } catch (const std::exception& e) {
    LogNetworkFile(LogLevel::ERROR, fmt::format("[EVOLVING_NN] LoadFromFile failed: {}", e.what()));
    return false;
  }
}

bool NeuroplasticNetwork::LoadFromImage(const std::string& path, std::string_view bytes) {
  try {
    // Parsed aside and swapped in only when everything passed, so a refused
    // file leaves the network as it was.
    NetworkFileImage image;
    std::string reason;
    // Only kOk falls through; a version error logs the version found in the bytes, and damage logs
    // the parser's reason.
    switch (ParseNetworkFile(bytes, image, reason)) {
      case NetworkFileParse::kUnsupportedVersion:
        LogNetworkFile(LogLevel::ERROR, fmt::format("[EVOLVING_NN] Unsupported file version: {}",
                                                    NetworkFileVersion(bytes)));
        return false;
      case NetworkFileParse::kDamaged:
        LogNetworkFile(LogLevel::ERROR,
                       fmt::format("[EVOLVING_NN] Damaged network file {}: {}", path, reason));
        return false;
      case NetworkFileParse::kOk:
        break;
    }
    std::size_t neuron_count = 0;
    std::size_t synapse_count = 0;
    {
      std::lock_guard lock(mutex);
      // After the swaps the image holds the old structure, which is freed when the function
      // returns, after the mutex is released.
      neurons.swap(image.neurons);
      synapses.swap(image.synapses);
      layers.swap(image.layers);
      // RebuildPairIndex also clears the forward plan, so the next ForwardPass uses the loaded
      // structure.
      RebuildPairIndex();
      // Moves the id generators past every loaded id under this network's prefixes, so ids created
      // afterwards do not repeat loaded ones.
      AdvanceIdsPastLoaded();
      const NetworkFileHeader& h = image.header;
      growthErrorThreshold = h.growthErrorThreshold;
      synapsePruneThreshold = h.synapsePruneThreshold;
      neuronPruneImportance = h.neuronPruneImportance;
      minPruneAge = h.minPruneAge;
      spareRate = h.spareRate;
      spareRatio = h.spareRatio;
      growthCooldownMs = h.growthCooldownMs;
      pruneIntervalMs = h.pruneIntervalMs;
      spareIntervalMs = h.spareIntervalMs;
      baselineNeurons = h.baselineNeurons;
      baselineSynapses = h.baselineSynapses;
      // The counters are replaced by the file's values, not added to.
      neuronsCreated = h.neuronsCreated;
      neuronsRemoved = h.neuronsRemoved;
      synapsesCreated = h.synapsesCreated;
      synapsesRemoved = h.synapsesRemoved;
      neuron_count = neurons.size();
      synapse_count = synapses.size();
      // A network saved before it was ever loaded stores 0: its first load
      // fixes the baseline at the loaded size.
      if (baselineNeurons == 0) baselineNeurons = neuron_count;
      // Example: a file storing baselineSynapses 0 with 25 synapses loads with a baseline of 25; a
      // stored 40 stays 40.
      if (baselineSynapses == 0) baselineSynapses = synapse_count;
    }
    LogNetworkFile(LogLevel::INFO, "[EVOLVING_NN] Loaded network from " + path);
    LogNetworkFile(LogLevel::INFO, fmt::format("[EVOLVING_NN] Neurons: {}, Synapses: {}",
                                               neuron_count, synapse_count));
    LogNetworkFile(LogLevel::INFO,
                   fmt::format("[EVOLVING_NN] Total created: {} neurons, {} synapses",
                               neuronsCreated.load(), synapsesCreated.load()));
    LogNetworkFile(
        LogLevel::INFO,
        fmt::format("[EVOLVING_NN] Network has evolved through {} net neuron additions",
                    static_cast<std::int64_t>(neuronsCreated.load()) - neuronsRemoved.load()));
    return true;
  } catch (const std::exception& e) {
    LogNetworkFile(LogLevel::ERROR, fmt::format("[EVOLVING_NN] LoadFromFile failed: {}", e.what()));
    return false;
  }
}

}  // namespace Kestrune::CHE::V3
