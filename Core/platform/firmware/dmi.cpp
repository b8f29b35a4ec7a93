/*
 * Reads the kernel's DMI identity attributes under the host root. ReadBoard takes only the board
 * vendor and name, using "" for an unreadable file. ReadFirmware reads seven attributes, keeping
 * nothing for an unreadable one and valid UTF-8 otherwise, and records whether the DMI folder
 * exists.
 */
#include "Core/platform/firmware/dmi.h"

#include <system_error>

#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::platform {

DmiReader::DmiReader(HostRoot root) : root_(std::move(root)) {}

std::optional<DmiBoard> DmiReader::ReadBoard() const {
  DmiBoard board;
  board.vendor = ReadAttribute(root_.Path("/sys/class/dmi/id/board_vendor")).value_or("");
  board.name = ReadAttribute(root_.Path("/sys/class/dmi/id/board_name")).value_or("");
  // The board is absent only when both texts are empty; one non-empty field is enough to return
  // it.
  if (board.vendor.empty() && board.name.empty()) return std::nullopt;
  return board;
}

DmiFirmware DmiReader::ReadFirmware() const {
  DmiFirmware firmware;
  const auto folder = root_.Path("/sys/class/dmi/id");
  std::error_code error;
  // The error_code form makes a missing folder give false instead of throwing. The attributes are
  // still attempted, and each one yields nothing.
  firmware.present = std::filesystem::is_directory(folder, error);
  const auto read = [&](const char* name) -> std::optional<std::string> {
    auto text = ReadAttribute(folder / name);
    if (!text) return std::nullopt;
    return ToValidUtf8(*text);
  };
  firmware.board_vendor = read("board_vendor");
  firmware.board_name = read("board_name");
  firmware.board_version = read("board_version");
  firmware.board_serial = read("board_serial");
  firmware.bios_version = read("bios_version");
  firmware.bios_date = read("bios_date");
  firmware.bios_release = read("bios_release");
  return firmware;
}

}  // namespace kestrune::platform
