// The two byte-level readers of the drive probe's serial repair, over
// answers laid out as the storage stack gives them.
#include "LHMService/smart/physical_drive_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutU16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A device-identifier answer: the entry count at 8, entries from 12, each
// with its size at +8, the distance to the next at +10 and its text at +20.
Bytes IdentifierAnswer(const std::vector<std::string>& texts) {
  Bytes bytes(12, 0);
  PutU32(bytes, 8, static_cast<std::uint32_t>(texts.size()));
  for (const std::string& text : texts) {
    const std::size_t at = bytes.size();
    const std::size_t size = 20 + text.size();
    const std::size_t distance = (size + 3) / 4 * 4;
    bytes.resize(at + distance, 0);
    PutU16(bytes, at + 8, static_cast<std::uint16_t>(size));
    PutU16(bytes, at + 10, static_cast<std::uint16_t>(distance));
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 20));
  }
  return bytes;
}

TEST(DriveSerialBytesTest, IdentifierWalkKeepsTheLastAcceptableSerial) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::string> serial;
  };
  const std::vector<Case> cases = {
      {"letters and digits", {"ABCD12345678"}, "ABCD12345678"},
      {"three underscores", {"AB_CD_EF_12"}, std::nullopt},
      {"no letter", {"12345678"}, std::nullopt},
      {"too short", {"ABC1234"}, std::nullopt},
      {"trailing blanks cut", {"ABCD12345678  \t\r\n"}, "ABCD12345678"},
      {"a later acceptable entry replaces an earlier one", {"FIRST-0001", "ABCD12345678"}, "ABCD12345678"},
      {"a refused later entry keeps the earlier one", {"ABCD12345678", "AB_CD_EF_12"}, "ABCD12345678"},
      {"no entries", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SerialFromDeviceIdentifiers(IdentifierAnswer(c.texts)), c.serial);
  }
}

TEST(DriveSerialBytesTest, IdentifierWalkStopsAtTheAnswersEnd) {
  // The count announces more entries than came back, and the last entry's
  // size reaches past the bytes: nothing beyond them is read (the
  // sanitizers would say so), and the whole entries still count.
  Bytes bytes = IdentifierAnswer({"ABCD12345678", "WXYZ98765432"});
  PutU32(bytes, 8, 9);
  const Bytes cut(bytes.begin(), bytes.end() - 6);
  EXPECT_EQ(SerialFromDeviceIdentifiers(cut), "ABCD12345678");
  EXPECT_EQ(SerialFromDeviceIdentifiers(Bytes(10, 0)), std::nullopt);
  EXPECT_EQ(SerialFromDeviceIdentifiers(Bytes{}), std::nullopt);
}

// An identify-controller answer: a 48-byte header (48 at 0, the data
// length at 4), then the identify data, whose serial field is at 52..71.
Bytes IdentifyAnswer(const std::string& field, std::uint32_t header = 48) {
  Bytes bytes(48 + 4096, 0);
  PutU32(bytes, 0, header);
  PutU32(bytes, 4, 4096);
  std::copy(field.begin(), field.end(), bytes.begin() + 52);
  return bytes;
}

TEST(DriveSerialBytesTest, IdentifySerialPicksByItsFirstLetters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABCD12345678        ", "ABCD12345678"},
      {"12345678901234567890", "12345678901234567890"},
      {"1234ABCD1234567890XY", "ABCD1234567890XY"},
      {"ABCD1234567890123456", "ABCD123456789012"},
  };
  for (const auto& [field, serial] : cases) {
    SCOPED_TRACE(field);
    EXPECT_EQ(SerialFromNvmeIdentify(IdentifyAnswer(field)), serial);
  }
  // Not a valid answer: a wrong header, or fewer than 48 bytes.
  EXPECT_EQ(SerialFromNvmeIdentify(IdentifyAnswer("ABCD12345678        ", 40)), std::nullopt);
  EXPECT_EQ(SerialFromNvmeIdentify(Bytes(47, 0)), std::nullopt);
}

}  // namespace
}  // namespace kestrune::hardware
