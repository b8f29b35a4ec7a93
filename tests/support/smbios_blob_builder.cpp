/*
 * Assembles SMBIOS test data as a list of pieces. Each Add opens a formatted structure, the
 * Byte/Word/DWord/QWord setters go through Put to patch the newest one, and Raw inserts bytes
 * verbatim. Build concatenates the pieces, ending each structure with its string set, and Offsets
 * walks the same layout to report where each piece starts. EntryPoint2 and EntryPoint3 produce
 * standalone entry-point byte strings with their checksums filled in.
 */
#include "tests/support/smbios_blob_builder.h"

#include <stdexcept>

namespace kestrune::testing {

SmbiosBlobBuilder& SmbiosBlobBuilder::Add(std::uint8_t type, std::size_t length,
                                          std::vector<std::string> strings) {
  for (const auto& text : strings) {
    // An empty string would end the set early; firmware never writes one.
    if (text.empty()) throw std::invalid_argument("empty SMBIOS string");
  }
  Piece piece;
  piece.formatted.assign(length, 0);
  // A length under 2 leaves no room for the length byte, and one under 4 leaves none for the
  // handle, so those bytes are written only when they fit.
  if (length > 0) piece.formatted[0] = type;
  if (length > 1) piece.formatted[1] = static_cast<std::uint8_t>(length);
  // Handles follow the structure's position, as firmware usually numbers them.
  if (length > 3) {
    // The handle is the piece's index, raw pieces included, stored little-endian; for example, the
    // third piece gets bytes 0x02 0x00.
    piece.formatted[2] = static_cast<std::uint8_t>(pieces_.size());
    piece.formatted[3] = static_cast<std::uint8_t>(pieces_.size() >> 8);
  }
  piece.strings = std::move(strings);
  pieces_.push_back(std::move(piece));
  return *this;
}

SmbiosBlobBuilder& SmbiosBlobBuilder::Put(std::size_t offset, std::uint64_t value,
                                          std::size_t width) {
  // Setters reach only the latest piece, and only when it is a structure; a Raw after the last Add
  // makes them throw.
  if (pieces_.empty() || !pieces_.back().raw.empty()) {
    throw std::logic_error("no structure to write into");
  }
  auto& bytes = pieces_.back().formatted;
  if (offset + width > bytes.size()) throw std::out_of_range("field beyond the formatted area");
  // Least significant byte first: Word(4, 0x1234) writes 0x34 at offset 4 and 0x12 at offset 5.
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return *this;
}

SmbiosBlobBuilder& SmbiosBlobBuilder::Byte(std::size_t offset, std::uint8_t value) {
  return Put(offset, value, 1);
}
SmbiosBlobBuilder& SmbiosBlobBuilder::Word(std::size_t offset, std::uint16_t value) {
  return Put(offset, value, 2);
}
SmbiosBlobBuilder& SmbiosBlobBuilder::DWord(std::size_t offset, std::uint32_t value) {
  return Put(offset, value, 4);
}
SmbiosBlobBuilder& SmbiosBlobBuilder::QWord(std::size_t offset, std::uint64_t value) {
  return Put(offset, value, 8);
}

SmbiosBlobBuilder& SmbiosBlobBuilder::End() { return Add(127, 4); }

SmbiosBlobBuilder& SmbiosBlobBuilder::Raw(const std::string& bytes) {
  Piece piece;
  piece.raw = bytes;
  pieces_.push_back(std::move(piece));
  return *this;
}

std::string SmbiosBlobBuilder::Build() const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (!piece.raw.empty()) {
      out += piece.raw;
      continue;
    }
    out.append(piece.formatted.begin(), piece.formatted.end());
    // A structure with no strings still ends with two zero bytes; one with strings ends each
    // string with a zero and adds one more zero after the last.
    if (piece.strings.empty()) {
      out.append(2, '\0');
      continue;
    }
    for (const auto& text : piece.strings) {
      out += text;
      out += '\0';
    }
    out += '\0';
  }
  return out;
}

// Must follow Build's layout exactly: Add(1, 8, {"A", "BC"}) takes 8 + 2 + 3 + 1 = 14 bytes, so
// the next piece starts 14 bytes later.
std::vector<std::size_t> SmbiosBlobBuilder::Offsets() const {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (const auto& piece : pieces_) {
    offsets.push_back(at);
    if (!piece.raw.empty()) {
      at += piece.raw.size();
      continue;
    }
    at += piece.formatted.size();
    if (piece.strings.empty()) {
      at += 2;
    } else {
      for (const auto& text : piece.strings) at += text.size() + 1;
      at += 1;
    }
  }
  return offsets;
}

namespace {

void PutLe(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// Fills the checksum byte so that all bytes in [begin, end) sum to 0.
void Checksum(std::string& bytes, std::size_t begin, std::size_t end, std::size_t at) {
  // The checksum byte is zeroed first so that its old value does not enter the sum.
  bytes[at] = 0;
  unsigned sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += static_cast<std::uint8_t>(bytes[i]);
  // Negating the low byte of the sum makes the total wrap to zero: bytes summing to 0x1234 give
  // 0x34, the checksum becomes 0xCC, and 0x34 + 0xCC = 0x100.
  bytes[at] = static_cast<char>(-static_cast<int>(sum & 0xFF));
}

}  // namespace

std::string SmbiosBlobBuilder::EntryPoint2(std::uint8_t major, std::uint8_t minor,
                                           std::uint16_t table_length) {
  std::string bytes(0x1F, '\0');
  bytes.replace(0, 4, "_SM_");
  bytes[5] = 0x1F;
  bytes[6] = static_cast<char>(major);
  bytes[7] = static_cast<char>(minor);
  PutLe(bytes, 0x08, 0x100, 2);  // maximum structure size
  bytes.replace(0x10, 5, "_DMI_");
  PutLe(bytes, 0x16, table_length, 2);
  PutLe(bytes, 0x18, 0x000F0000, 4);  // table address
  PutLe(bytes, 0x1C, 40, 2);          // structure count
  bytes[0x1E] = static_cast<char>((major << 4) | (minor & 0x0F));
  // The inner checksum at 0x15 covers 0x10 to 0x1E and must be set before the outer one at offset
  // 4, whose range includes byte 0x15.
  Checksum(bytes, 0x10, 0x1F, 0x15);
  Checksum(bytes, 0, 0x1F, 4);
  return bytes;
}

std::string SmbiosBlobBuilder::EntryPoint3(std::uint8_t major, std::uint8_t minor,
                                           std::uint8_t revision, std::uint32_t max_size) {
  std::string bytes(0x18, '\0');
  bytes.replace(0, 5, "_SM3_");
  bytes[6] = 0x18;
  bytes[7] = static_cast<char>(major);
  bytes[8] = static_cast<char>(minor);
  bytes[9] = static_cast<char>(revision);
  bytes[0x0A] = 1;  // entry point revision 3.0
  PutLe(bytes, 0x0C, max_size, 4);
  PutLe(bytes, 0x10, 0x7A8F5000, 8);  // table address
  Checksum(bytes, 0, 0x18, 5);
  return bytes;
}

}  // namespace kestrune::testing
