/*
 * Tests SMBIOS parsing from raw DMI blobs and the Win32-style management source built on it.
 * Fixture trees supply real tables and entry points, SmbiosBlobBuilder makes small synthetic
 * structures with chosen lengths, bytes and strings, and HostTreeCopy edits a copied tree. The
 * checks cover entry point versions, typed records, field and string bounds, memory sizes, walks
 * that stop on cut or broken data, form factor mapping, and the rows and codes the source returns.
 */
#include "Core/platform/firmware/smbios_table.h"

#include <gtest/gtest.h>

#include "Core/platform/firmware/dmi.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/firmware/smbios_management_source.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/smbios_blob_builder.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::HostTreeCopy;
using kestrune::testing::SmbiosBlobBuilder;

std::string FixtureTable(const std::string& tree) {
  // Reads at most 1 << 20 bytes and dereferences the result, assuming the fixture file exists and
  // can be read.
  return *ReadTextFile(FixturePath("host/" + tree + "/sys/firmware/dmi/tables/DMI"), 1 << 20);
}

TEST(SmbiosTableTest, EntryPointsOfBothKinds) {
  const auto desktop = ReadSmbiosTable(HostRoot(FixturePath("host/desktop-smbios")));
  ASSERT_EQ(desktop.error_number, 0);
  ASSERT_TRUE(desktop.entry_point.has_value());
  EXPECT_EQ(desktop.entry_point->kind, SmbiosEntryPoint::Kind::kSmbios3);
  EXPECT_EQ(desktop.entry_point->major, 3);
  EXPECT_EQ(desktop.entry_point->minor, 2);
  EXPECT_EQ(desktop.entry_point->revision, 0);
  // The entry point's table size equals the length of the DMI file itself.
  EXPECT_EQ(desktop.entry_point->table_size, FixtureTable("desktop-smbios").size());

  const auto laptop = ReadSmbiosTable(HostRoot(FixturePath("host/laptop-smbios")));
  ASSERT_TRUE(laptop.entry_point.has_value());
  EXPECT_EQ(laptop.entry_point->kind, SmbiosEntryPoint::Kind::kSmbios2);
  EXPECT_EQ(laptop.entry_point->major, 2);
  EXPECT_EQ(laptop.entry_point->minor, 8);
  EXPECT_EQ(laptop.entry_point->table_size, FixtureTable("laptop-smbios").size());

  // A bad anchor or a cut entry point leaves the version unknown; the table
  // is parsed all the same.
  HostTreeCopy tree("desktop-smbios");
  // The bad entry points are an unknown anchor padded with NULs, an SMBIOS 3 anchor followed by
  // only two bytes, and a bare 2.x anchor with nothing after it.
  for (const std::string& bad : {std::string("_XX_") + std::string(27, '\0'), std::string("_SM3_\x18\x03"),
                                std::string("_SM_")}) {
    tree.Write("/sys/firmware/dmi/tables/smbios_entry_point", bad);
    const auto read = ReadSmbiosTable(tree.Root());
    EXPECT_FALSE(read.entry_point.has_value());
    // The entry point only supplies the version, so the table still parses clean with all six
    // memory slots.
    EXPECT_TRUE(read.table.clean());
    EXPECT_EQ(read.table.MemoryDeviceRecords().size(), 6u);
  }
  tree.Remove("/sys/firmware/dmi/tables/smbios_entry_point");
  EXPECT_EQ(ReadSmbiosTable(tree.Root()).table.MemoryDeviceRecords().size(), 6u);
}

