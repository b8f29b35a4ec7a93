#pragma once

#include <mutex>
#include <string>

#include "Core/che_v3/id_generator.h"

namespace Kestrune::CHE::V3 {

// A neural network that grows and prunes neurons as it learns. This form
// holds its name and its two identifier sources only; it has no neurons yet
// and saves nothing.
//
// Threading: every member may be called from any thread; mutex_ guards the
// network's state.
class NeuroplasticNetwork {
 public:
  explicit NeuroplasticNetwork(std::string name);
  virtual ~NeuroplasticNetwork() = default;
  NeuroplasticNetwork(const NeuroplasticNetwork&) = delete;
  NeuroplasticNetwork& operator=(const NeuroplasticNetwork&) = delete;

  const std::string& name() const { return name_; }

  // Writes the network file; false in this form.
  bool SaveToFile(const std::string& path);

 protected:
  std::string name_;
  IdGenerator neuron_ids_;
  IdGenerator synapse_ids_;
  double growth_threshold_ = 0.25;
  double prune_threshold_ = 0.01;
  mutable std::mutex mutex_;
};

}  // namespace Kestrune::CHE::V3
