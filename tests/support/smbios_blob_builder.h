#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::testing {

// Builds SMBIOS structure tables and entry points byte by byte, for parser
// tests and the fixture generator. Each Add starts a structure whose
// formatted area (header included) is `length` zero bytes; the setters then
// write little-endian fields into the latest structure at offsets from its
// header. Strings are stored as given (any bytes but NUL), numbered from 1.
//
// Threading: one thread.
class SmbiosBlobBuilder {
 public:
  SmbiosBlobBuilder& Add(std::uint8_t type, std::size_t length, std::vector<std::string> strings = {});
  SmbiosBlobBuilder& Byte(std::size_t offset, std::uint8_t value);
  SmbiosBlobBuilder& Word(std::size_t offset, std::uint16_t value);
  SmbiosBlobBuilder& DWord(std::size_t offset, std::uint32_t value);
  SmbiosBlobBuilder& QWord(std::size_t offset, std::uint64_t value);
  // The type 127 end-of-table structure.
  SmbiosBlobBuilder& End();
  // Bytes appended as they are after the structures so far.
  SmbiosBlobBuilder& Raw(const std::string& bytes);

  std::string Build() const;
  // Offset of each structure (and raw piece) in Build()'s result.
  std::vector<std::size_t> Offsets() const;

  // A 31-byte "_SM_" entry point and a 24-byte "_SM3_" one.
  static std::string EntryPoint2(std::uint8_t major, std::uint8_t minor, std::uint16_t table_length);
  static std::string EntryPoint3(std::uint8_t major, std::uint8_t minor, std::uint8_t revision,
                                 std::uint32_t max_size);

 private:
  SmbiosBlobBuilder& Put(std::size_t offset, std::uint64_t value, std::size_t width);

  struct Piece {
    std::vector<std::uint8_t> formatted;
    std::vector<std::string> strings;
    std::string raw;  // used instead of the two above when not empty
  };
  std::vector<Piece> pieces_;
};

}  // namespace kestrune::testing
