// The board identity readers: DMI texts, the SMBIOS additions, the
// management classes over them, the firmware values and the ACPI zones as
// management data.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "Core/platform/firmware/acpi_thermal_management_source.h"
#include "Core/platform/firmware/bios_values.h"
#include "Core/platform/firmware/dmi.h"
#include "Core/platform/firmware/smbios_management_source.h"
#include "Core/platform/firmware/smbios_table.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/smbios_blob_builder.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::HostTreeCopy;
using kestrune::testing::SmbiosBlobBuilder;

// A value as text for comparisons: "NULL", "s:<text>", "i4:<n>", "absent"
// for a row without the property.
std::string Describe(const ManagementRow& row, const std::string& property) {
  // LookupProperty gives null only when the row has no such property, so "absent" and a present
  // but NULL value (monostate) stay apart; monostate is tested before the text and int32 kinds.
  const ManagementValue* value = LookupProperty(row, property);
  if (value == nullptr) return "absent";
  if (std::holds_alternative<std::monostate>(*value)) return "NULL";
  if (const auto* text = std::get_if<std::string>(value)) return "s:" + *text;
  if (const auto* number = std::get_if<std::int32_t>(value)) return "i4:" + std::to_string(*number);
  // Any other kind shows as its type code, so a value of an unexpected kind fails the comparison
  // and is never taken for a string or int32.
  return "type " + std::to_string(ManagementValueTypeCode(*value));
}

// Only the first row is described: a nonzero code gives "failed", an empty result "no rows", and
// any later rows are ignored.
std::string Answer(ManagementDataSource& source, const std::string& class_name,
                   const std::string& property) {
  const auto result = source.Query(class_name);
  if (result.code != 0) return "failed";
  if (result.rows.empty()) return "no rows";
  return Describe(result.rows.front(), property);
}

// The copied tree lets single DMI id files be rewritten or removed while the shared fixture stays
// as it is.
TEST(BoardIdentityTest, DmiFirmwareTextsTrimmedAndMadeValid) {
  const auto firmware = DmiReader(HostRoot(FixturePath("host/desktop-smbios"))).ReadFirmware();
  EXPECT_TRUE(firmware.present);
  EXPECT_EQ(firmware.board_vendor, "Gigabyte Technology Co., Ltd.");
  EXPECT_EQ(firmware.board_version, "x.x");
  EXPECT_EQ(firmware.board_serial, "Default string");
  EXPECT_EQ(firmware.bios_version, "F8");
  EXPECT_EQ(firmware.bios_date, "09/19/2015");
  EXPECT_EQ(firmware.bios_release, "5.12");

  HostTreeCopy tree("desktop-smbios");
  // Leading blanks and tab and the trailing blanks and newline are trimmed, and the lone non-UTF-8
  // byte becomes "?", giving "F8?x".
  tree.Write("/sys/class/dmi/id/bios_version", " \tF8\xB5x  \n");
  // A file that holds only a newline reads as "", while a removed file reads as nullopt, so empty
  // and missing stay distinct.
  tree.Write("/sys/class/dmi/id/board_version", "\n");
  tree.Remove("/sys/class/dmi/id/board_serial");
  const auto edited = DmiReader(tree.Root()).ReadFirmware();
  EXPECT_EQ(edited.bios_version, "F8?x");
  EXPECT_EQ(edited.board_version, "");
  EXPECT_EQ(edited.board_serial, std::nullopt);
  // The stand-in's board reading is unchanged.
  const auto board = DmiReader(tree.Root()).ReadBoard();
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(board->name, "Z97X-Gaming 3");

  // The proc-only tree has no DMI folder, so present is false and every field is nullopt.
  const auto none = DmiReader(HostRoot(FixturePath("host/proc-only"))).ReadFirmware();
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.bios_version, std::nullopt);
}

