#include "Core/che_v3/neuroplastic_network.h"

#include <utility>

namespace Kestrune::CHE::V3 {

NeuroplasticNetwork::NeuroplasticNetwork(std::string name)
    : name_(std::move(name)), neuron_ids_(name_ + "_N"), synapse_ids_(name_ + "_S") {}

bool NeuroplasticNetwork::SaveToFile(const std::string& /*path*/) { return false; }

}  // namespace Kestrune::CHE::V3
