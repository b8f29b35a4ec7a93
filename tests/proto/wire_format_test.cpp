// Golden wire bytes for the encodings clients depend on, and parse and
// re-serialise behaviour. Expected bytes are written out by hand.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"
#include "update_manifest.pb.h"

namespace kestrune {
namespace {

// Compares bytes as upper-case hex pairs separated by spaces, so a failure shows which byte
// differs; the two bytes 0x12 and 0x00 become "12 00".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// Each value is narrowed to char, so 0x80 to 0xFF keep their bit pattern and the string may hold
// any byte, including zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Lowest byte first whatever the host byte order, matching the little-endian fixed 64-bit encoding
// protobuf uses for doubles.
std::string LittleEndianDouble(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// Deterministic serialisation orders map entries by key. Trim hands back the stream's unused
// buffer space, so out holds exactly the written bytes when it is returned.
std::string Deterministic(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(message.SerializeToCodedStream(&coded));
  coded.Trim();
  return out;
}

TEST(WireFormatTest, RepeatedDoublesArePacked) {
  CpuTelemetry cpu;
  for (double usage : {12.5, 0.0, 100.0, 7.25}) cpu.add_core_usages(usage);

  // A single tag and one length cover all the values: 0x20 is 32 bytes, four doubles of eight
  // bytes each, and the 0.0 element is written too.
  std::string expected = Bytes({0x2A, 0x20});
  for (double usage : {12.5, 0.0, 100.0, 7.25}) expected += LittleEndianDouble(usage);
  EXPECT_EQ(Hex(cpu.SerializeAsString()), Hex(expected));
}

// Fields are written in number order even where the schema declares them out
// of it; the two-byte tags show where.
TEST(WireFormatTest, FieldsDeclaredOutOfOrderAreWrittenInNumberOrder) {
  GpuTelemetry gpu;
  gpu.set_driver_installed(true);  // 22
  gpu.add_fan_speeds();            // 21, declared after 6
  gpu.set_bus_width(1);            // 20

  StorageTelemetry storage;
  storage.set_load_cycle_count(1);  // 91
  storage.set_model_family("x");    // 90, declared after 12
  storage.set_daily_timeouts(1);    // 89

  MotherboardTelemetry board;
  board.set_motherboard_serial("y");  // 22
  board.set_superio_chip("x");        // 21, declared after 16
  board.add_load_sensors();           // 20

  struct Case {
    const char* name;
    const google::protobuf::Message& message;
    std::string bytes;
  };
  // Field numbers from 16 up need two-byte tags, and each expected sequence runs in rising field
  // number whatever order the setters ran in.
  const Case cases[] = {
      {"gpu fan_speeds", gpu, Bytes({0xA0, 0x01, 0x01, 0xAA, 0x01, 0x00, 0xB0, 0x01, 0x01})},
      {"storage model_family",
       storage, Bytes({0xC8, 0x05, 0x01, 0xD2, 0x05, 0x01, 'x', 0xD8, 0x05, 0x01})},
      {"motherboard superio_chip",
       board, Bytes({0xA2, 0x01, 0x00, 0xAA, 0x01, 0x01, 'x', 0xB2, 0x01, 0x01, 'y'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.message.SerializeAsString()), Hex(c.bytes));
  }
}

TEST(WireFormatTest, NegativeIntegersTakeTenByteVarints) {
  // Negative values are sign-extended to 64 bits, and at seven payload bits per byte that takes
  // ten bytes: nine 0xFF and a final 0x01.
  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

  FanControlCapabilities fan;
  fan.set_min_rpm(-1);
  EXPECT_EQ(Hex(fan.SerializeAsString()), Hex(Bytes({0x28}) + minus_one));

  RamTelemetry ram;
  ram.set_paged_pool_mb(-1);
  EXPECT_EQ(Hex(ram.SerializeAsString()), Hex(Bytes({0x60}) + minus_one));
}

TEST(WireFormatTest, NegativeZeroIsWrittenPositiveZeroIsNot) {
  CpuTelemetry cpu;
  cpu.set_temperature_celsius(0.0);
  // Zero is not written. -0.0 compares equal to zero but has a different bit pattern, so it is
  // written, with its sign bit as the top bit of the last byte.
  EXPECT_EQ(cpu.SerializeAsString(), "");

  cpu.set_temperature_celsius(-0.0);
  EXPECT_EQ(Hex(cpu.SerializeAsString()),
            Hex(Bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 0x80})));
}

TEST(WireFormatTest, PresentEmptySubMessageWritesTagAndZeroLength) {
  TelemetrySnapshot snapshot;
  snapshot.mutable_cpu();
  // The sub-message has no fields of its own, yet because it is present it is still written as its
  // tag and a zero length.
  EXPECT_EQ(snapshot.cpu().ByteSizeLong(), 0u);
  EXPECT_EQ(Hex(snapshot.SerializeAsString()), "12 00");
}

TEST(WireFormatTest, BatteryChargeIsA32BitFloat) {
  BatteryInfo battery;
  battery.set_charge_percent(50.0f);
  // Four little-endian bytes follow the tag rather than eight: the IEEE single-precision pattern
  // of 50.
  EXPECT_EQ(Hex(battery.SerializeAsString()), "15 00 00 48 42");
}

TEST(WireFormatTest, MapEntriesSortByKeyWhenDeterministic) {
  TelemetrySnapshot snapshot;
  // Entries are inserted out of key order. The expected bytes list them as CPU, GPU, Memory, which
  // depends on the deterministic output.
  auto& sources = *snapshot.mutable_data_sources();
  sources["Memory"] = "PDH";
  sources["CPU"] = "LHM";
  sources["GPU"] = "D3DKMT";

  const std::string expected =
      Bytes({0x4A, 0x0A, 0x0A, 0x03, 'C', 'P', 'U', 0x12, 0x03, 'L', 'H', 'M'}) +
      Bytes({0x4A, 0x0D, 0x0A, 0x03, 'G', 'P', 'U', 0x12, 0x06, 'D', '3', 'D', 'K', 'M', 'T'}) +
      Bytes({0x4A, 0x0D, 0x0A, 0x06, 'M', 'e', 'm', 'o', 'r', 'y', 0x12, 0x03, 'P', 'D', 'H'});
  EXPECT_EQ(Hex(Deterministic(snapshot)), Hex(expected));
}

TEST(WireFormatTest, EmptyPropertiesMapWritesNothing) {
  HardwareComponent component;
  component.set_component_type("CPU");
  // Touching the map adds no entry, so only the type field is written.
  component.mutable_properties();
  EXPECT_EQ(Hex(component.SerializeAsString()), "0A 03 43 50 55");

  (*component.mutable_properties())["a"] = "b";
  EXPECT_EQ(Hex(component.SerializeAsString()),
            "0A 03 43 50 55 2A 06 0A 01 61 12 01 62");
}

// Unknown numbers survive a parse and come back unchanged, after the known
// fields, in every schema file.
TEST(WireRoundTripTest, UnknownFieldsSurviveReserialisation) {
  struct Case {
    const char* name;
    std::unique_ptr<google::protobuf::Message> message;
    std::string bytes;
  };
  Case cases[] = {
      // fan_rpm 5, then varint field 100 = 7
      {"telemetry", std::make_unique<CpuTelemetry>(), Bytes({0x40, 0x05, 0xA0, 0x06, 0x07})},
      // id "a", then length-delimited field 20 = "hi"
      {"service", std::make_unique<DecisionRecord>(),
       Bytes({0x0A, 0x01, 'a', 0xA2, 0x01, 0x02, 'h', 'i'})},
      // channel "beta", then fixed32 field 9
      {"manifest", std::make_unique<update::Manifest>(),
       Bytes({0x0A, 0x04, 'b', 'e', 't', 'a', 0x4D, 0x01, 0x02, 0x03, 0x04})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing keeps the unknown field, and serialising writes it again after the known ones, so
    // the bytes match the input exactly.
    ASSERT_TRUE(c.message->ParseFromString(c.bytes));
    EXPECT_EQ(Hex(c.message->SerializeAsString()), Hex(c.bytes));
  }
}

TEST(WireRoundTripTest, UnknownComponentNameIsKeptAsItsNumber) {
  // components[0].name = 9, one past the last known component
  const std::string bytes = Bytes({0x1A, 0x02, 0x08, 0x09});
  update::Manifest manifest;
  ASSERT_TRUE(manifest.ParseFromString(bytes));
  ASSERT_EQ(manifest.components_size(), 1);
  // The unknown enum value is kept as its number rather than dropped, and it serialises back
  // unchanged.
  EXPECT_EQ(static_cast<int>(manifest.components(0).name()), 9);
  EXPECT_EQ(Hex(manifest.SerializeAsString()), Hex(bytes));
}

TEST(WireRoundTripTest, InvalidUtf8FailsInStringsButNotInBytes) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  const std::string invalid = Bytes({0xC3, 0x28});

  update::Component as_version;
  // The same bytes fail in a string field and parse as they are in a bytes field.
  EXPECT_FALSE(as_version.ParseFromString(Bytes({0x12, 0x02}) + invalid));

  update::Component as_sha256;
  ASSERT_TRUE(as_sha256.ParseFromString(Bytes({0x22, 0x02}) + invalid));
  EXPECT_EQ(as_sha256.sha256(), invalid);

  CpuTelemetry cpu;  // socket_designation
  EXPECT_FALSE(cpu.ParseFromString(Bytes({0x52, 0x02}) + invalid));
}

TEST(WireRoundTripTest, EmptyInputIsAnEmptyManifest) {
  update::Manifest manifest;
  manifest.set_channel("stale");
  // Parsing clears the message first, so the stale channel is gone and empty input gives an
  // all-default manifest.
  ASSERT_TRUE(manifest.ParseFromString(""));
  EXPECT_EQ(manifest.channel(), "");
  EXPECT_EQ(manifest.timestamp_unix(), 0);
  EXPECT_EQ(manifest.components_size(), 0);
}

TEST(WireRoundTripTest, MalformedManifestIsRejected) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length past the end", Bytes({0x0A, 0x05, 'a'})},
      {"field number zero", Bytes({0x00, 0x01})},
      {"wire type 7", Bytes({0x0F})},
      {"varint never ends", Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF})},
      {"text instead of a manifest", "<html>not found</html>"},
  };
  // A fresh manifest for each case, so one case's partial parse cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::Manifest manifest;
    EXPECT_FALSE(manifest.ParseFromString(c.bytes));
  }
}

}  // namespace
}  // namespace kestrune
