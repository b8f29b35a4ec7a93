#include "Core/che/process_trust_table.h"

namespace Kestrune::CHE {

std::size_t ProcessTrustTable::Size() const {
  std::lock_guard lock(mutex_);
  return trust_.size();
}

}  // namespace Kestrune::CHE
