/*
 * Reads the DMI board vendor and name as sysfs attributes under the host root, and returns nothing
 * only when both are missing or empty.
 */
#include "Core/platform/dmi.h"

#include "Core/platform/sysfs.h"

namespace kestrune::platform {

DmiReader::DmiReader(HostRoot root) : root_(std::move(root)) {}

std::optional<DmiBoard> DmiReader::ReadBoard() const {
  DmiBoard board;
  board.vendor = ReadAttribute(root_.Path("/sys/class/dmi/id/board_vendor")).value_or("");
  board.name = ReadAttribute(root_.Path("/sys/class/dmi/id/board_name")).value_or("");
  if (board.vendor.empty() && board.name.empty()) return std::nullopt;
  return board;
}

}  // namespace kestrune::platform