// The BIOS structure (type 0) keeps its release bytes at 0x14 and 0x15, and 0xFF means not given.
TEST(BoardIdentityTest, BiosReleaseBytesAndProcessorSocket) {
  struct Case {
    const char* label;
    std::size_t length;
    std::uint8_t major;
    std::uint8_t minor;
    std::optional<std::uint8_t> want_major;
    std::optional<std::uint8_t> want_minor;
  };
  // The 0x15 row writes a major of 3 at 0x14 yet expects nullopt for it, so a release is taken
  // only when the formatted length covers both bytes; 0x16 covers up to 0x15 and yields 3 and 4.
  const Case cases[] = {
      {"both given", 0x18, 5, 12, 5, 12},
      {"major not given", 0x18, 0xFF, 12, std::nullopt, 12},
      {"both not given", 0x18, 0xFF, 0xFF, std::nullopt, std::nullopt},
      {"exactly long enough", 0x16, 3, 4, 3, 4},
      {"too short for the minor byte", 0x15, 3, 4, std::nullopt, std::nullopt},
      {"a 2.0 structure", 0x12, 3, 4, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SmbiosBlobBuilder b;
    b.Add(0, c.length, {"Vendor", "1.0", "01/02/2020"});
    // Bytes are written only inside the formatted length, so short cases never carry data past
    // their end.
    if (c.length > 0x14) b.Byte(0x14, c.major);
    if (c.length > 0x15) b.Byte(0x15, c.minor);
    b.End();
    const auto bios = SmbiosTable::Parse(b.Build()).BiosRecords();
    ASSERT_EQ(bios.size(), 1u) << c.label;
    EXPECT_EQ(bios[0].major_release, c.want_major) << c.label;
    EXPECT_EQ(bios[0].minor_release, c.want_minor) << c.label;
  }

  // The first populated socket (status bit 6), else the first one.
  struct Socket {
    const char* name;
    std::uint8_t status;
  };
  // Each socket becomes a type-4 structure of length 0x30 whose byte 0x04 points at string 1, its
  // name, and whose status byte sits at 0x18.
  const auto table = [](std::vector<Socket> sockets) {
    SmbiosBlobBuilder b;
    for (const Socket& s : sockets) b.Add(4, 0x30, {s.name}).Byte(0x04, 1).Byte(0x18, s.status);
    b.End();
    return SmbiosTable::Parse(b.Build());
  };
  // 0x41 has bit 6 (0x40) set, so CPU1 is the first populated socket and CPU2 is passed over; 0x01
  // lacks it, so the second call falls back to CPU0; no sockets gives nullopt.
  EXPECT_EQ(table({{"CPU0", 0x00}, {"CPU1", 0x41}, {"CPU2", 0x41}}).SocketDesignation(), "CPU1");
  EXPECT_EQ(table({{"CPU0", 0x00}, {"CPU1", 0x01}}).SocketDesignation(), "CPU0");
  EXPECT_EQ(table({}).SocketDesignation(), std::nullopt);
}

// Two-digit years split at 80: "80" and "99" go to 19xx and "00" through "79" go to 20xx. Anything
// other than two-digit month and day with a two- or four-digit year is rejected.
TEST(BoardIdentityTest, CimDatesFromDmiDates) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"06/15/2021", "20210615000000.000000+000"},
      {"09/19/2015", "20150919000000.000000+000"},
      {"06/15/80", "19800615000000.000000+000"},
      {"06/15/99", "19990615000000.000000+000"},
      {"06/15/79", "20790615000000.000000+000"},
      {"06/15/00", "20000615000000.000000+000"},
      {"ab/cd/2021", std::nullopt},
      {"2021-06-15", std::nullopt},
      {"6/15/2021", std::nullopt},
      {"06/15/202", std::nullopt},
      {"06/15", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CimDateFromDmiDate(text), want) << text;
}

