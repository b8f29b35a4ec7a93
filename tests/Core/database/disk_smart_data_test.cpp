/*
 * Tests BuildDiskSmartData, which turns disks read by a library reader and drives read by smartctl
 * into DiskSmartData rows. The fixture installs a fake smartctl in a temp folder that answers
 * given argument lines with corpus files or inline text. A resolve_drive seam maps each drive
 * letter to a disk index and device name. Library disks take drive letters by matching serial
 * numbers first, then model names, against smartctl's drives. Without the library, smartctl alone
 * supplies the rows. DevicesQueried reads the fake's run log to show which devices were actually
 * asked.
 */
#include "Core/database/disk_smart_data.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_cdi_library.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::Database {
namespace {

namespace fs = std::filesystem;
using kestrune::hardware::CdiSmartReader;
using kestrune::hardware::DriveDisk;
using kestrune::hardware::SmartAttributeEntry;
using kestrune::hardware::SmartDriveInfo;
using kestrune::hardware::SmartReader;

// A usable library reader whose disks are scripted records.
class ScriptedCdiReader : public CdiSmartReader {
 public:
  // The base gets the fake library's loader. The disk count and the data for each index come from
  // the scripted records instead.
  ScriptedCdiReader(kestrune::testing::FakeCdiLibrary& library, const kestrune::platform::Clock& clock,
                    std::vector<SmartDriveInfo> records)
      : CdiSmartReader(library.Loader(), clock), records_(std::move(records)) {}
  std::int32_t GetDiskCount() const override { return static_cast<std::int32_t>(records_.size()); }
  // at throws for an index outside the records.
  SmartDriveInfo GetSmartData(std::int32_t index) override {
    return records_.at(static_cast<std::size_t>(index));
  }

 private:
  std::vector<SmartDriveInfo> records_;
};

// The record has SMART available. passed defaults to true, which the tests read back as health
// "Good".
SmartDriveInfo Record(const std::string& model, const std::string& serial, bool passed = true) {
  SmartDriveInfo info;
  info.model_name = model;
  info.serial_number = serial;
  info.smart_available = true;
  info.smart_passed = passed;
  return info;
}

std::string Fixture(const std::string& name) {
  return kestrune::testing::FixturePath("smartctl/" + name).string();
}

// A fake smartctl that reads the corpus's healthy disk behind C: (sda) and
// its SSD behind D: (sdb); E: is sdc, G: sdd, other letters have no disk.
class DiskSmartDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetAutoAdvance(true);
    // These are the default answers: sda and sdb only, so sdc and sdd get no reply unless a test
    // calls Plan again.
    Plan({{"-a -j /dev/sda", "file " + Fixture("sata_hdd_healthy.json")},
          {"-a -j /dev/sdb", "file " + Fixture("sata_ssd_device_statistics.json")}});
  }

  // Each call installs a fresh fake with these answers. emplace adds the scan answer only if the
  // caller gave none.
  void Plan(std::map<std::string, std::string> plan) {
    plan.emplace("--scan --json", "file " + Fixture("scan.json"));
    kestrune::testing::InstallFakeSmartctl(folder_.path() / "smartctl", plan);
  }

  // Every factory call builds a new SmartReader over the temp folder. Its system path points at a
  // file that does not exist.
  SmartReaderFactory SmartReaders() {
    return [this] {
      SmartReader::Seams seams;
      seams.program_folder = folder_.path();
      seams.system_path = "/nonexistent/kestrune/smartctl";
      seams.clock = &clock_;
      // Letters outside the map resolve to a default DriveDisk, which these tests treat as having
      // no disk.
      seams.resolve_drive = [](std::string_view drive) {
        static const std::map<char, DriveDisk> disks = {
            {'C', {0, "sda"}}, {'D', {1, "sdb"}}, {'E', {2, "sdc"}}, {'G', {3, "sdd"}}};
        const auto it = disks.find(drive.front());
        return it == disks.end() ? DriveDisk{} : it->second;
      };
      return std::make_unique<SmartReader>(seams);
    };
  }

  CdiReaderFactory Library(std::vector<SmartDriveInfo> records) {
    // The records are captured by value, so every reader the factory makes starts from the same
    // list.
    return [this, records] { return std::make_unique<ScriptedCdiReader>(library_, clock_, records); };
  }

  CdiReaderFactory NoLibrary() {
    // A default-built reader with no library loader stands for the library being absent.
    return [] { return std::make_unique<CdiSmartReader>(); };
  }

  // Only runs whose last argument starts with /dev/ are kept, so the scan run is left out.
  std::vector<std::string> DevicesQueried() const {
    std::vector<std::string> devices;
    for (const auto& run : kestrune::testing::ReadFakeSmartctlRuns(folder_.path() / "smartctl")) {
      if (!run.args.empty() && run.args.back().rfind("/dev/", 0) == 0) devices.push_back(run.args.back());
    }
    return devices;
  }

  kestrune::testing::TempDir folder_{"kestrune-smart-rows"};
  kestrune::testing::FakeClock clock_;
  kestrune::testing::FakeCdiLibrary library_;
};

