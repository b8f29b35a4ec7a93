/*
 * Encodes each field by appending its bytes, lowest first, to one growing string; signed values go
 * through their unsigned twin, doubles through their bit pattern, and text as a u64 length before
 * the raw bytes.
 */
#include "Core/shared-utils/byte_writer.h"

#include <cstring>
#include <utility>

namespace kestrune {

void ByteWriter::WriteLittleEndian(std::uint64_t value, int byte_count) {
  for (int i = 0; i < byte_count; ++i) {
    // Byte i holds bits 8i to 8i+7, so 0x01020304 over four bytes appends 04 03 02 01.
    bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
  }
}

void ByteWriter::WriteU8(std::uint8_t value) { WriteLittleEndian(value, 1); }

void ByteWriter::WriteI32(std::int32_t value) {
  // The cast is modulo 2^32, so -1 writes FF FF FF FF.
  WriteLittleEndian(static_cast<std::uint32_t>(value), 4);
}

void ByteWriter::WriteU32(std::uint32_t value) { WriteLittleEndian(value, 4); }

void ByteWriter::WriteI64(std::int64_t value) {
  WriteLittleEndian(static_cast<std::uint64_t>(value), 8);
}

void ByteWriter::WriteU64(std::uint64_t value) { WriteLittleEndian(value, 8); }

void ByteWriter::WriteDouble(double value) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  WriteLittleEndian(bits, 8);
}

void ByteWriter::WriteBool(bool value) { WriteU8(value ? 1 : 0); }

void ByteWriter::WriteText(std::string_view text) {
  WriteU64(text.size());
  bytes_.append(text);
}

std::string ByteWriter::Take() { return std::exchange(bytes_, std::string()); }

}  // namespace kestrune