// Connect returns 0 on success; each class name is answered from the DMI files and the SMBIOS
// table of the same tree.
TEST(BoardIdentityTest, ManagementClassesOfTheFixtureTrees) {
  SmbiosManagementSource desktop(HostRoot(FixturePath("host/desktop-smbios")));
  ASSERT_EQ(desktop.Connect(), 0u);
  // PartNumber exists but is NULL while AssetTag is not a property at all; the major and minor
  // versions come from the entry point; Win32_Fan is not served, so its query code is nonzero.
  const std::vector<std::tuple<const char*, const char*, std::string>> answers = {
      {"Win32_BaseBoard", "Manufacturer", "s:Gigabyte Technology Co., Ltd."},
      {"Win32_BaseBoard", "Product", "s:Z97X-Gaming 3"},
      {"Win32_BIOS", "SMBIOSBIOSVersion", "s:F8"},
      {"Win32_BIOS", "ReleaseDate", "s:20150919000000.000000+000"},
      {"Win32_Processor", "SocketDesignation", "s:SOCKET 1150"},
      {"Win32_BaseBoard", "SerialNumber", "s:Default string"},
      {"Win32_BaseBoard", "PartNumber", "NULL"},
      {"Win32_BaseBoard", "Version", "s:x.x"},
      {"Win32_BIOS", "SMBIOSMajorVersion", "i4:3"},
      {"Win32_BIOS", "SMBIOSMinorVersion", "i4:2"},
      {"Win32_BaseBoard", "AssetTag", "absent"},
      {"Win32_Fan", "Name", "failed"},
  };
  for (const auto& [class_name, property, want] : answers) {
    EXPECT_EQ(Answer(desktop, class_name, property), want) << class_name << "." << property;
  }

  // No DMI, no table (CI): no board or BIOS instance; the processor has one
  // without a socket.
  SmbiosManagementSource bare(HostRoot(FixturePath("host/proc-only")));
  EXPECT_EQ(Answer(bare, "Win32_BaseBoard", "Manufacturer"), "no rows");
  EXPECT_EQ(Answer(bare, "Win32_BIOS", "SMBIOSBIOSVersion"), "no rows");
  // The processor class still yields one row without a table; only its socket is NULL.
  EXPECT_EQ(Answer(bare, "Win32_Processor", "SocketDesignation"), "NULL");

  // A garbage date is NULL, an empty text is empty, a missing one NULL; the
  // version numbers are NULL without an entry point.
  HostTreeCopy tree("desktop-smbios");
  tree.Write("/sys/class/dmi/id/bios_date", "garbage\n");
  tree.Write("/sys/class/dmi/id/board_version", "\n");
  tree.Remove("/sys/class/dmi/id/board_serial");
  tree.Remove("/sys/firmware/dmi/tables/smbios_entry_point");
  SmbiosManagementSource edited(tree.Root());
  // An unparsable date makes CimDateFromDmiDate give nullopt, which the source turns into NULL.
  EXPECT_EQ(Answer(edited, "Win32_BIOS", "ReleaseDate"), "NULL");
  EXPECT_EQ(Answer(edited, "Win32_BaseBoard", "Version"), "s:");
  EXPECT_EQ(Answer(edited, "Win32_BaseBoard", "SerialNumber"), "NULL");
  // The DMI table file is still there, yet without the entry point the version numbers have no
  // source.
  EXPECT_EQ(Answer(edited, "Win32_BIOS", "SMBIOSMajorVersion"), "NULL");
}

