/*
 * Turns byte images of the network file into a NetworkFileImage and back, and reads the older
 * fixed-size weight layout straight into a NeuralNetwork. Parsing goes through RecordReader, which
 * wraps a ByteReader and writes each failure into the caller's reason string, so the read helpers
 * only return false. ParseNetworkFile reads the header and checks the record counts against the
 * bytes left. It then reads the neurons, the synapses and the three layers in that order, and runs
 * CheckStructure only at the end, because ids may point to records later in the file. The writers
 * emit the same fields in the same order and leave the counts to the caller.
 */
#include "Core/che_v3/network_file.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "Core/shared-utils/byte_reader.h"

namespace Kestrune::CHE::V3 {
namespace {

using kestrune::ByteReader;
using kestrune::ByteWriter;

// The smallest records the counts can stand for: a neuron is 74 fixed bytes
// and three texts, a synapse 40 fixed bytes and three texts, an id 8 bytes.
constexpr std::uint64_t kMinNeuronRecordBytes = 98;
// The 40 fixed synapse bytes are three f64, two i32 and one i64, and 40 + 3 × 8 = 64. For a
// neuron, five f64, four i32, two bools and two u64 make 74, and 74 + 24 = 98.
constexpr std::uint64_t kMinSynapseRecordBytes = 64;
// An empty text is only its u64 length, so each listed id costs at least 8 bytes.
constexpr std::uint64_t kMinTextBytes = 8;
// ParseNetworkFile refuses any other layer count and always sizes image.layers to this.
constexpr std::uint64_t kLayerCount = 3;

// A reader that turns every failure into a reason with the position.
class RecordReader {
 public:
  // reason_ refers to the caller's string, so that string must outlive the reader, and each
  // failure overwrites it.
  RecordReader(std::string_view bytes, std::string& reason) : in_(bytes), reason_(reason) {}

  // Read is a pointer to a ByteReader member function, so each typed helper below just binds one
  // method; `what` names the record for the message.
  template <typename Read, typename T>
  bool Field(Read read, T& value, const char* what) {
    const std::size_t at = in_.Position();
    if ((in_.*read)(value)) return true;
    return Fail(fmt::format("file ends at byte {} inside {}", at + in_.Remaining(), what));
  }
  bool I32(std::int32_t& v, const char* what) { return Field(&ByteReader::ReadI32, v, what); }
  bool U32(std::uint32_t& v, const char* what) { return Field(&ByteReader::ReadU32, v, what); }
  bool U64(std::uint64_t& v, const char* what) { return Field(&ByteReader::ReadU64, v, what); }
  bool I64(std::int64_t& v, const char* what) { return Field(&ByteReader::ReadI64, v, what); }
  bool F64(double& v, const char* what) { return Field(&ByteReader::ReadDouble, v, what); }
  bool Bool(bool& v, const char* what) { return Field(&ByteReader::ReadBool, v, what); }

  bool Text(std::string& text, const char* what) {
    std::uint64_t length = 0;
    if (!U64(length, what)) return false;
    // The length is checked against the bytes left before ReadBytes runs, so a huge length in a
    // damaged image is reported instead of being used to size the string.
    if (length > in_.Remaining()) {
      return Fail(fmt::format("{} length {} exceeds the {} bytes left at byte {}", what, length,
                              in_.Remaining(), in_.Position()));
    }
    return in_.ReadBytes(static_cast<std::size_t>(length), text);
  }

  // A count of records of at least `min_bytes` each must fit in what is left.
  bool Count(std::uint64_t count, std::uint64_t min_bytes, const char* what) {
    // Dividing instead of multiplying cannot overflow. With 980 bytes left and 98-byte neurons, a
    // count of 10 passes and 11 fails, and a count near 2^64 also fails instead of wrapping to a
    // small product.
    if (count <= in_.Remaining() / min_bytes) return true;
    reason_ = fmt::format("{} {} exceeds the {} bytes left at byte {}", what, count,
                          in_.Remaining(), in_.Position());
    return false;
  }

  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  std::size_t Position() const { return in_.Position(); }

