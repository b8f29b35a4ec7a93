#pragma once

// The two layouts of "neural_network.dat", parsed from and written to byte
// images with no file system inside. Both are little-endian and packed.
//
// Current layout (version 2 is written; version 1 lacks the five fields
// marked v2):
//   i32 version, u64 neuron count, u64 synapse count, u64 layer count,
//   f64 growthErrorThreshold, f64 synapsePruneThreshold,
//   f64 neuronPruneImportance, i32 minPruneAge, f64 spareRate,
//   f64 spareRatio, [v2: u32 growthCooldownMs, u32 pruneIntervalMs,
//   u32 spareIntervalMs, u64 baselineNeurons, u64 baselineSynapses],
//   i32 neuronsCreated, i32 neuronsRemoved, i32 synapsesCreated,
//   i32 synapsesRemoved, then the neuron, synapse and layer records.
//   Neuron: text id, f64 activation, f64 bias, f64 auxFactor1,
//   f64 importance, f64 auxFactor2, i32 age, i32 fireCount,
//   i32 lastFiredAge, u8 isProtected, u8 isAdaptive, i32 activationType,
//   u64 incoming count, u64 outgoing count, the incoming and outgoing ids
//   as texts, text name, text auxLabel.
//   Synapse: text id, text sourceId, text targetId, f64 weight,
//   f64 auxFactor, f64 retention, i32 stepMark, i32 useCount, i64 auxValue.
//   Layer: u64 count, then that many neuron ids as texts.
//   A text is a u64 byte count and the bytes; a bool one byte.
//
// Older layout (the fixed 20-20-5 network, read only): u64 input, hidden
// and output sizes, then the input-to-hidden weights row by row, the
// hidden-to-output weights row by row, the hidden and the output biases,
// all f64: 4,224 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che_v3/insertion_ordered_table.h"
#include "Core/che_v3/neural_network.h"
#include "Core/che_v3/neuron.h"
#include "Core/che_v3/synapse.h"
#include "Core/shared-utils/byte_writer.h"

namespace Kestrune::CHE::V3 {

// The file never grows past this; a longer one is refused as damaged.
inline constexpr std::size_t kMaxNetworkFileBytes = 256u * 1024u * 1024u;

// The fixed fields of the current layout.
struct NetworkFileHeader {
  std::int32_t version = 2;
  double growthErrorThreshold = 0.25;
  double synapsePruneThreshold = 0.01;
  double neuronPruneImportance = 0.1;
  std::int32_t minPruneAge = 100;
  double spareRate = 0.01;
  double spareRatio = 0.1;
  std::uint32_t growthCooldownMs = 5000;
  std::uint32_t pruneIntervalMs = 10000;
  std::uint32_t spareIntervalMs = 20000;
  std::uint64_t baselineNeurons = 0;
  std::uint64_t baselineSynapses = 0;
  std::int32_t neuronsCreated = 0;
  std::int32_t neuronsRemoved = 0;
  std::int32_t synapsesCreated = 0;
  std::int32_t synapsesRemoved = 0;
};

// A parsed current-layout file: records in file order, a later record of
// the same id replacing the earlier one in its place.
struct NetworkFileImage {
  NetworkFileHeader header;
  InsertionOrderedTable<Neuron> neurons;
  InsertionOrderedTable<Synapse> synapses;
  std::vector<std::vector<std::string>> layers;
};

enum class NetworkFileParse { kOk, kUnsupportedVersion, kDamaged };

// The first four bytes as a little-endian i32; 0 for a shorter image.
std::int32_t NetworkFileVersion(std::string_view bytes);

// Parses a current-layout image. kUnsupportedVersion when the version is
// not 1 or 2; kDamaged, with `reason` naming the position and the numbers
// (never the file's own texts), when a count or text length exceeds the
// bytes left, the image ends inside a record, there are not exactly three
// layers, or a layer, neighbour or synapse entry names no neuron, or a
// neuron stands in more than one layer place. Every count is checked
// against the bytes left before anything is allocated. Bytes after the last
// record are ignored. `image` is complete only on kOk.
NetworkFileParse ParseNetworkFile(std::string_view bytes, NetworkFileImage& image,
                                  std::string& reason);

// Record writers of the current layout; a whole file is the header and then
// every record in table order.
void WriteNetworkFileHeader(kestrune::ByteWriter& out, const NetworkFileHeader& header,
                            std::uint64_t neuron_count, std::uint64_t synapse_count,
                            std::uint64_t layer_count);
void WriteNeuronRecord(kestrune::ByteWriter& out, const Neuron& neuron);
void WriteSynapseRecord(kestrune::ByteWriter& out, const Synapse& synapse);
void WriteLayerRecord(kestrune::ByteWriter& out, const std::vector<std::string>& layer);

enum class OlderNetworkFileParse { kOk, kSizesDiffer, kTooShort };

// Reads an older-layout image into `network`, whose three sizes the image
// must repeat; `network` changes only on kOk.
OlderNetworkFileParse ParseOlderNetworkFile(std::string_view bytes,
                                            Kestrune::CHE::NeuralNetwork& network);

}  // namespace Kestrune::CHE::V3
