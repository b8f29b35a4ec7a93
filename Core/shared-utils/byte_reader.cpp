/*
 * Reads little-endian numbers, raw bytes and length-prefixed texts from a byte view, advancing
 * position_ only on success. The ok_ flag is sticky: the first read that runs past the end clears
 * it, and every later read fails without moving, so a caller can chain reads and check once.
 */
#include "Core/shared-utils/byte_reader.h"

#include <cstring>

namespace kestrune {

// The first byte is the lowest: 01 02 read as two bytes gives 0x0201.
bool ByteReader::ReadLittleEndian(int byte_count, std::uint64_t& value) {
  const auto count = static_cast<std::size_t>(byte_count);
  if (!ok_ || Remaining() < count) {
    ok_ = false;
    return false;
  }
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < count; ++i) {
    result |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[position_ + i]))
              << (8 * i);
  }
  position_ += count;
  value = result;
  return true;
}

bool ByteReader::ReadU8(std::uint8_t& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(1, raw)) return false;
  value = static_cast<std::uint8_t>(raw);
  return true;
}

bool ByteReader::ReadI32(std::int32_t& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(4, raw)) return false;
  // Two's complement through the unsigned value: FF FF FF FF gives -1.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  return true;
}

bool ByteReader::ReadU32(std::uint32_t& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(4, raw)) return false;
  value = static_cast<std::uint32_t>(raw);
  return true;
}

bool ByteReader::ReadI64(std::int64_t& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(8, raw)) return false;
  value = static_cast<std::int64_t>(raw);
  return true;
}

bool ByteReader::ReadU64(std::uint64_t& value) { return ReadLittleEndian(8, value); }

bool ByteReader::ReadDouble(double& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(8, raw)) return false;
  // The eight bytes are taken as the double's bit pattern, not converted as a number.
  std::memcpy(&value, &raw, sizeof value);
  return true;
}

bool ByteReader::ReadBool(bool& value) {
  std::uint8_t raw = 0;
  if (!ReadU8(raw)) return false;
  // Any non-zero byte is true, so 02 reads as true.
  value = raw != 0;
  return true;
}

bool ByteReader::ReadBytes(std::size_t count, std::string& bytes) {
  if (!ok_ || Remaining() < count) {
    ok_ = false;
    return false;
  }
  bytes.assign(bytes_.substr(position_, count));
  position_ += count;
  return true;
}

bool ByteReader::ReadText(std::string& text) {
  const std::size_t start = position_;
  std::uint64_t length = 0;
  if (!ReadU64(length)) return false;
  // An over-long length puts position back before its 8-byte prefix and clears ok_, so a failed
  // text consumes nothing.
  if (length > Remaining()) {
    position_ = start;
    ok_ = false;
    return false;
  }
  return ReadBytes(static_cast<std::size_t>(length), text);
}

}  // namespace kestrune