TEST(BoardIdentityTest, FirmwareValues) {
  // Formats a value for comparison: "absent" when the source has no value by that name,
  // "dword:<n>" for a four-byte dword, otherwise "<type>:<raw bytes>".
  const auto text = [](BiosValueSource& source, const char* name) -> std::string {
    const auto value = source.Read(name);
    if (!value) return "absent";
    if (value->type == kBiosValueDword && value->bytes.size() == 4) {
      std::uint32_t n = 0;
      // The bytes are little-endian: bytes[3] is shifted in first and bytes[0] ends lowest, so 05
      // 00 00 00 gives 5.
      for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value->bytes[i]);
      return "dword:" + std::to_string(n);
    }
    return std::to_string(value->type) + ":" + value->bytes;
  };
  using namespace std::string_literals;
  FirmwareBiosValueSource desktop(HostRoot(FixturePath("host/desktop-smbios")));
  // Text values keep a trailing NUL, which the s-suffixed literal holds and a plain C string
  // literal would drop.
  EXPECT_EQ(text(desktop, "BaseBoardManufacturer"), "1:Gigabyte Technology Co., Ltd.\0"s);
  EXPECT_EQ(text(desktop, "BaseBoardProduct"), "1:Z97X-Gaming 3\0"s);
  EXPECT_EQ(text(desktop, "BaseBoardVersion"), "1:x.x\0"s);
  EXPECT_EQ(text(desktop, "BIOSVersion"), "1:F8\0"s);
  EXPECT_EQ(text(desktop, "SMBIOSBIOSVersion"), "1:F8\0"s);
  EXPECT_EQ(text(desktop, "BIOSReleaseDate"), "1:09/19/2015\0"s);
  EXPECT_EQ(text(desktop, "BiosMajorRelease"), "dword:5");
  EXPECT_EQ(text(desktop, "BiosMinorRelease"), "dword:12");
  // A name the source does not know reads as absent.
  EXPECT_EQ(text(desktop, "SystemProductName"), "absent");

  // Without a table the kernel's bios_release gives the numbers.
  HostTreeCopy tree("desktop-smbios");
  // With the tables folder gone, "7.3" from bios_release splits into 7 and 3.
  tree.Remove("/sys/firmware/dmi/tables");
  tree.Write("/sys/class/dmi/id/bios_release", "7.3\n");
  FirmwareBiosValueSource no_table(tree.Root());
  EXPECT_EQ(text(no_table, "BiosMajorRelease"), "dword:7");
  EXPECT_EQ(text(no_table, "BiosMinorRelease"), "dword:3");

  FirmwareBiosValueSource bare(HostRoot(FixturePath("host/proc-only")));
  EXPECT_EQ(text(bare, "BaseBoardProduct"), "absent");
  EXPECT_EQ(text(bare, "BiosMajorRelease"), "absent");
}

TEST(BoardIdentityTest, AcpiZonesAsManagementData) {
  HostTreeCopy tree;
  // Writes a zone's type file; an empty temp argument leaves the temp file out.
  const auto zone = [&](int n, const std::string& type, const std::string& temp) {
    const std::string dir = "/sys/class/thermal/thermal_zone" + std::to_string(n);
    tree.Write(dir + "/type", type + "\n");
    if (!temp.empty()) tree.Write(dir + "/temp", temp + "\n");
  };
  zone(0, "acpitz", "0");
  zone(1, "acpitz", "25000");
  zone(2, "x86_pkg_temp", "50000");
  zone(3, "acpitz", "");  // no temp file
  zone(9, "acpitz", "45000");
  zone(10, "acpitz", "not a number");
  zone(11, "acpitz", "99999999999");
  zone(12, "acpitz", "-5");
  AcpiThermalManagementSource source(tree.Root());
  EXPECT_EQ(source.Connect(), 0u);
  // Only acpitz zones become rows: 0, 1, 3, 9, 10, 11 and 12 in numeric order, seven in all. A
  // missing temp, text that is not a number and a value too large for the field each give a row
  // without the property; 45000 gives (45000 + 273199) / 100 = 3181.
  const auto zones = source.Query("MSAcpi_ThermalZoneTemperature");
  ASSERT_EQ(zones.code, 0u);
  std::vector<std::string> got;
  for (const auto& row : zones.rows) got.push_back(Describe(row, "CurrentTemperature"));
  // 0 -> 2731 (273199 / 100), 25000 -> 2981 (298199 / 100, halves down),
  // -5 -> 2731; thermal_zone10 after thermal_zone9; x86_pkg_temp left out.
  EXPECT_EQ(got, (std::vector<std::string>{"i4:2731", "i4:2981", "absent", "i4:3181", "absent",
                                           "absent", "i4:2731"}));
  // Probe and fan are known classes that simply have no rows, while an unserved class such as
  // Win32_BIOS answers with kManagementInvalidClass.
  EXPECT_TRUE(source.Query("Win32_TemperatureProbe").rows.empty());
  EXPECT_TRUE(source.Query("Win32_Fan").rows.empty());
  EXPECT_EQ(source.Query("Win32_BIOS").code, kManagementInvalidClass);
}

// Connect and every Query report a nonzero code, whatever the class name.
TEST(BoardIdentityTest, UnavailableSourceNeverConnects) {
  UnavailableManagementSource source;
  EXPECT_NE(source.Connect(), 0u);
  EXPECT_NE(source.Query("DCIM_Fan").code, 0u);
}

}  // namespace
}  // namespace kestrune::platform