 private:
  ByteReader in_;
  std::string& reason_;
};

// Reads in the order WriteNeuronRecord writes. Both neighbour counts come before either list, so
// they wait in locals until the fixed fields are done.
bool ReadNeuron(RecordReader& in, Neuron& n) {
  std::int32_t activation_type = 0;
  std::uint64_t incoming = 0;
  std::uint64_t outgoing = 0;
  if (!(in.Text(n.id, "neuron id") && in.F64(n.activation, "a neuron record") &&
        in.F64(n.bias, "a neuron record") && in.F64(n.auxFactor1, "a neuron record") &&
        in.F64(n.importance, "a neuron record") && in.F64(n.auxFactor2, "a neuron record") &&
        in.I32(n.age, "a neuron record") && in.I32(n.fireCount, "a neuron record") &&
        in.I32(n.lastFiredAge, "a neuron record") && in.Bool(n.isProtected, "a neuron record") &&
        in.Bool(n.isAdaptive, "a neuron record") &&
        in.I32(activation_type, "a neuron record") && in.U64(incoming, "a neuron record") &&
        in.U64(outgoing, "a neuron record"))) {
    return false;
  }
  n.activationType = static_cast<ActivationType>(activation_type);
  // Each count is checked against the bytes left at that point, before its ids are appended one by
  // one.
  if (!in.Count(incoming, kMinTextBytes, "incoming count")) return false;
  for (std::uint64_t i = 0; i < incoming; ++i) {
    if (!in.Text(n.incoming.emplace_back(), "incoming id")) return false;
  }
  if (!in.Count(outgoing, kMinTextBytes, "outgoing count")) return false;
  for (std::uint64_t i = 0; i < outgoing; ++i) {
    if (!in.Text(n.outgoing.emplace_back(), "outgoing id")) return false;
  }
  return in.Text(n.name, "neuron name") && in.Text(n.auxLabel, "neuron label");
}

// Three texts and then the 40 fixed bytes, as WriteSynapseRecord writes them; && stops at the
// first field that fails, and that field's reason is kept.
bool ReadSynapse(RecordReader& in, Synapse& s) {
  return in.Text(s.id, "synapse id") && in.Text(s.sourceId, "synapse source") &&
         in.Text(s.targetId, "synapse target") && in.F64(s.weight, "a synapse record") &&
         in.F64(s.auxFactor, "a synapse record") && in.F64(s.retention, "a synapse record") &&
         in.I32(s.stepMark, "a synapse record") && in.I32(s.useCount, "a synapse record") &&
         in.I64(s.auxValue, "a synapse record");
}

// Every id a layer, a neighbour list or a synapse names must be a loaded
// neuron, and a neuron may stand in one layer place only.
bool CheckStructure(const NetworkFileImage& image, std::string& reason) {
  // Holds each id seen in any layer, so an id listed twice, in one layer or in two, fails on its
  // second sighting.
  std::unordered_set<std::string> placed;
  for (std::size_t l = 0; l < image.layers.size(); ++l) {
    for (std::size_t e = 0; e < image.layers[l].size(); ++e) {
      const std::string& id = image.layers[l][e];
      if (image.neurons.Find(id) == nullptr) {
        reason = fmt::format("layer {} entry {} names no neuron", l, e);
        return false;
      }
      if (!placed.insert(id).second) {
        reason = fmt::format("layer {} entry {} repeats a neuron placed before", l, e);
        return false;
      }
    }
  }
  // The reported index is the position in table order, and reasons carry only indexes, never ids.
  // A record with a repeated id took the earlier record's place, so an index can differ from the
  // record's position in the file.
  std::size_t index = 0;
  for (const auto& entry : image.neurons) {
    const Neuron& n = *entry.value;
    for (std::size_t e = 0; e < n.incoming.size(); ++e) {
      if (image.neurons.Find(n.incoming[e]) == nullptr) {
        reason = fmt::format("neuron {} incoming entry {} names no neuron", index, e);
        return false;
      }
    }
    for (std::size_t e = 0; e < n.outgoing.size(); ++e) {
      if (image.neurons.Find(n.outgoing[e]) == nullptr) {
        reason = fmt::format("neuron {} outgoing entry {} names no neuron", index, e);
        return false;
      }
    }
    ++index;
  }
  index = 0;
  for (const auto& entry : image.synapses) {
    const Synapse& s = *entry.value;
    if (image.neurons.Find(s.sourceId) == nullptr) {
      reason = fmt::format("synapse {} comes from no neuron", index);
      return false;
    }
    if (image.neurons.Find(s.targetId) == nullptr) {
      reason = fmt::format("synapse {} leads to no neuron", index);
      return false;
    }
    ++index;
  }
  return true;
}

}  // namespace

// Reads the version without moving any parse position. A short image yields 0, which is neither 1
// nor 2, so ParseNetworkFile reports it as an unsupported version rather than as damaged.
std::int32_t NetworkFileVersion(std::string_view bytes) {
  if (bytes.size() < 4) return 0;
  std::int32_t version = 0;
  ByteReader(bytes).ReadI32(version);
  return version;
}

NetworkFileParse ParseNetworkFile(std::string_view bytes, NetworkFileImage& image,
                                  std::string& reason) {
  const std::int32_t version = NetworkFileVersion(bytes);
  // The version is checked before the size, so an oversized image with an unknown version is
  // reported as unsupported.
  if (version != 1 && version != 2) return NetworkFileParse::kUnsupportedVersion;
  if (bytes.size() > kMaxNetworkFileBytes) {
    reason = fmt::format("file larger than {} bytes", kMaxNetworkFileBytes);
    return NetworkFileParse::kDamaged;
  }
  // The reader starts again at byte 0, so the header's version field is read a second time into
  // h.version.
  RecordReader in(bytes, reason);
  NetworkFileHeader& h = image.header;
  std::uint64_t neuron_count = 0;
  std::uint64_t synapse_count = 0;
  std::uint64_t layer_count = 0;
  bool ok = in.I32(h.version, "the header") && in.U64(neuron_count, "the header") &&
            in.U64(synapse_count, "the header") && in.U64(layer_count, "the header") &&
            in.F64(h.growthErrorThreshold, "the header") &&
            in.F64(h.synapsePruneThreshold, "the header") &&
            in.F64(h.neuronPruneImportance, "the header") && in.I32(h.minPruneAge, "the header") &&
            in.F64(h.spareRate, "the header") && in.F64(h.spareRatio, "the header");
  // The v2 block sits between spareRatio and the creation counters, so it has to be read here. A
  // version 1 image gets fixed values instead, including 15000 ms for the spare interval.
  if (ok && version == 2) {
    ok = in.U32(h.growthCooldownMs, "the header") && in.U32(h.pruneIntervalMs, "the header") &&
         in.U32(h.spareIntervalMs, "the header") && in.U64(h.baselineNeurons, "the header") &&
         in.U64(h.baselineSynapses, "the header");
  } else if (ok) {
    h.growthCooldownMs = 5000;
    h.pruneIntervalMs = 10000;
    h.spareIntervalMs = 15000;
    h.baselineNeurons = 0;
    h.baselineSynapses = 0;
  }
  ok = ok && in.I32(h.neuronsCreated, "the header") && in.I32(h.neuronsRemoved, "the header") &&
       in.I32(h.synapsesCreated, "the header") && in.I32(h.synapsesRemoved, "the header");
  if (!ok) return NetworkFileParse::kDamaged;
  // Both counts are checked against the bytes after the header before any record is allocated, so
  // a damaged count cannot start a long run of allocations.
  if (!in.Count(neuron_count, kMinNeuronRecordBytes, "neuron count") ||
      !in.Count(synapse_count, kMinSynapseRecordBytes, "synapse count")) {
    return NetworkFileParse::kDamaged;
  }
  if (layer_count != kLayerCount) {
    reason = fmt::format("layer count {}, expected {}", layer_count, kLayerCount);
    return NetworkFileParse::kDamaged;
  }

  for (std::uint64_t i = 0; i < neuron_count; ++i) {
    // A record read from the file starts from these values, not a new
    // neuron's draws.
    auto neuron = std::make_unique<Neuron>();
    neuron->activationType = ActivationType::SWISH;
    if (!ReadNeuron(in, *neuron)) return NetworkFileParse::kDamaged;
    const std::string id = neuron->id;
    // The id is copied first because `neuron` is moved into Put in the same call, and reading
    // neuron->id there could happen after the pointer was emptied.
    image.neurons.Put(id, std::move(neuron));
  }
  for (std::uint64_t i = 0; i < synapse_count; ++i) {
    auto synapse = std::make_unique<Synapse>();
    if (!ReadSynapse(in, *synapse)) return NetworkFileParse::kDamaged;
    const std::string id = synapse->id;
    image.synapses.Put(id, std::move(synapse));
  }
  // assign leaves exactly three empty layers and drops any layers the image held before.
  image.layers.assign(kLayerCount, {});
  for (auto& layer : image.layers) {
    std::uint64_t count = 0;
    // Each layer's count is checked against the bytes left before its ids are read, as the neuron
    // and synapse counts were.
    if (!in.U64(count, "a layer record") || !in.Count(count, kMinTextBytes, "layer entry count")) {
      return NetworkFileParse::kDamaged;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!in.Text(layer.emplace_back(), "layer entry")) return NetworkFileParse::kDamaged;
    }
  }
  // This runs last, once every neuron is in the table, because layers, neighbour lists and
  // synapses may name neurons that any record defines.
  return CheckStructure(image, reason) ? NetworkFileParse::kOk : NetworkFileParse::kDamaged;
}

