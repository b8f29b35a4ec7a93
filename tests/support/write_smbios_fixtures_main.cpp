// Writes the SMBIOS tables of the desktop-smbios and laptop-smbios fixture
// trees, laid out the way board firmware writes them:
//   kestrune_write_smbios_fixtures <source>/tests/fixtures/host
// Each tree gets sys/firmware/dmi/tables/DMI and smbios_entry_point. The
// type 2 strings equal the trees' board_vendor and board_name.
#include <cstdio>
#include <filesystem>
#include <string>

#include "Core/platform/base/file_system.h"
#include "tests/support/smbios_blob_builder.h"

namespace {

using kestrune::testing::SmbiosBlobBuilder;

// Record lengths passed to Add for memory device records in the two layouts.
constexpr std::size_t kMemoryDevice32Length = 0x5C;  // SMBIOS 3.2 type 17
constexpr std::size_t kMemoryDevice23Length = 0x1B;  // SMBIOS 2.3 type 17

// Writes the desktop and laptop trees' shared records in order: BIOS (type 0), board (type 2),
// processor (type 4) and type 16. The string fields point into each record's string set by 1-based
// number, so board byte 0x04 = 1 selects board_vendor and 0x05 = 2 selects board_name.
void BiosBoardProcessor(SmbiosBlobBuilder& b, const std::string& bios_vendor,
                        const std::string& bios_version, const std::string& date,
                        const std::string& board_vendor, const std::string& board_name,
                        const std::string& socket, const std::string& cpu_vendor,
                        const std::string& cpu_version, std::uint8_t cores, std::uint8_t threads) {
  // Bytes 0x14 and 0x15 (5 and 12) are the release numbers MotherboardRoundTripTest expects as "5"
  // and "12"; the date string becomes its bios_date.
  b.Add(0, 0x18, {bios_vendor, bios_version, date})
      .Byte(0x04, 1).Byte(0x05, 2).Word(0x06, 0xF000).Byte(0x08, 3).Byte(0x09, 0xFF)
      .Byte(0x14, 5).Byte(0x15, 12).Byte(0x16, 0xFF).Byte(0x17, 0xFF);
  b.Add(2, 0x0F, {board_vendor, board_name, "x.x", "Default string", "Default string"})
      .Byte(0x04, 1).Byte(0x05, 2).Byte(0x06, 3).Byte(0x07, 4).Byte(0x08, 5).Byte(0x09, 0x09)
      .Byte(0x0D, 0x0A);
  // String 1 is the socket text; cores is written twice and threads once, so the desktop call
  // gives 4, 4, 4 and the laptop 4, 4, 8.
  b.Add(4, 0x30, {socket, cpu_vendor, cpu_version, "To Be Filled By O.E.M."})
      .Byte(0x04, 1).Byte(0x05, 3).Byte(0x06, 0xCD).Byte(0x07, 2).Byte(0x10, 3)
      .Word(0x12, 100).Word(0x14, 4700).Word(0x16, 3200).Byte(0x18, 0x41).Byte(0x19, 0x01)
      .Byte(0x20, 4).Byte(0x23, cores).Byte(0x24, cores).Byte(0x25, threads).Word(0x26, 0xEC);
  b.Add(16, 0x17).Byte(0x04, 3).Byte(0x05, 3).Byte(0x06, 3).DWord(0x07, 0x80000000)
      .Word(0x0B, 0xFFFE).Word(0x0D, 4).QWord(0x0F, 0);
}

// A populated 3.2 memory device.
SmbiosBlobBuilder& Dimm(SmbiosBlobBuilder& b, const std::string& locator, const std::string& bank,
                        const std::string& vendor, const std::string& serial,
                        const std::string& part, std::uint16_t size_word, std::uint8_t form_factor,
                        std::uint8_t type, std::uint16_t speed, std::uint16_t configured,
                        std::uint16_t millivolts) {
  // String numbers 3 to 6 at bytes 0x17 to 0x1A pick vendor, serial, the "Not Specified" asset tag
  // and part, in the order the string list is given. Callers may overwrite single fields
  // afterwards through the returned builder, as DesktopTable does for the serial and the extended
  // size.
  b.Add(17, kMemoryDevice32Length, {locator, bank, vendor, serial, "Not Specified", part})
      .Word(0x04, 0x0010).Word(0x06, 0xFFFE).Word(0x08, 64).Word(0x0A, 64).Word(0x0C, size_word)
      .Byte(0x0E, form_factor).Byte(0x10, 1).Byte(0x11, 2).Byte(0x12, type).Word(0x13, 0x0080)
      .Word(0x15, speed).Byte(0x17, 3).Byte(0x18, 4).Byte(0x19, 5).Byte(0x1A, 6).Byte(0x1B, 2)
      .Word(0x20, configured).Word(0x22, millivolts).Word(0x24, millivolts)
      .Word(0x26, millivolts).Byte(0x28, 3);
  // Returns the builder so a caller can chain field overrides onto the record just added.
  return b;
}

// An unpopulated slot: size word 0 and "NO DIMM" in all four descriptive strings.
SmbiosBlobBuilder& EmptySlot(SmbiosBlobBuilder& b, const std::string& locator, const std::string& bank) {
  return b.Add(17, kMemoryDevice32Length, {locator, bank, "NO DIMM", "NO DIMM", "NO DIMM", "NO DIMM"})
      .Word(0x04, 0x0010).Word(0x06, 0xFFFE).Word(0x08, 0xFFFF).Word(0x0A, 0xFFFF)
      .Word(0x0C, 0).Byte(0x0E, 2).Byte(0x10, 1).Byte(0x11, 2).Byte(0x12, 2).Byte(0x17, 3)
      .Byte(0x18, 4).Byte(0x19, 5).Byte(0x1A, 6);
}

// Six slots on three channels, alternating populated, empty and edge-case records, followed by a
// type 32 record.
std::string DesktopTable() {
  SmbiosBlobBuilder b;
  BiosBoardProcessor(b, "American Megatrends Inc.", "F8", "09/19/2015",
                     "Gigabyte Technology Co., Ltd.", "Z97X-Gaming 3", "SOCKET 1150",
                     "Intel(R) Corporation", "Intel(R) Core(TM) i5-4570 CPU @ 3.20GHz", 4, 4);
  // SMBIOS type 2 (Unknown) with a DDR4 part number, padded with spaces.
  Dimm(b, "ChannelA-DIMM0", "BANK 0", "04CD", "00000000", "F4-3200C16-16GVK    ", 16384, 9, 2,
       3200, 3200, 1200);
  // Slot two of channel A is empty.
  EmptySlot(b, "ChannelA-DIMM1", "BANK 1");
  // 0x7FFF with the Extended Size, Speed 0xFFFF with the Extended Speed,
  // configured speed 0.
  Dimm(b, "ChannelB-DIMM0", "BANK 2", "80CE000080CE", "1A2B3C4D", "M378A4G43AB2-CWE", 0x7FFF, 9,
       26, 0xFFFF, 0, 1200)
      .DWord(0x1C, 32768).DWord(0x54, 3200);
  // Slot two of channel B is empty.
  EmptySlot(b, "ChannelB-DIMM1", "BANK 3");
  // Serial string number past the set.
  Dimm(b, "ChannelC-DIMM0", "BANK 4", "80CE7F98", "Not Specified", "KHX3200C16D4/16GX", 16384, 9, 26, 3200,
       3200, 1350)
      .Byte(0x18, 9);
  // String number 0 for the serial, and a byte that is not UTF-8 in the part
  // number.
  Dimm(b, "ChannelC-DIMM1", "BANK 5", "Undefined", "Not Specified", "M378A1K43CB2-C\xB5" "D", 8192, 9, 26, 2666,
       2666, 1200)
      .Byte(0x18, 0);
  // A type 32 record with no strings follows the memory devices.
  b.Add(32, 0x0B);  // system boot information
  // End is called after the last record and before Build takes the bytes.
  b.End();
  return b.Build();
}

// Every laptop record mixes layouts and size encodings: one 3.2 record, one 2.3-length record, one
// size in KiB and one unknown size.
std::string LaptopTable() {
  SmbiosBlobBuilder b;
  BiosBoardProcessor(b, "Dell Inc.", "1.17.0", "03/08/2022", "Dell Inc.", "0X8DXD", "U3E1",
                     "Intel(R) Corporation", "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz", 4, 8);
  // Soldered LPDDR5 (row of chips).
  Dimm(b, "ChannelA", "BANK 0", "Micron Technology", "00000000", "MT62F1G32D4DR-031 WT:B",
       8192, 11, 35, 5200, 4800, 500);
  // An older firmware's 2.3-length record: no configured speed or voltages.
  b.Add(17, kMemoryDevice23Length, {"DIMM B", "BANK 1", "Micron Technology", "E1F2A3B4",
                                    "Not Specified", "CT16G56C46S5.M8G1   "})
      .Word(0x04, 0x0010).Word(0x06, 0xFFFE).Word(0x08, 64).Word(0x0A, 64).Word(0x0C, 16384)
      .Byte(0x0E, 13).Byte(0x10, 1).Byte(0x11, 2).Byte(0x12, 34).Word(0x15, 5600).Byte(0x17, 3)
      .Byte(0x18, 4).Byte(0x19, 5).Byte(0x1A, 6);
  // Size in KiB units (512 KiB), as small embedded memories are listed.
  Dimm(b, "ChannelC", "BANK 2", "Micron Technology", "0", "Unknown", 0x8000 | 512, 11, 35, 5200,
       0, 500);
  // Size unknown.
  Dimm(b, "ChannelD", "BANK 3", "Micron Technology", "0", "Unknown", 0xFFFF, 11, 35, 5200, 0, 500);
  // End is called after the last record, as in DesktopTable.
  b.End();
  return b.Build();
}

// Creates the tables folder (create_directories throws on failure) and replaces both files with
// mode 0644. ReplaceFileAtomically reports success as 0; if DMI fails, the entry point file is not
// written.
bool Write(const std::filesystem::path& tree, const std::string& table, const std::string& entry) {
  const auto folder = tree / "sys/firmware/dmi/tables";
  std::filesystem::create_directories(folder);
  return kestrune::platform::ReplaceFileAtomically(folder / "DMI", table, 0644) == 0 &&
         kestrune::platform::ReplaceFileAtomically(folder / "smbios_entry_point", entry, 0644) == 0;
}

}  // namespace

// Exit code 2 is a usage error, 1 a failed write and 0 success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <tests/fixtures/host>\n", argv[0]);
    return 2;
  }
  // The argument is the fixture hosts folder; both trees are written beneath it.
  const std::filesystem::path host = argv[1];
  const std::string desktop = DesktopTable();
  const std::string laptop = LaptopTable();
  // The desktop tree gets an SMBIOS 3.2.0 entry point with a 32-bit table length, the laptop a 2.8
  // entry point with a 16-bit length. The && means the laptop tree is left alone when the desktop
  // write fails.
  const bool ok =
      Write(host / "desktop-smbios", desktop,
            SmbiosBlobBuilder::EntryPoint3(3, 2, 0, static_cast<std::uint32_t>(desktop.size()))) &&
      Write(host / "laptop-smbios", laptop,
            SmbiosBlobBuilder::EntryPoint2(2, 8, static_cast<std::uint16_t>(laptop.size())));
  return ok ? 0 : 1;
}
