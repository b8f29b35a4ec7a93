#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Builds a little-endian binary image field by field: fixed-width integers,
// IEEE doubles bit for bit, a bool as one byte (0 or 1), and text as a u64
// byte count followed by the bytes, with no terminator. Records are always
// written field by field, never as a whole struct, so the layout does not
// depend on the compiler's padding or the host's byte order.
//
// Threading: a plain value; one thread at a time.
class ByteWriter {
 public:
  void WriteU8(std::uint8_t value);
  void WriteI32(std::int32_t value);
  void WriteU32(std::uint32_t value);
  void WriteI64(std::int64_t value);
  void WriteU64(std::uint64_t value);
  void WriteDouble(double value);
  void WriteBool(bool value);
  void WriteText(std::string_view text);

  const std::string& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // Hands the image over and leaves the writer empty.
  std::string Take();

 private:
  void WriteLittleEndian(std::uint64_t value, int byte_count);

  std::string bytes_;
};

}  // namespace kestrune