TEST_F(DiskSmartDataTest, LibraryDisksGetCountersAndLetters) {
  SmartDriveInfo first = Record("Some Model", "S3Z2NB0TESTSSD");  // serial of D:
  first.temperature_current = 41.9;
  SmartAttributeEntry life;
  life.id = 231;
  life.value = 87;
  SmartAttributeEntry reallocated;
  reallocated.id = 5;
  reallocated.raw = 0x80000005u;  // above 2^31: negative in the int32 column
  first.attributes = {life, reallocated};

  SmartDriveInfo second = Record("WDC WD10EZEX-08WN4A0", "no-match", false);  // model of C:
  second.temperature_current = -0.5;
  const SmartDriveInfo third = Record("WDC WD10EZEX-08WN4A0", "");        // C: again: taken
  const SmartDriveInfo fourth = Record("Other", "WD-TESTSERIAL0001");     // serial of C:
  const SmartDriveInfo fifth = Record("Unmatched", "X");

  // The final true lets smartctl be queried. The false in later tests leaves it untouched.
  const std::vector<DiskSmartData> rows =
      BuildDiskSmartData(Library({first, second, third, fourth, fifth}), SmartReaders(), true);
  ASSERT_EQ(rows.size(), 5u);

  // Serial matches are settled before model matches, and no letter is
  // given twice: the fourth disk takes C: by serial, so the second and
  // third, which only match C: by model, keep their "Disk<i>" names.
  EXPECT_EQ(rows[0].drive_letter, "D:");
  EXPECT_EQ(rows[1].drive_letter, "Disk1");
  EXPECT_EQ(rows[2].drive_letter, "Disk2");
  EXPECT_EQ(rows[3].drive_letter, "C:");
  EXPECT_EQ(rows[4].drive_letter, "Disk4");

  // Attribute 231's value, 87, gives the life left.
  EXPECT_EQ(rows[0].ssd_life_left, 87);
  EXPECT_EQ(rows[0].reallocated_sectors, static_cast<std::int32_t>(0x80000005u));
  EXPECT_LT(rows[0].reallocated_sectors, 0);
  // 41.9 is truncated to 41, and below -0.5 becomes 0.
  EXPECT_EQ(rows[0].temperature_celsius, 41);
  EXPECT_EQ(rows[0].health_status, "Good");
  EXPECT_EQ(rows[0].health_percentage, 100);
  ASSERT_EQ(rows[0].attributes.size(), 2u);
  EXPECT_EQ(rows[0].attributes[0].id, 231);

  EXPECT_EQ(rows[1].ssd_life_left, 100);  // no attribute 231
  EXPECT_EQ(rows[1].temperature_celsius, 0);
  // A failed SMART check gives health "Bad" at 0%, while a passed one gives "Good" at 100%.
  EXPECT_EQ(rows[1].health_status, "Bad");
  EXPECT_EQ(rows[1].health_percentage, 0);
}

