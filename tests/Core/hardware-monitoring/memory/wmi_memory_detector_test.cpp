/*
 * Tests the memory-module detector and its free lookup helpers against a fake management-data
 * source and a log sink that captures entries. The vendor tests pass raw manufacturer text, JEDEC
 * ids and part numbers through the normalizer, the id table and the part-number table, then check
 * the order in which ResolveMemoryManufacturer consults them. The fixture tests queue rows or
 * query results on the fake and build a WMIMemoryDetector over it. They then check each module's
 * parsed fields, the MemoryInfo totals, connect and retry handling, the malformed-table warning,
 * and the exceptions raised for capacities that do not parse.
 */
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"

#include <gtest/gtest.h>

#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_management_data.h"

namespace kestrune::hardware {
namespace {

using kestrune::testing::CaptureLogSink;
using kestrune::testing::FakeManagementData;
using platform::ManagementRow;
using platform::ManagementValue;

// The normalizer drops separators such as '-', ':' and spaces before it decodes. A two-part code
// yields a maker with the chip maker in parentheses. Readable names, zeros, empty text and a
// single character all give "Unknown".
TEST(MemoryVendorTest, NormalizeJedecAndPartNumber) {
  const std::pair<const char*, const char*> normalize[] = {
      {"80CE000080CE", "Samsung"},
      {"7F7F7F7F7F9B", "Crucial"},
      {"80CE7F98", "Kingston (ICs: Samsung)"},
      {"80AD", "SK hynix"},
      {"04CD", "Unknown"},
      {"Kingston", "Unknown"},
      // Readable names are not decoded through their letters a-f.
      {"Micron Technology", "Unknown"},
      {"ADATA", "Unknown"},
      {"80-CE:00 00", "Samsung"},
      {"0000", "Unknown"},
      {"", "Unknown"},
      {"Unknown", "Unknown"},
      {"C", "Unknown"},
  };
  // Streaming the input into the failure message shows which row of the table failed.
  for (const auto& [text, name] : normalize) EXPECT_EQ(NormalizeMemoryManufacturer(text), name) << text;

  // Letter case and extra or repeated bytes around the id do not matter here: the long, doubled,
  // zero-prefixed and lower-case forms in the first row all resolve to one maker.
  const std::pair<const char*, const char*> jedec[] = {
      {"CE00000000000000", "Samsung"}, {"80CE80CE", "Samsung"}, {"00CE", "Samsung"}, {"ce", "Samsung"},
      {"F2", "Kingston"},               {"98", "Toshiba"},       {"04", "Fujitsu"},   {"02", "AMI"},
      {"40", "Rambus"},                 {"SNP", "Dell (OEM)"},    {"Q1", "Unknown"},   {"", "Unknown"},
      {"Unknown", "Unknown"},
  };
  for (const auto& [id, name] : jedec) EXPECT_EQ(JedecIdToManufacturer(id), name) << id;

  // Brands come from the start of the part number. A single letter gives "Unknown", and so does a
  // lower-case number, so matching is case-sensitive as far as these rows show.
  const std::pair<const char*, const char*> parts[] = {
      {"KF432C16BB/16", "Kingston Fury"}, {"GR3200D464L22S/8G", "GoodRAM"}, {"PVS416G320C6K", "Patriot Viper"},
      {"M378A1K43CB2-CTD", "Samsung"},   {"HMT351U6CFR8C-PB", "HP (OEM)"}, {"HMA81GU6CJR8N-VK", "SK hynix"},
      {"MT62F1G32D4DR", "Mushkin"},      {"F4-3200C16-16GVK", "G.Skill"},  {"K", "Unknown"},
      {"ct8g4dfs8266", "Unknown"},       {"Unknown", "Unknown"},           {"", "Unknown"},
  };
  for (const auto& [part, name] : parts) EXPECT_EQ(PartNumberToBrand(part), name) << part;
}

// The cases fix the precedence. A raw value that decodes, or a readable raw name, is returned as
// it resolves. Placeholders such as "Undefined" let a part-number brand through. "0000", "None",
// "Q1" and "Unknown" with no known part all end as "Unknown".
TEST(MemoryVendorTest, ResolutionOrder) {
  struct Case {
    const char* raw;
    const char* part;
    const char* manufacturer;
  };
  const Case cases[] = {
      {"04CD", "F4-3200C16-16GVK", "G.Skill"},
      {"80CE000080CE", "M378A4G43AB2-CWE", "Samsung"},
      {"80CE7F98", "KHX3200C16D4/16GX", "Kingston (ICs: Samsung)"},
      {"Undefined", "M378A1K43CB2-CTD", "Samsung"},
      {"Micron Technology", "Unknown", "Micron Technology"},
      {"Kingston", "9905701-017.A00G", "Kingston"},
      {"Kingston", "Unknown", "Kingston"},
      {"0000", "Unknown", "Unknown"},
      {"None", "Unknown", "Unknown"},
      {"Q1", "Unknown", "Unknown"},
      {"Unknown", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveMemoryManufacturer(c.raw, c.part), c.manufacturer) << c.raw;
}

// A nonzero WMI type wins even over SMBIOS 34, and an unlisted one prints as "Unknown (23)". With
// WMI 0 the SMBIOS type decides. SMBIOS 0 or 2 falls back to the part number, by prefix or by a
// "DDR4" substring. SMBIOS 22 stays "Unknown (22)" despite a "DDR4" part.
TEST(MemoryTypeTablesTest, TypesAndFormFactors) {
  struct Case {
    std::uint16_t wmi, smbios;
    const char* part;
    const char* type;
  };
  const Case cases[] = {
      {0, 26, "", "DDR4"},
      {0, 34, "", "DDR5"},
      {24, 34, "", "DDR3"},
      {1, 26, "", "Other"},
      {23, 26, "F4-3200", "Unknown (23)"},
      {0, 2, "F4-3200C16", "DDR4"},
      {0, 2, "CT16G4DFRA32A", "Unknown"},
      {0, 0, "F5-6000J3040G32G", "DDR5"},
      {0, 0, "XYZ-DDR4-2666", "DDR4"},
      {0, 0, "Unknown", "Unknown"},
      {0, 22, "DDR4", "Unknown (22)"},
      {0, 35, "", "LPDDR5"},
      {0, 36, "", "HBM3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveMemoryType(c.wmi, c.smbios, c.part), c.type) << c.wmi << "/" << c.smbios << "/" << c.part;
  }
  // Unlisted codes print as "Unknown (n)" in each of the three name tables.
  EXPECT_EQ(FormFactorName(8), "DIMM");
  EXPECT_EQ(FormFactorName(12), "SODIMM");
  EXPECT_EQ(FormFactorName(23), "LGA");
  EXPECT_EQ(FormFactorName(24), "Unknown (24)");
  EXPECT_EQ(MemoryTypeName(35), "LPDDR5");
  EXPECT_EQ(MemoryTypeName(36), "Unknown (36)");
  EXPECT_EQ(SmbiosMemoryTypeName(0), "Unknown (0)");
}

// Builds one physical-memory row keyed by property name, where an empty-brace argument leaves that
// value empty. MemoryType is fixed at 0 and SMBIOSMemoryType at 26, so every module resolves to
// "DDR4"; the form factor defaults to 8, "DIMM".
ManagementRow Module(ManagementValue manufacturer, ManagementValue part, ManagementValue serial,
                     ManagementValue bank, ManagementValue capacity, ManagementValue speed,
                     ManagementValue configured, ManagementValue configured_voltage,
                     ManagementValue max_voltage, ManagementValue form_factor = std::uint32_t{8}) {
  return {{"Manufacturer", manufacturer},       {"PartNumber", part},
          {"SerialNumber", serial},             {"BankLabel", bank},
          {"Capacity", capacity},               {"Speed", speed},
          {"ConfiguredClockSpeed", configured}, {"ConfiguredVoltage", configured_voltage},
          {"MaxVoltage", max_voltage},          {"MemoryType", std::uint32_t{0}},
          {"SMBIOSMemoryType", std::uint32_t{26}}, {"FormFactor", form_factor}};
}

// Attaching the sink in the constructor and detaching it in the destructor keeps the logger
// singleton from writing into a destroyed sink after the test ends.
class WmiMemoryDetectorTest : public ::testing::Test {
 protected:
  WmiMemoryDetectorTest() { Logger::Instance().AttachSink(&log_); }
  ~WmiMemoryDetectorTest() override { Logger::Instance().DetachSink(&log_); }

  // Only sensors-category entries at one level are returned, so logging from other categories
  // never changes these assertions.
  std::vector<std::string> Lines(LogLevel level) const {
    std::vector<std::string> lines;
    for (const auto& e : log_.Entries()) {
      if (e.category == LogCategory::sensors && e.level == level) lines.push_back(e.text);
    }
    return lines;
  }

  // Shared, so the test keeps a handle for adding rows and reading connects() and queries() after
  // the detector takes its own.
  std::shared_ptr<FakeManagementData> source_ = std::make_shared<FakeManagementData>();
  CaptureLogSink log_;
};

TEST_F(WmiMemoryDetectorTest, ModuleFieldsFromRows) {
  const std::string kSpaced = "  Kingston\r\n";
  // The rows vary the value kinds. Capacity arrives as decimal text, a uint64 or an int32 zero;
  // speed as uint32, int16 or an ignored uint64. Voltages are in millivolts, some values are left
  // empty.
  source_->AddRows({
      Module(kSpaced, "KHX3200C16D4/16GX", "0000", "BANK 0", "17179869184", std::uint32_t{3200},
             std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{1350}),
      Module("Samsung", "M471A1K43CB1-CTD", "A000", "BANK 0", std::uint64_t{1610612736}, std::int16_t{2666},
             std::uint16_t{2400}, std::int32_t{1200}, std::uint32_t{0}, std::uint32_t{12}),
      Module({}, {}, "0A", "Unknown", std::int32_t{0}, {}, {}, std::uint32_t{0}, std::uint32_t{0}),
      Module("x", "y", "  \t", "Unknown", {}, std::uint64_t{3200}, {}, {}, {}),
  });
  WMIMemoryDetector detector(source_);
  const auto modules = detector.DetectMemoryModules();
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(modules[0].module_number, 1);
  EXPECT_EQ(modules[0].manufacturer, "Kingston");
  EXPECT_EQ(modules[0].serial_number, "N/A");
  EXPECT_EQ(modules[0].capacity_bytes, 17179869184u);
  // 17179869184 / 2^30 = 16, giving "16 GB".
  EXPECT_EQ(modules[0].capacity, "16 GB");
  EXPECT_EQ(modules[0].speed_mhz, 3200u);
  // Configured speed 0 falls back to the rated 3200.
  EXPECT_EQ(modules[0].configured_speed_mhz, 3200u);
  EXPECT_EQ(modules[0].rated_speed, "3200 MHz");
  EXPECT_EQ(modules[0].configured_speed, "3200 MHz");
  // Configured voltage is 0, so the maximum 1350 mV is used: 1350 / 1000 = 1.35.
  EXPECT_DOUBLE_EQ(modules[0].voltage_volts, 1.35);
  EXPECT_EQ(modules[0].voltage, "1.35V");
  EXPECT_EQ(modules[0].memory_type, "DDR4");
  EXPECT_EQ(modules[0].form_factor, "DIMM");

  EXPECT_EQ(modules[1].serial_number, "A000");
  EXPECT_EQ(modules[1].capacity, "2 GB");  // 1.5 GiB, no decimals
  EXPECT_EQ(modules[1].configured_speed, "2400 MHz");
  // A nonzero configured voltage (1200 mV) is used over a zero maximum and printed with two
  // decimals.
  EXPECT_EQ(modules[1].voltage, "1.20V");
  EXPECT_EQ(modules[1].form_factor, "SODIMM");

  EXPECT_EQ(modules[2].module_number, 3);
  EXPECT_EQ(modules[2].manufacturer, "Unknown");
  EXPECT_EQ(modules[2].part_number, "Unknown");
  EXPECT_EQ(modules[2].serial_number, "0A");
  EXPECT_EQ(modules[2].capacity, "Unknown");
  EXPECT_EQ(modules[2].rated_speed, "Unknown");
  EXPECT_EQ(modules[2].voltage, "Unknown");
  // A zero capacity gives the text "Unknown".
  EXPECT_EQ(modules[2].voltage_volts, 0.0);

  // Whitespace-only serials become "N/A", like "0000", while "0A" is kept.
  EXPECT_EQ(modules[3].serial_number, "N/A");
  EXPECT_EQ(modules[3].speed_mhz, 0u);  // a 64-bit kind is not a 32-bit reading

  MemoryInfo info;
  ASSERT_TRUE(detector.FillMemoryInfo(info));
  EXPECT_EQ(info.module_count, 4);
  EXPECT_EQ(info.bank_count, 1);  // "BANK 0" twice, "Unknown" not counted
  // The total sums capacities in MiB; modules with zero or empty capacity add nothing.
  EXPECT_EQ(info.total_mb, 16384 + 1536);
  EXPECT_EQ(info.memory_manufacturer, "Kingston");
  EXPECT_EQ(info.memory_speed, "3200 MHz");
  EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

// Every label is "Unknown", so the bank count falls back to the module count, 2.
TEST_F(WmiMemoryDetectorTest, BankCountFallsBackToModuleCount) {
  source_->AddRows({Module("a", "b", "1", "Unknown", "1", {}, {}, {}, {}),
                    Module("a", "b", "1", "Unknown", "1", {}, {}, {}, {})});
  WMIMemoryDetector detector(source_);
  MemoryInfo info;
  ASSERT_TRUE(detector.FillMemoryInfo(info));
  EXPECT_EQ(info.bank_count, 2);

  // No rows: false, the record untouched.
  auto empty = std::make_shared<FakeManagementData>();
  WMIMemoryDetector none(empty);
  MemoryInfo untouched;
  untouched.total_mb = 7;
  EXPECT_FALSE(none.FillMemoryInfo(untouched));
  EXPECT_EQ(untouched.total_mb, 7);
}

TEST_F(WmiMemoryDetectorTest, ConnectAndQueryFailures) {
  // Initialize and DetectMemoryModules each try to connect and each log the failure, hence two
  // identical lines.
  source_->SetConnectCode(0x80070005);
  WMIMemoryDetector denied(source_);
  EXPECT_FALSE(denied.Initialize());
  EXPECT_TRUE(denied.DetectMemoryModules().empty());
  EXPECT_EQ(Lines(LogLevel::ERROR),
            (std::vector<std::string>{"Could not connect to WMI namespace. Error code = 0x80070005",
                                      "Could not connect to WMI namespace. Error code = 0x80070005"}));

  // Disconnected: reconnect and query once more.
  log_.Clear();
  auto retry = std::make_shared<FakeManagementData>();
  platform::ManagementQueryResult disconnected;
  disconnected.code = 0x80010108;
  // The fake answers successive queries in order. The disconnect code makes the detector reconnect
  // (two connects) and query again, and the second query gets the row.
  retry->AddResult(disconnected).AddRows({Module("a", "b", "1", "B0", "1073741824", {}, {}, {}, {})});
  WMIMemoryDetector detector(retry);
  EXPECT_EQ(detector.DetectMemoryModules().size(), 1u);
  EXPECT_EQ(retry->connects(), 2);
  EXPECT_EQ(Lines(LogLevel::ERROR),
            (std::vector<std::string>{"Query for Win32_PhysicalMemory failed. Error code = 0x80010108"}));

  log_.Clear();
  auto retry_fails = std::make_shared<FakeManagementData>();
  platform::ManagementQueryResult failed;
  failed.code = 0x8004100e;
  // When the repeated query also fails, it logs its own line and no modules come back.
  retry_fails->AddResult(disconnected).AddResult(failed);
  EXPECT_TRUE(WMIMemoryDetector(retry_fails).DetectMemoryModules().empty());
  EXPECT_EQ(Lines(LogLevel::ERROR),
            (std::vector<std::string>{"Query for Win32_PhysicalMemory failed. Error code = 0x80010108",
                                      "Retry query also failed. Error code = 0x8004100e"}));

  // Any other failure is not retried.
  log_.Clear();
  auto other = std::make_shared<FakeManagementData>();
  // Any other failure code gets one query and one error line.
  other->AddResult(failed);
  EXPECT_TRUE(WMIMemoryDetector(other).DetectMemoryModules().empty());
  EXPECT_EQ(other->queries().size(), 1u);
  EXPECT_EQ(Lines(LogLevel::ERROR),
            (std::vector<std::string>{"Query for Win32_PhysicalMemory failed. Error code = 0x8004100e"}));
}

TEST_F(WmiMemoryDetectorTest, MalformedTableWarnsOnceAndKeepsRows) {
  platform::ManagementQueryResult result;
  result.rows = {Module("a", "b", "1", "B0", "1073741824", {}, {}, {}, {})};
  result.malformed = platform::ManagementTableStop{412, 7};
  source_->AddResult(result);
  WMIMemoryDetector detector(source_);
  // Rows of a result flagged malformed are still returned, and two detections give a single
  // warning.
  EXPECT_EQ(detector.DetectMemoryModules().size(), 1u);
  EXPECT_EQ(detector.DetectMemoryModules().size(), 1u);
  EXPECT_EQ(Lines(LogLevel::WARN),
            (std::vector<std::string>{"[SMBIOS] Table malformed at offset 412; 7 structures read"}));
}

// Capacity parse errors are not caught: non-numeric text propagates std::invalid_argument, and a
// value past the 64-bit range propagates std::out_of_range.
TEST_F(WmiMemoryDetectorTest, CapacityThatIsNotANumberThrows) {
  source_->AddRows({Module("a", "b", "1", "B0", "lots", {}, {}, {}, {})});
  WMIMemoryDetector detector(source_);
  EXPECT_THROW(detector.DetectMemoryModules(), std::invalid_argument);
  auto huge = std::make_shared<FakeManagementData>();
  huge->AddRows({Module("a", "b", "1", "B0", "99999999999999999999999", {}, {}, {}, {})});
  EXPECT_THROW(WMIMemoryDetector(huge).DetectMemoryModules(), std::out_of_range);
}

}  // namespace
}  // namespace kestrune::hardware