TEST(SmbiosTableTest, TypedRecordsOfTheFixtureTables) {
  for (const std::string& name : std::vector<std::string>{"desktop-smbios", "laptop-smbios"}) {
    const HostRoot root(FixturePath("host/" + name));
    const auto read = ReadSmbiosTable(root);
    EXPECT_TRUE(read.table.clean()) << name;
    // The board strings are the ones the DMI id files show.
    const auto board = DmiReader(root).ReadBoard();
    const auto boards = read.table.BaseboardRecords();
    ASSERT_EQ(boards.size(), 1u) << name;
    EXPECT_EQ(boards[0].manufacturer, board->vendor) << name;
    EXPECT_EQ(boards[0].product, board->name) << name;
    EXPECT_EQ(boards[0].serial_number, "Default string") << name;
  }
  const auto table = ReadSmbiosTable(HostRoot(FixturePath("host/desktop-smbios"))).table;
  const auto bios = table.BiosRecords();
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(bios[0].vendor, "American Megatrends Inc.");
  EXPECT_EQ(bios[0].version, "F8");
  EXPECT_EQ(bios[0].release_date, "09/19/2015");
  EXPECT_EQ(bios[0].major_release, 5);
  EXPECT_EQ(bios[0].minor_release, 12);
  const auto cpus = table.ProcessorRecords();
  ASSERT_EQ(cpus.size(), 1u);
  EXPECT_EQ(cpus[0].socket_designation, "SOCKET 1150");
  EXPECT_EQ(cpus[0].manufacturer, "Intel(R) Corporation");
  EXPECT_EQ(cpus[0].version, "Intel(R) Core(TM) i5-4570 CPU @ 3.20GHz");
  EXPECT_EQ(cpus[0].core_count, 4);
  EXPECT_EQ(cpus[0].thread_count, 4);

  // The fixture holds six slots, populated or empty, as the checks below show per index.
  const auto slots = table.MemoryDeviceRecords();
  ASSERT_EQ(slots.size(), 6u);
  EXPECT_EQ(slots[0].part_number, "F4-3200C16-16GVK    ");  // raw: the reader trims
  EXPECT_EQ(slots[1].size, 0);                             // empty slot
  EXPECT_EQ(slots[2].SizeBytes(), 32ull << 30);            // 0x7FFF + Extended Size
  EXPECT_EQ(slots[4].serial_number, std::nullopt);         // number past the set
  EXPECT_EQ(slots[5].serial_number, std::nullopt);         // number 0
  EXPECT_EQ(slots[5].part_number, "M378A1K43CB2-C?D");     // not UTF-8
}

// Strings are 1-based, fields past the formatted length are absent, and a
// structure without strings is followed by two NULs.
TEST(SmbiosTableTest, FieldsAndStrings) {
  SmbiosBlobBuilder b;
  // Bytes 0x04 to 0x07 are string numbers: 1 and 2 pick "Vendor" and "Board", 0 means none, and 3
  // is past the two strings given.
  b.Add(2, 0x08, {"Vendor", "Board"}).Byte(0x04, 1).Byte(0x05, 2).Byte(0x06, 0).Byte(0x07, 3);
  b.Add(4, 0x1A).Word(0x14, 4000);  // shorter than 2.5: no core counts, no strings
  // Bit 15 of the size word marks KiB units, so 0x8000 | 512 is 512 KiB, which is 512 << 10 bytes
  // below.
  b.Add(17, 0x15, {"A"}).Word(0x0C, 0x8000 | 512).Byte(0x10, 1);  // 2.1 length: no speed
  b.End();
  // A structure placed after End is never parsed.
  b.Add(0, 0x18, {"after the end"});
  const SmbiosTable table = SmbiosTable::Parse(b.Build());
  EXPECT_TRUE(table.clean());
  // The stop is at the End structure's offset (index 3) rather than past it, and only the three
  // structures before it are kept.
  EXPECT_EQ(table.stop_offset(), b.Offsets()[3]);
  ASSERT_EQ(table.structures().size(), 3u);
  const auto board = table.BaseboardRecords().at(0);
  EXPECT_EQ(board.manufacturer, "Vendor");
  EXPECT_EQ(board.product, "Board");
  EXPECT_EQ(board.version, std::nullopt);        // number 0
  EXPECT_EQ(board.serial_number, std::nullopt);  // past the set
  EXPECT_EQ(board.asset_tag, std::nullopt);      // past the formatted length
  const auto cpu = table.ProcessorRecords().at(0);
  EXPECT_EQ(cpu.core_count, std::nullopt);
  EXPECT_EQ(table.structures()[1].Word(0x14), 4000);
  // A length of 0x1A covers offsets 0x00 to 0x19, so a word at 0x19 would need the byte at 0x1A.
  EXPECT_EQ(table.structures()[1].Word(0x19), std::nullopt);  // straddles the end
  const auto slot = table.MemoryDeviceRecords().at(0);
  EXPECT_EQ(slot.SizeBytes(), 512u << 10);
  EXPECT_EQ(slot.device_locator, "A");
  EXPECT_EQ(slot.speed, std::nullopt);

  // Sizes: unknown, extended without the extension, MiB.
  SmbiosMemoryDeviceRecord r;
  // 0xFFFF is unknown, and 0x7FFF defers to the extended size, which is still unset here.
  r.size = 0xFFFF;
  EXPECT_EQ(r.SizeBytes(), std::nullopt);
  r.size = 0x7FFF;
  EXPECT_EQ(r.SizeBytes(), std::nullopt);
  // With bit 31 masked off, the extended size is 65536 MiB, which is 64 GiB.
  r.extended_size = 0x80000000u | 65536;  // bit 31 is reserved
  EXPECT_EQ(r.SizeBytes(), 64ull << 30);
  // Once size is no longer 0x7FFF it wins over the extended field: 4096 MiB is 4 GiB.
  r.size = 4096;
  EXPECT_EQ(r.SizeBytes(), 4ull << 30);
}