TEST_F(DiskSmartDataTest, ModelMatchGivesTheNextFreeLetter) {
  // Two disks of one model, both smartctl drives readable with that model.
  Plan({{"-a -j /dev/sda", "file " + Fixture("sata_hdd_healthy.json")},
        {"-a -j /dev/sdc", "file " + Fixture("sata_hdd_healthy.json")}});
  const std::vector<DiskSmartData> rows = BuildDiskSmartData(
      Library({Record("WDC WD10EZEX-08WN4A0", ""), Record("WDC WD10EZEX-08WN4A0", "")}), SmartReaders(), true);
  ASSERT_EQ(rows.size(), 2u);
  // The first disk takes C: (sda). sdb has no answer in this plan, so the second disk of the same
  // model takes the next matching free drive, E: (sdc).
  EXPECT_EQ(rows[0].drive_letter, "C:");
  EXPECT_EQ(rows[1].drive_letter, "E:");
}

TEST_F(DiskSmartDataTest, LibraryWithoutSmartctlKeepsDiskNames) {
  SmartDriveInfo named = Record("M", "S");
  named.device_name = "F:\\Volume";
  const std::vector<DiskSmartData> rows = BuildDiskSmartData(Library({named, Record("M", "S")}), SmartReaders(), false);
  ASSERT_EQ(rows.size(), 2u);
  // With smartctl off, the first disk keeps the letter from its device name and the second, which
  // has none, falls back to Disk1.
  EXPECT_EQ(rows[0].drive_letter, "F:");
  EXPECT_EQ(rows[1].drive_letter, "Disk1");
  // No device was queried, because the final false keeps smartctl from running.
  EXPECT_TRUE(DevicesQueried().empty());
}

TEST_F(DiskSmartDataTest, SmartctlAloneReadsCToFAndSkipsUnreadableDrives) {
  // C: healthy; D: prints a document of the wrong shape (the mapping
  // throws and D: is skipped); E: answers nothing; G: is never asked.
  Plan({{"-a -j /dev/sda", "file " + Fixture("sata_hdd_healthy.json")},
        {"-a -j /dev/sdb", R"(text {"smartctl":{"exit_status":0},"rotation_rate":"fast"})"},
        {"-a -j /dev/sdd", "file " + Fixture("sata_hdd_healthy.json")}});
  // Only C:, whose answer maps cleanly, yields a row. Per this test's name, the letters tried run
  // from C: to F:, so G: is never reached.
  const std::vector<DiskSmartData> rows = BuildDiskSmartData(NoLibrary(), SmartReaders(), true);
  ASSERT_EQ(rows.size(), 1u);
  const DiskSmartData& c = rows[0];
  EXPECT_EQ(c.drive_letter, "C:");
  EXPECT_EQ(c.device_model, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(c.serial_number, "WD-TESTSERIAL0001");
  EXPECT_EQ(c.temperature_celsius, 33);
  EXPECT_EQ(c.power_on_hours, 19234);
  EXPECT_EQ(c.power_cycles, 1187);
  EXPECT_EQ(c.health_status, "Good");
  EXPECT_EQ(c.crc_errors, 0);  // not taken from the attributes on this path
  EXPECT_EQ(c.ssd_life_left, 100);
  // All 14 attributes of the fixture are kept.
  EXPECT_EQ(c.attributes.size(), 14u);
  // /dev/sdd has an answer planned, so its absence here shows G: was never asked.
  for (const std::string& device : DevicesQueried()) EXPECT_NE(device, "/dev/sdd");
}

TEST_F(DiskSmartDataTest, NothingWithoutLibraryAndSmartctl) {
  EXPECT_TRUE(BuildDiskSmartData(NoLibrary(), SmartReaders(), false).empty());
  EXPECT_TRUE(DevicesQueried().empty());
}

}  // namespace
}  // namespace Kestrune::Database
