#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/che_v3/neuroplastic_network.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"

namespace Kestrune::CHE::V3::testing {

// Hand-written file bytes for the tests, little-endian, written without the
// production writer so the tests check the layout rather than restate it.
class Bytes {
 public:
  Bytes& I32(std::int32_t v) { return Raw(static_cast<std::uint32_t>(v), 4); }
  Bytes& U32(std::uint32_t v) { return Raw(v, 4); }
  Bytes& U64(std::uint64_t v) { return Raw(v, 8); }
  Bytes& I64(std::int64_t v) { return Raw(static_cast<std::uint64_t>(v), 8); }
  Bytes& F64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    return Raw(bits, 8);
  }
  Bytes& Byte(std::uint8_t v) { return Raw(v, 1); }
  Bytes& Text(std::string_view text) {
    U64(text.size());
    data_.append(text);
    return *this;
  }
  const std::string& str() const { return data_; }

 private:
  Bytes& Raw(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string data_;
};

// Every broken invariant of the network's structure, as readable lines:
// ids in layers and neighbour lists name neurons, each synapse is listed
// in both ends' lists, no neuron stands in two layer places, and the pair
// lookup agrees with the table order.
inline std::vector<std::string> BrokenInvariants(const NeuroplasticNetwork& network) {
  std::vector<std::string> broken;
  std::unordered_map<std::string, int> placed;
  for (const auto& layer : network.layers) {
    for (const auto& id : layer) {
      if (network.neurons.Find(id) == nullptr) broken.push_back("layer names " + id);
      if (++placed[id] > 1) broken.push_back("placed twice: " + id);
    }
  }
  const auto contains = [](const std::vector<std::string>& list, const std::string& id) {
    for (const auto& entry : list) {
      if (entry == id) return true;
    }
    return false;
  };
  for (const auto& entry : network.neurons) {
    const Neuron& n = *entry.value;
    for (const auto& id : n.incoming) {
      if (network.neurons.Find(id) == nullptr) broken.push_back(n.id + " incoming " + id);
    }
    for (const auto& id : n.outgoing) {
      if (network.neurons.Find(id) == nullptr) broken.push_back(n.id + " outgoing " + id);
    }
  }
  std::unordered_map<std::string, const Synapse*> first_of_pair;
  for (const auto& entry : network.synapses) {
    const Synapse& s = *entry.value;
    const Neuron* source = network.neurons.Find(s.sourceId);
    const Neuron* target = network.neurons.Find(s.targetId);
    if (source == nullptr || !contains(source->outgoing, s.targetId)) {
      broken.push_back(s.id + " missing from its source's outgoing");
    }
    if (target == nullptr || !contains(target->incoming, s.sourceId)) {
      broken.push_back(s.id + " missing from its target's incoming");
    }
    first_of_pair.emplace(s.sourceId + "\n" + s.targetId, &s);
  }
  for (const auto& [key, synapse] : first_of_pair) {
    if (network.FindPairSynapse(synapse->sourceId, synapse->targetId) != synapse) {
      broken.push_back("pair lookup of " + synapse->id + " finds another synapse");
    }
  }
  return broken;
}

// Captures what the process-wide logger reports while it lives.
class LogCapture {
 public:
  LogCapture() { Logger::Instance().AttachSink(&sink_); }
  ~LogCapture() { Logger::Instance().DetachSink(&sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Texts of the lines at `level` or above in `category`, in order.
  std::vector<std::string> Texts(LogCategory category, LogLevel level = LogLevel::TRACE) const {
    std::vector<std::string> out;
    for (const auto& entry : sink_.Entries()) {
      if (entry.category == category && entry.level >= level) out.push_back(entry.text);
    }
    return out;
  }
  // "LEVEL text" of every line of both network categories, in order.
  std::vector<kestrune::testing::CaptureLogSink::Entry> Entries() const { return sink_.Entries(); }
  void Clear() { sink_.Clear(); }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

}  // namespace Kestrune::CHE::V3::testing

namespace Kestrune::CHE::V3::testing {

// Sets the logger's global level for one test and restores it after.
class ScopedGlobalLevel {
 public:
  explicit ScopedGlobalLevel(LogLevel level)
      : previous_(static_cast<LogLevel>(Logger::Instance().GetGlobalLevel())) {
    Logger::Instance().SetGlobalLevel(level);
  }
  ~ScopedGlobalLevel() { Logger::Instance().SetGlobalLevel(previous_); }
  ScopedGlobalLevel(const ScopedGlobalLevel&) = delete;
  ScopedGlobalLevel& operator=(const ScopedGlobalLevel&) = delete;

 private:
  LogLevel previous_;
};

// The fields of a hand-written neuron record that the tests vary.
struct NeuronSpec {
  std::string id;
  double bias = 0.0;
  std::int32_t activationType = 0;
  std::vector<std::string> incoming;
  std::vector<std::string> outgoing;
  std::int32_t age = 0;
  std::uint8_t isProtected = 0;
};

struct SynapseSpec {
  std::string id;
  std::string source;
  std::string target;
  double weight = 0.0;
  double retention = 0.0;
};

inline void AppendNeuron(Bytes& b, const NeuronSpec& n) {
  b.Text(n.id).F64(0.0).F64(n.bias).F64(1.0).F64(0.5).F64(1.0);
  b.I32(n.age).I32(0).I32(0).Byte(n.isProtected).Byte(0).I32(n.activationType);
  b.U64(n.incoming.size()).U64(n.outgoing.size());
  for (const auto& id : n.incoming) b.Text(id);
  for (const auto& id : n.outgoing) b.Text(id);
  b.Text("").Text("");
}

inline void AppendSynapse(Bytes& b, const SynapseSpec& s) {
  b.Text(s.id).Text(s.source).Text(s.target).F64(s.weight).F64(1.0).F64(s.retention);
  b.I32(0).I32(0).I64(0);
}

// A whole version-2 file of the given records and layers, with the default
// tuning values and zero counters and baselines.
inline std::string NetworkFile(const std::vector<NeuronSpec>& neurons,
                               const std::vector<SynapseSpec>& synapses,
                               const std::vector<std::vector<std::string>>& layers) {
  Bytes b;
  b.I32(2).U64(neurons.size()).U64(synapses.size()).U64(layers.size());
  b.F64(0.25).F64(0.01).F64(0.1).I32(100).F64(0.01).F64(0.1);
  b.U32(5000).U32(10000).U32(20000).U64(0).U64(0);
  b.I32(0).I32(0).I32(0).I32(0);
  for (const auto& n : neurons) AppendNeuron(b, n);
  for (const auto& s : synapses) AppendSynapse(b, s);
  for (const auto& layer : layers) {
    b.U64(layer.size());
    for (const auto& id : layer) b.Text(id);
  }
  return b.str();
}

}  // namespace Kestrune::CHE::V3::testing