// Every prefix of each fixture table, and each table with one structure's
// length byte broken, parses to a stop with the structures before it kept
// and never reads outside the data (the sanitizer build checks that).
TEST(SmbiosTableTest, TruncatedAndBrokenTablesStopSafely) {
  for (const std::string& name : std::vector<std::string>{"desktop-smbios", "laptop-smbios"}) {
    const std::string blob = FixtureTable(name);
    const SmbiosTable whole = SmbiosTable::Parse(blob);
    const auto& all = whole.structures();
    ASSERT_GT(all.size(), 5u);
    // Each structure kept must equal the full parse's structure at the same index, so a cut can
    // only drop structures from the end.
    auto expect_prefix_kept = [&](const SmbiosTable& t, const std::string& what) {
      ASSERT_LE(t.structures().size(), all.size()) << what;
      for (std::size_t i = 0; i < t.structures().size(); ++i) {
        EXPECT_EQ(t.structures()[i].formatted, all[i].formatted) << what << " #" << i;
      }
    };
    // The bound is inclusive, so the full blob is parsed as well as every shorter prefix.
    for (std::size_t n = 0; n <= blob.size(); ++n) {
      const SmbiosTable cut = SmbiosTable::Parse(std::string_view(blob).substr(0, n));
      expect_prefix_kept(cut, name + " prefix " + std::to_string(n));
      // Clean only at a structure boundary or at the end-of-table header.
      if (cut.clean()) {
        // A clean stop either used exactly n bytes or halted at a type-127 header; the ||
        // short-circuits, so blob is indexed only when stop_offset is below n.
        EXPECT_TRUE(n == cut.stop_offset() || static_cast<std::uint8_t>(blob[cut.stop_offset()]) == 127)
            << name << " " << n;
      }
      // Stops at the first failure so that one fault does not repeat once for each of thousands of
      // prefixes.
      if (::testing::Test::HasFailure()) return;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (const int length : {0, 3, 255}) {
        std::string broken = blob;
        // Offset 1 of each structure is its formatted length byte.
        broken[all[i].offset + 1] = static_cast<char>(length);
        const SmbiosTable t = SmbiosTable::Parse(broken);
        const std::string what = name + " structure " + std::to_string(i) + " length " + std::to_string(length);
        EXPECT_GE(t.structures().size(), i) << what;
        // Lengths 0 and 3 are below the four-byte header, so the walk must stop unclean at that
        // structure with exactly i kept; 255 may run past the data, and only the earlier
        // structures are checked.
        if (length < 4) {
          EXPECT_FALSE(t.clean()) << what;
          EXPECT_EQ(t.stop_offset(), all[i].offset) << what;
          EXPECT_EQ(t.structures().size(), i) << what;
        }
        for (std::size_t k = 0; k < i && k < t.structures().size(); ++k) {
          EXPECT_EQ(t.structures()[k].formatted, all[k].formatted) << what;
        }
      }
    }
  }
}