// Writes in the order ParseNetworkFile reads. The counts passed in decide how many records the
// reader loops over, so they must match the records written after the header.
void WriteNetworkFileHeader(ByteWriter& out, const NetworkFileHeader& h,
                            std::uint64_t neuron_count, std::uint64_t synapse_count,
                            std::uint64_t layer_count) {
  out.WriteI32(h.version);
  out.WriteU64(neuron_count);
  out.WriteU64(synapse_count);
  out.WriteU64(layer_count);
  out.WriteDouble(h.growthErrorThreshold);
  out.WriteDouble(h.synapsePruneThreshold);
  out.WriteDouble(h.neuronPruneImportance);
  out.WriteI32(h.minPruneAge);
  out.WriteDouble(h.spareRate);
  out.WriteDouble(h.spareRatio);
  // The five v2 fields are written only from version 2 up, which matches the version 1 read path
  // that skips them.
  if (h.version >= 2) {
    out.WriteU32(h.growthCooldownMs);
    out.WriteU32(h.pruneIntervalMs);
    out.WriteU32(h.spareIntervalMs);
    out.WriteU64(h.baselineNeurons);
    out.WriteU64(h.baselineSynapses);
  }
  out.WriteI32(h.neuronsCreated);
  out.WriteI32(h.neuronsRemoved);
  out.WriteI32(h.synapsesCreated);
  out.WriteI32(h.synapsesRemoved);
}

