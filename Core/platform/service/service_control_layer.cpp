/*
 * Moves and closes for the two handle types; a move hands over open state, rights and name and
 * leaves the source closed with no rights.
 */
#include "Core/platform/service/service_control_layer.h"

#include <utility>

namespace kestrune::platform {

ManagerHandle& ManagerHandle::operator=(ManagerHandle&& other) noexcept {
  open_ = std::exchange(other.open_, false);
  access_ = std::exchange(other.access_, 0);
  return *this;
}

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
  open_ = std::exchange(other.open_, false);
  name_ = std::move(other.name_);
  // Cleared explicitly because a moved-from string keeps an unspecified value.
  other.name_.clear();
  access_ = std::exchange(other.access_, 0);
  return *this;
}

void ServiceHandle::Close() {
  open_ = false;
  name_.clear();
  access_ = 0;
}

}  // namespace kestrune::platform