// Codes 1, 5, 11 and 16 all map to 1, and 9 and 15 both map to 8; 0 and anything above 16 give 0.
TEST(SmbiosManagementSourceTest, FormFactorTranslation) {
  const std::pair<int, std::uint32_t> cases[] = {
      {1, 1}, {2, 0}, {3, 7}, {4, 2}, {5, 1}, {6, 3}, {7, 4}, {8, 6}, {9, 8}, {10, 9},
      {11, 1}, {12, 11}, {13, 12}, {14, 13}, {15, 8}, {16, 1}, {0, 0}, {17, 0}, {255, 0}};
  for (const auto& [smbios, wmi] : cases) {
    EXPECT_EQ(WmiFormFactorFromSmbios(static_cast<std::uint8_t>(smbios)), wmi) << smbios;
  }
}

// A value of any other kind yields a marker that cannot match expected text.
std::string TextOf(const ManagementValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return "<not text>";
}

// Only uint32 values print as numbers, so a numeric property delivered as another integer kind
// fails visibly.
std::string NumberOf(const ManagementValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "absent";
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return std::to_string(*n);
  return "<not uint32>";
}

// One row per populated slot in table order, with the value kinds the
// system's management interface delivers.
TEST(SmbiosManagementSourceTest, PhysicalMemoryRowsOfTheFixtureTrees) {
  struct Row {
    const char* manufacturer;
    const char* part;
    const char* serial;  // "absent" for no string
    const char* bank;
    const char* capacity;  // "absent"
    const char* speed;
    const char* configured_speed;
    const char* max_voltage;
    const char* configured_voltage;
    const char* smbios_type;
    const char* form_factor;
  };
  // Capacity is a decimal byte count held as text, e.g. 17179869184 for 16 GiB and 524288 for 512
  // KiB. Configured speed and voltages can be 0 or absent, depending on the slot.
  const std::pair<std::string, std::vector<Row>> trees[] = {
      {"desktop-smbios",
       {{"04CD", "F4-3200C16-16GVK    ", "00000000", "BANK 0", "17179869184", "3200", "3200", "1200",
         "1200", "2", "8"},
        {"80CE000080CE", "M378A4G43AB2-CWE", "1A2B3C4D", "BANK 2", "34359738368", "3200", "0", "1200",
         "1200", "26", "8"},
        {"80CE7F98", "KHX3200C16D4/16GX", "absent", "BANK 4", "17179869184", "3200", "3200", "1350",
         "1350", "26", "8"},
        {"Undefined", "M378A1K43CB2-C?D", "absent", "BANK 5", "8589934592", "2666", "2666", "1200",
         "1200", "26", "8"}}},
      {"laptop-smbios",
       {{"Micron Technology", "MT62F1G32D4DR-031 WT:B", "00000000", "BANK 0", "8589934592", "5200",
         "4800", "500", "500", "35", "1"},
        {"Micron Technology", "CT16G56C46S5.M8G1   ", "E1F2A3B4", "BANK 1", "17179869184", "5600",
         "absent", "absent", "absent", "34", "12"},
        {"Micron Technology", "Unknown", "0", "BANK 2", "524288", "5200", "0", "500", "500", "35", "1"},
        {"Micron Technology", "Unknown", "0", "BANK 3", "absent", "5200", "0", "500", "500", "35", "1"}}},
  };
  for (const auto& [tree, expected] : trees) {
    SmbiosManagementSource source(HostRoot(FixturePath("host/" + tree)));
    ASSERT_EQ(source.Connect(), 0u) << tree;
    const auto result = source.Query("Win32_PhysicalMemory");
    EXPECT_EQ(result.code, 0u);
    EXPECT_FALSE(result.malformed.has_value());
    ASSERT_EQ(result.rows.size(), expected.size()) << tree;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& row = result.rows[i];
      const Row& e = expected[i];
      const std::string where = tree + " row " + std::to_string(i);
      // Separates a missing value, given as monostate, from a present text.
      auto text_or_absent = [&](const char* name) {
        const auto value = FindProperty(row, name);
        return std::holds_alternative<std::monostate>(value) ? std::string("absent") : TextOf(value);
      };
      EXPECT_EQ(TextOf(FindProperty(row, "Manufacturer")), e.manufacturer) << where;
      EXPECT_EQ(TextOf(FindProperty(row, "PartNumber")), e.part) << where;
      EXPECT_EQ(text_or_absent("SerialNumber"), e.serial) << where;
      EXPECT_EQ(TextOf(FindProperty(row, "BankLabel")), e.bank) << where;
      EXPECT_EQ(text_or_absent("Capacity"), e.capacity) << where;
      EXPECT_EQ(NumberOf(FindProperty(row, "Speed")), e.speed) << where;
      EXPECT_EQ(NumberOf(FindProperty(row, "ConfiguredClockSpeed")), e.configured_speed) << where;
      EXPECT_EQ(NumberOf(FindProperty(row, "MaxVoltage")), e.max_voltage) << where;
      EXPECT_EQ(NumberOf(FindProperty(row, "ConfiguredVoltage")), e.configured_voltage) << where;
      // MemoryType is 0 in every row; the SMBIOS code is carried by SMBIOSMemoryType.
      EXPECT_EQ(NumberOf(FindProperty(row, "MemoryType")), "0") << where;
      EXPECT_EQ(NumberOf(FindProperty(row, "SMBIOSMemoryType")), e.smbios_type) << where;
      EXPECT_EQ(NumberOf(FindProperty(row, "FormFactor")), e.form_factor) << where;
    }
  }
}