// Both list sizes go out before either list, the order ReadNeuron expects.
void WriteNeuronRecord(ByteWriter& out, const Neuron& n) {
  out.WriteText(n.id);
  out.WriteDouble(n.activation);
  out.WriteDouble(n.bias);
  out.WriteDouble(n.auxFactor1);
  out.WriteDouble(n.importance);
  out.WriteDouble(n.auxFactor2);
  out.WriteI32(n.age);
  out.WriteI32(n.fireCount);
  out.WriteI32(n.lastFiredAge);
  out.WriteBool(n.isProtected);
  out.WriteBool(n.isAdaptive);
  out.WriteI32(static_cast<std::int32_t>(n.activationType));
  out.WriteU64(n.incoming.size());
  out.WriteU64(n.outgoing.size());
  for (const std::string& id : n.incoming) out.WriteText(id);
  for (const std::string& id : n.outgoing) out.WriteText(id);
  out.WriteText(n.name);
  out.WriteText(n.auxLabel);
}

void WriteSynapseRecord(ByteWriter& out, const Synapse& s) {
  out.WriteText(s.id);
  out.WriteText(s.sourceId);
  out.WriteText(s.targetId);
  out.WriteDouble(s.weight);
  out.WriteDouble(s.auxFactor);
  out.WriteDouble(s.retention);
  out.WriteI32(s.stepMark);
  out.WriteI32(s.useCount);
  out.WriteI64(s.auxValue);
}

void WriteLayerRecord(ByteWriter& out, const std::vector<std::string>& layer) {
  out.WriteU64(layer.size());
  for (const std::string& id : layer) out.WriteText(id);
}

// Reads the three sizes, compares them with `network` and checks that the bytes left hold every
// double. It then fills a copy and moves the copy into `network`, so a failure at any step leaves
// `network` as it was.
OlderNetworkFileParse ParseOlderNetworkFile(std::string_view bytes,
                                            Kestrune::CHE::NeuralNetwork& network) {
  ByteReader in(bytes);
  std::uint64_t sizes[3] = {0, 0, 0};
  for (std::uint64_t& size : sizes) {
    if (!in.ReadU64(size)) return OlderNetworkFileParse::kTooShort;
  }
  if (sizes[0] != network.inputSize || sizes[1] != network.hiddenSize ||
      sizes[2] != network.outputSize) {
    return OlderNetworkFileParse::kSizesDiffer;
  }
  // The sizes are the record's own (20, 20, 5), so the products are small.
  const std::uint64_t doubles = network.inputSize * network.hiddenSize +
                                network.hiddenSize * network.outputSize + network.hiddenSize +
                                network.outputSize;
  // Dividing the bytes left by 8, rather than multiplying the count, keeps this check from
  // overflowing. Bytes past the last double are ignored.
  if (in.Remaining() / 8 < doubles) return OlderNetworkFileParse::kTooShort;
  const auto read_all = [&in](std::vector<double>& values, std::uint64_t count) {
    values.assign(count, 0.0);
    // ReadDouble's result is not checked; the length check above already covers every read made
    // here.
    for (double& value : values) in.ReadDouble(value);
  };
  Kestrune::CHE::NeuralNetwork read = network;
  read.weightsInputHidden.assign(network.inputSize, {});
  for (auto& row : read.weightsInputHidden) read_all(row, network.hiddenSize);
  read.weightsHiddenOutput.assign(network.hiddenSize, {});
  for (auto& row : read.weightsHiddenOutput) read_all(row, network.outputSize);
  read_all(read.hiddenBias, network.hiddenSize);
  read_all(read.outputBias, network.outputSize);
  network = std::move(read);
  return OlderNetworkFileParse::kOk;
}

}  // namespace Kestrune::CHE::V3
