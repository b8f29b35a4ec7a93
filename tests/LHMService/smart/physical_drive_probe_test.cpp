// The two byte-level readers of the drive probe's serial repair, over
// answers laid out as the storage stack gives them, and the repair itself
// over a scripted query source.
#include "LHMService/smart/physical_drive_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes value little-endian, lowest byte first, at at; bytes must already hold at + 4 bytes.
void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The 16-bit counterpart of PutU32, low byte first; bytes must already hold at + 2 bytes.
void PutU16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A device-identifier answer: the entry count at 8, entries from 12, each
// with its size at +8, the distance to the next at +10 and its text at +20.
Bytes IdentifierAnswer(const std::vector<std::string>& texts) {
  // Twelve zero bytes of header; the count written at 8 fills its last four.
  Bytes bytes(12, 0);
  PutU32(bytes, 8, static_cast<std::uint32_t>(texts.size()));
  for (const std::string& text : texts) {
    const std::size_t at = bytes.size();
    const std::size_t size = 20 + text.size();
    // Rounds each entry up to a multiple of 4. "ABCD12345678" gives size 32 and distance 32, while
    // "ABC1234" gives size 27 and distance 28. The padding stays zero.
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
  // In these rows, an entry is refused for three underscores, for having no letter, or for being
  // seven characters long. Trailing blanks are cut before the check. The last accepted entry wins,
  // so a later refused entry keeps the earlier result.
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
  // Announces nine entries while only two were built.
  PutU32(bytes, 8, 9);
  // Cutting 6 bytes turns 12 + 32 + 32 = 76 bytes into 70. The second entry starts at 44, and its
  // size of 32 would reach byte 76.
  const Bytes cut(bytes.begin(), bytes.end() - 6);
  EXPECT_EQ(SerialFromDeviceIdentifiers(cut), "ABCD12345678");
  // Ten bytes cannot hold the count at bytes 8 to 11, so no entry is read; an empty answer
  // likewise gives nothing.
  EXPECT_EQ(SerialFromDeviceIdentifiers(Bytes(10, 0)), std::nullopt);
  EXPECT_EQ(SerialFromDeviceIdentifiers(Bytes{}), std::nullopt);
}

// An identify-controller answer: a 48-byte header (48 at 0, the data
// length at 4), then the identify data, whose serial field is at 52..71.
Bytes IdentifyAnswer(const std::string& field, std::uint32_t header = 48) {
  // A 48-byte header plus 4096 bytes of identify data; the serial offset 52 lies 4 bytes into the
  // data.
  Bytes bytes(48 + 4096, 0);
  PutU32(bytes, 0, header);
  PutU32(bytes, 4, 4096);
  std::copy(field.begin(), field.end(), bytes.begin() + 52);
  return bytes;
}

TEST(DriveSerialBytesTest, IdentifySerialPicksByItsFirstLetters) {
  // In these rows, trailing blanks are cut and an all-digit field stays whole at 20 characters. A
  // field led by digits gives the 16 characters from its first letter. A letter-led field of 20
  // keeps its first 16.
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

// A query source scripted per disk; an absent answer is a failed request.
// Counts the repair's requests.
class ScriptedDriveQuerySource : public platform::DriveQuerySource {
 public:
  struct Disk {
    DeviceDescriptor descriptor;
    std::optional<Bytes> identifiers;
    std::optional<Bytes> identify;
    std::optional<bool> seek_penalty;
  };
  // Keyed by disk number. Every method but DeviceDescriptorOf uses at(), so asking one of them
  // about an unscripted disk throws std::out_of_range.
  std::map<std::int32_t, Disk> disks;
  std::vector<std::pair<std::string, std::string>> rows;
  int identifier_requests = 0;
  int identify_requests = 0;
  int row_requests = 0;
  // Each disk number the probe asked a descriptor for, in the order asked.
  std::vector<std::int32_t> asked;

  std::optional<DeviceDescriptor> DeviceDescriptorOf(std::int32_t disk) override {
    asked.push_back(disk);
    const auto it = disks.find(disk);
    return it == disks.end() ? std::nullopt : std::optional<DeviceDescriptor>(it->second.descriptor);
  }
  std::optional<Bytes> DeviceIdentifiersOf(std::int32_t disk) override {
    ++identifier_requests;
    return disks.at(disk).identifiers;
  }
  std::optional<Bytes> NvmeIdentifyOf(std::int32_t disk) override {
    ++identify_requests;
    return disks.at(disk).identify;
  }
  std::optional<std::uint32_t> AdapterBusTypeOf(std::int32_t disk) override {
    return disks.at(disk).descriptor.bus_type;
  }
  std::optional<bool> SeekPenaltyOf(std::int32_t disk) override { return disks.at(disk).seek_penalty; }
  // Every instance maps "C:" to disk 0, so EnumeratePhysicalDrives reports disk 0 under that
  // letter.
  std::map<std::string, std::int32_t> DriveLetterDisks() override { return {{"C:", 0}}; }
  std::vector<std::pair<std::string, std::string>> DiskDriveRows() override {
    ++row_requests;
    return rows;
  }
};

TEST(DriveSerialRepairTest, NvmeSerialsWithUnderscoresAreRepairedInTheirOrder) {
  struct Case {
    const char* name;
    std::uint32_t bus;
    std::string serial;
    std::optional<Bytes> identifiers;
    std::optional<Bytes> identify;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string expected;
    int identifier_requests;
    int identify_requests;
    int row_requests;
  };
  const std::string model = "VEND Model 970";
  // The rows set the repair order. Only an NVMe bus with an underscore in the serial starts it.
  // Identifiers are asked first, and a serial free of underscores ends the repair there. Otherwise
  // identify is asked. The disk-drive rows are asked only when the identify request fails
  // outright. An identify answer that is invalid or carries an underscore leaves the serial as it
  // was.
  const std::vector<Case> cases = {
      {"not NVMe: left alone", platform::kBusTypeSata, "0025_3853", std::nullopt, std::nullopt, {}, "0025_3853", 0, 0,
       0},
      {"no underscore: left alone", platform::kBusTypeNvme, "S4EWNX0N123456", std::nullopt, std::nullopt, {},
       "S4EWNX0N123456", 0, 0, 0},
      {"an identifier replaces it", platform::kBusTypeNvme, "0025_3853_8100",
       IdentifierAnswer({"eui.00253853", "S4EWNX0N123456"}), IdentifyAnswer("ZZZZ00000000        "), {},
       "S4EWNX0N123456", 1, 0, 0},
      {"an identifier with an underscore still asks identify", platform::kBusTypeNvme, "0025_3853",
       IdentifierAnswer({"AB_CD_123456"}), IdentifyAnswer("ABCD12345678        "), {}, "ABCD12345678", 1, 1, 0},
      {"identify after failed identifiers", platform::kBusTypeNvme, "0025_3853_8100", std::nullopt,
       IdentifyAnswer("1234ABCD1234567890XY"), {}, "ABCD1234567890XY", 1, 1, 0},
      {"identify with an underscore changes nothing", platform::kBusTypeNvme, "0025_3853", std::nullopt,
       IdentifyAnswer("AB_D12345678        "), {}, "0025_3853", 1, 1, 0},
      {"an invalid identify answer changes nothing", platform::kBusTypeNvme, "0025_3853", std::nullopt,
       IdentifyAnswer("ABCD12345678        ", 40), {{model, "WMI-SERIAL"}}, "0025_3853", 1, 1, 0},
      {"failed identify: the model's row", platform::kBusTypeNvme, "0025_3853", std::nullopt, std::nullopt,
       {{"Other", "X1"}, {model, "WMI-SERIAL  "}}, "WMI-SERIAL", 1, 1, 1},
      {"failed identify: a row with an underscore is refused", platform::kBusTypeNvme, "0025_3853", std::nullopt,
       std::nullopt, {{model, "WMI_SERIAL"}}, "0025_3853", 1, 1, 1},
      {"failed identify: no row for the model", platform::kBusTypeNvme, "0025_3853", std::nullopt, std::nullopt,
       {{"Other", "X1"}}, "0025_3853", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDriveQuerySource source;
    ScriptedDriveQuerySource::Disk disk;
    disk.descriptor.device_path = "/dev/nvme0n1";
    disk.descriptor.vendor = "VEND";
    disk.descriptor.product = "Model 970";
    // The trailing blank must be cut: the expected firmware is "2B2QEXM7".
    disk.descriptor.revision = "2B2QEXM7 ";
    // Two trailing blanks go onto every serial; the left-alone rows expect the serial without
    // them, so the probe trims.
    disk.descriptor.serial = c.serial + "  ";
    disk.descriptor.bus_type = c.bus;
    disk.identifiers = c.identifiers;
    disk.identify = c.identify;
    source.disks[0] = disk;
    source.rows = c.rows;
    PhysicalDriveProbe probe(source);
    const std::vector<DriveIdentity> identities = probe.ReadDriveIdentity();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].serial_number, c.expected);
    // The model is vendor and product joined by one space; it is also the text a disk-drive row
    // must match.
    EXPECT_EQ(identities[0].model, model);
    EXPECT_EQ(identities[0].firmware, "2B2QEXM7");
    EXPECT_EQ(source.identifier_requests, c.identifier_requests);
    EXPECT_EQ(source.identify_requests, c.identify_requests);
    EXPECT_EQ(source.row_requests, c.row_requests);
  }
}

TEST(DriveIdentityTest, DisksTenAndAboveAreNeverAsked) {
  ScriptedDriveQuerySource source;
  // Twelve disks are scripted, numbers 0 through 11.
  for (std::int32_t n = 0; n <= 11; ++n) {
    ScriptedDriveQuerySource::Disk disk;
    disk.descriptor.serial = "SERIAL" + std::to_string(n);
    source.disks[n] = disk;
  }
  PhysicalDriveProbe probe(source);
  const std::vector<DriveIdentity> identities = probe.ReadDriveIdentity();
  // Only ten identities come back, the last for disk 9, and disks 10 and 11 are never asked for a
  // descriptor.
  ASSERT_EQ(identities.size(), 10u);
  EXPECT_EQ(identities.back().disk_number, 9);
  EXPECT_EQ(source.asked, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The drive class follows the seek-penalty answer; without one, a model
// that names an SSD or an NVMe bus makes it solid state.
TEST(DriveClassTest, FollowsSeekPenaltyThenTheModel) {
  struct Case {
    std::string product;
    std::uint32_t bus;
    std::optional<bool> seek_penalty;
    bool ssd;
  };
  // A known seek-penalty answer decides: a penalty means not an SSD, even for a model naming one.
  // Without an answer, "SSD" or "Solid State" in the product, or an NVMe bus, makes the drive
  // solid state.
  const Case cases[] = {
      {"Model SSD 860", platform::kBusTypeSata, std::nullopt, true},
      {"Model 1000 7200", platform::kBusTypeSata, std::nullopt, false},
      {"Model Solid State", platform::kBusTypeSata, std::nullopt, true},
      {"Model 970", platform::kBusTypeNvme, std::nullopt, true},
      {"Model SSD 860", platform::kBusTypeSata, true, false},  // the answer wins
      {"Model 1000 7200", platform::kBusTypeSata, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    ScriptedDriveQuerySource source;
    ScriptedDriveQuerySource::Disk disk;
    disk.descriptor.product = c.product;
    disk.descriptor.bus_type = c.bus;
    disk.seek_penalty = c.seek_penalty;
    source.disks[0] = disk;
    PhysicalDriveProbe probe(source);
    // Keyed by the drive letters from DriveLetterDisks, so disk 0 appears as "C:".
    const auto drives = probe.EnumeratePhysicalDrives();
    ASSERT_EQ(drives.count("C:"), 1u);
    EXPECT_EQ(drives.at("C:").is_ssd, c.ssd);
    // is_nvme follows the bus type alone, whatever the product text says.
    EXPECT_EQ(drives.at("C:").is_nvme, c.bus == platform::kBusTypeNvme);
  }
}

}  // namespace
}  // namespace kestrune::hardware