TEST(SmbiosManagementSourceTest, ConnectAndQueryCodes) {
  // No table (as on CI and in many VMs): connected, no rows.
  HostTreeCopy none("desktop-nct6775");
  // Copying desktop-nct6775 gives a tree with no table: the source still connects and returns no
  // rows, but an unserved class gives kManagementInvalidClass.
  SmbiosManagementSource absent(none.Root());
  EXPECT_EQ(absent.Connect(), 0u);
  const auto empty = absent.Query("Win32_PhysicalMemory");
  EXPECT_EQ(empty.code, 0u);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(absent.Query("Win32_Fan").code, kManagementInvalidClass);

  // A read error other than a denied access.
  HostTreeCopy folder("desktop-smbios");
  folder.Remove("/sys/firmware/dmi/tables/DMI");
  // Replacing the DMI file with a folder makes reading fail for a reason other than denied access,
  // so Connect and Query both return kManagementFailure.
  std::filesystem::create_directories(folder.Root().Path("/sys/firmware/dmi/tables/DMI"));
  SmbiosManagementSource unreadable(folder.Root());
  EXPECT_EQ(unreadable.Connect(), kManagementFailure);
  EXPECT_EQ(unreadable.Query("Win32_PhysicalMemory").code, kManagementFailure);

  // A table cut inside the fourth populated slot: the rows before it, and
  // where the walk stopped.
  HostTreeCopy cut("desktop-smbios");
  const std::string blob = FixtureTable("desktop-smbios");
  const SmbiosTable whole = SmbiosTable::Parse(blob);
  const std::size_t last_slot = whole.structures()[9].offset;  // 0,2,4,16, then six type 17
  ASSERT_EQ(whole.structures()[9].type, 17);
  // Cuts the blob 40 bytes past the start of the last slot, so that structure cannot be parsed.
  cut.Write("/sys/firmware/dmi/tables/DMI", blob.substr(0, last_slot + 40));
  SmbiosManagementSource source(cut.Root());
  EXPECT_EQ(source.Connect(), 0u);
  const auto result = source.Query("Win32_PhysicalMemory");
  EXPECT_EQ(result.code, 0u);
  // Slots 1 and 3 are empty, so structure 9 is the fourth populated slot; the three before it are
  // kept, and malformed gives its offset and the nine structures read before the stop.
  EXPECT_EQ(result.rows.size(), 3u);
  ASSERT_TRUE(result.malformed.has_value());
  EXPECT_EQ(result.malformed->offset, last_slot);
  EXPECT_EQ(result.malformed->structure_count, 9u);
}

}  // namespace
}  // namespace kestrune::platform
