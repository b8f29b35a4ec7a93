#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// A bounded cursor over a little-endian binary image, the reading side of
// ByteWriter. Every read checks the bytes left first: a read that would run
// past the end fails, leaves the cursor where it was and its output
// untouched, and marks the reader failed. A failure is sticky, so a parser
// may read a whole record and test ok() once. A bool is read as byte != 0.
// Text is a u64 byte count and then the bytes; a count above Remaining()
// fails before anything is allocated.
//
// Threading: a plain value over bytes it does not own; one thread at a
// time, and the bytes must outlive the reader.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool ReadU8(std::uint8_t& value);
  bool ReadI32(std::int32_t& value);
  bool ReadU32(std::uint32_t& value);
  bool ReadI64(std::int64_t& value);
  bool ReadU64(std::uint64_t& value);
  bool ReadDouble(double& value);
  bool ReadBool(bool& value);
  bool ReadText(std::string& text);
  // The next `count` bytes as they are.
  bool ReadBytes(std::size_t count, std::string& bytes);

  bool ok() const { return ok_; }
  std::size_t Remaining() const { return bytes_.size() - position_; }
  // Offset of the next byte to read from the start of the image.
  std::size_t Position() const { return position_; }

 private:
  bool ReadLittleEndian(int byte_count, std::uint64_t& value);

  std::string_view bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace kestrune
