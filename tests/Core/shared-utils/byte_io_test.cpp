/*
 * Tests for the binary writer and reader. The writer lays each integer and double out
 * little-endian, bools as one byte, and text as an eight-byte length followed by the raw bytes.
 * The reader reads the same image back. A failed read leaves its output and position untouched and
 * marks the reader failed for good. Each test builds its own image, so nothing is shared between
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Core/shared-utils/byte_reader.h"
#include "Core/shared-utils/byte_writer.h"

namespace kestrune {
namespace {

// Each int in 0..255 becomes one char, so byte values can be written as numbers.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ByteWriterTest, WritesEveryFieldLittleEndian) {
  struct Case {
    const char* what;
    void (*write)(ByteWriter&);
    std::string expected;
  };
  // The double case shows the IEEE 754 bits of 1.0 with the low byte first. The text cases show
  // the length field is eight bytes even for an empty string.
  const Case cases[] = {
      {"u8", [](ByteWriter& w) { w.WriteU8(0xAB); }, Bytes({0xAB})},
      {"i32 -2", [](ByteWriter& w) { w.WriteI32(-2); }, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"u32", [](ByteWriter& w) { w.WriteU32(0x01020304); }, Bytes({4, 3, 2, 1})},
      {"i64 -1", [](ByteWriter& w) { w.WriteI64(-1); }, std::string(8, '\xFF')},
      {"u64", [](ByteWriter& w) { w.WriteU64(0x0102030405060708ULL); },
       Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"double 1.0", [](ByteWriter& w) { w.WriteDouble(1.0); },
       Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"bools", [](ByteWriter& w) { w.WriteBool(true); w.WriteBool(false); }, Bytes({1, 0})},
      {"text", [](ByteWriter& w) { w.WriteText("ab"); }, Bytes({2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'})},
      {"empty text", [](ByteWriter& w) { w.WriteText(""); }, std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    ByteWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.bytes(), c.expected) << c.what;
  }
}

TEST(ByteReaderTest, ReadsBackWhatTheWriterWroteBitForBit) {
  ByteWriter writer;
  writer.WriteI32(std::numeric_limits<std::int32_t>::min());
  writer.WriteU32(std::numeric_limits<std::uint32_t>::max());
  writer.WriteI64(std::numeric_limits<std::int64_t>::min());
  writer.WriteU64(std::numeric_limits<std::uint64_t>::max());
  writer.WriteDouble(-0.0);
  writer.WriteDouble(std::numeric_limits<double>::quiet_NaN());
  writer.WriteDouble(std::numeric_limits<double>::denorm_min());
  writer.WriteBool(true);
  writer.WriteText(std::string("a\0b", 3));
  // Take hands the buffer out and leaves the writer empty.
  const std::string image = writer.Take();
  EXPECT_TRUE(writer.bytes().empty());

  ByteReader reader(image);
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  // Each output starts at a value the read must overwrite.
  double negative_zero = 1, nan = 0, tiny = 0;
  bool flag = false;
  std::string text;
  // The edge values are chosen because a cast through an integer or float conversion would lose
  // them: negative zero keeps its sign bit, NaN stays NaN, the smallest denormal survives, and
  // text with an embedded NUL keeps its length.
  ASSERT_TRUE(reader.ReadI32(i32) && reader.ReadU32(u32) && reader.ReadI64(i64) &&
              reader.ReadU64(u64) && reader.ReadDouble(negative_zero) && reader.ReadDouble(nan) &&
              reader.ReadDouble(tiny) && reader.ReadBool(flag) && reader.ReadText(text));
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(u32, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(negative_zero == 0.0 && std::signbit(negative_zero));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(tiny, std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, std::string("a\0b", 3));
  // Nothing is left over, so the reader consumed exactly what the writer wrote.
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_TRUE(reader.ok());
}

TEST(ByteReaderTest, AnyNonZeroByteIsTrue) {
  const std::string image = Bytes({0, 1, 2, 0xFF});
  ByteReader reader(image);
  bool values[4] = {true, false, false, false};
  // The initial values are the opposites of what is expected, so each read must overwrite its
  // slot.
  for (bool& value : values) ASSERT_TRUE(reader.ReadBool(value));
  EXPECT_FALSE(values[0]);
  EXPECT_TRUE(values[1] && values[2] && values[3]);
}

TEST(ByteReaderTest, AReadPastTheEndFailsInPlaceAndStaysFailed) {
  const std::string image = Bytes({1, 0, 0, 0, 9, 9});
  ByteReader reader(image);
  std::int32_t first = 0;
  ASSERT_TRUE(reader.ReadI32(first));
  std::uint64_t wide = 77;
  EXPECT_FALSE(reader.ReadU64(wide));
  EXPECT_EQ(wide, 77u);
  // The failed eight-byte read did not move past the four bytes already read.
  EXPECT_EQ(reader.Position(), 4u);
  EXPECT_EQ(reader.Remaining(), 2u);
  EXPECT_FALSE(reader.ok());
  // Two bytes are left, but the reader has failed already.
  std::uint8_t narrow = 0;
  EXPECT_FALSE(reader.ReadU8(narrow));
  EXPECT_EQ(reader.Position(), 4u);
}

TEST(ByteReaderTest, ATextLongerThanTheBytesLeftIsRefusedBeforeAnyAllocation) {
  // This builds an eight-byte length field followed by bytes_after filler bytes.
  const auto length_then = [](std::uint64_t length, std::size_t bytes_after) {
    ByteWriter writer;
    writer.WriteU64(length);
    return writer.Take() + std::string(bytes_after, 'x');
  };
  struct Case {
    const char* what;
    std::string image;
  };
  // The maximum length has only four bytes behind it. A length of 5 is one more than the four
  // bytes present. In the last case the length field itself is only four bytes long.
  const Case cases[] = {
      {"2^64-1", length_then(std::numeric_limits<std::uint64_t>::max(), 4)},
      {"one byte past the end", length_then(5, 4)},
      {"count itself cut", Bytes({3, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    const std::string& image = c.image;
    ByteReader reader(image);
    std::string text = "kept";
    EXPECT_FALSE(reader.ReadText(text)) << c.what;
    EXPECT_EQ(text, "kept") << c.what;
    // Even the length field's bytes are given back, so a refused text leaves the position at the
    // start.
    EXPECT_EQ(reader.Position(), 0u) << c.what;
    EXPECT_FALSE(reader.ok()) << c.what;
  }
}

}  // namespace
}  // namespace kestrune
