/*
 * Drives CdiSmartReader over a fake CDI library and a fake clock. The loader hands the reader the
 * library's entries. Construction then either drops the library when an entry is absent, or runs a
 * start-up sequence of create and update calls whose pauses are taken on the clock. The read calls
 * turn each disk's properties into SmartDriveInfo records. The fake logs every call, so tests can
 * count entries such as cdi_update_smart, and it tracks the strings it hands out against those it
 * gets back.
 */
#include "LHMService/smart/cdi_smart_reader.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_cdi_library.h"
#include "tests/support/fake_clock.h"

namespace kestrune::hardware {
namespace {

using testing::FakeCdiDisk;
using testing::FakeCdiLibrary;

// The default constructor gets no injected loader. Here it reports the load failure, and each
// query still answers with an empty or zero result. GetSmartDataForDrive still names its record
// after the drive asked for.
TEST(CdiSmartReaderTest, ProductionReaderLoadsNothing) {
  CdiSmartReader reader;
  EXPECT_FALSE(reader.loaded);
  EXPECT_FALSE(reader.usable());
  EXPECT_EQ(reader.last_error, "Failed to load libcdi.dll");
  EXPECT_EQ(reader.GetDiskCount(), 0);
  EXPECT_EQ(reader.GetSmartDataForDrive("C:").device_name, "C:");
}

TEST(CdiSmartReaderTest, LibraryWithoutARequiredEntryIsDropped) {
  FakeCdiLibrary library;
  // One absent entry leaves every entry unset, and no entry of the library is called at all.
  library.absent = {"cdi_get_int"};
  testing::FakeClock clock;
  CdiSmartReader reader(library.Loader(), clock);
  EXPECT_FALSE(reader.loaded);
  EXPECT_EQ(reader.last_error, "Failed to load required CDI functions");
  EXPECT_FALSE(reader.entries().cdi_create_smart);
  EXPECT_FALSE(reader.entries().cdi_get_string);
  EXPECT_TRUE(library.calls.empty());
}

FakeCdiLibrary TwoDisks() {
  FakeCdiLibrary library;
  FakeCdiDisk sata;
  sata.model = u"Samsung SSD 860 EVO";
  sata.serial = u"S3Z2";
  sata.letters = u"C:";
  sata.health = 1;
  sata.temperature = 100;  // out of range: not taken
  // 476940 MiB times 1048576 gives 500107837440 bytes, the capacity the read expects.
  sata.capacity_mib = 476940;
  sata.life_left = 97;  // not NVMe: not read
  FakeCdiDisk nvme;
  nvme.model = u"NVMe Drive \u00e9";
  nvme.letters = u"D: E:";
  nvme.interface = u"NVM Express";
  nvme.health = 4;  // no verdict
  nvme.temperature = 41;
  // For NVMe, percentage_used is 100 minus life_left: 100 - 97 = 3. The SATA disk's life_left is
  // not read, so its value stays 0.
  nvme.life_left = 97;
  library.disks = {sata, nvme};
  return library;
}

TEST(CdiSmartReaderTest, ReadsTheLibrarysProperties) {
  FakeCdiLibrary library = TwoDisks();
  testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  {
    CdiSmartReader reader(library.Loader(), clock);
    ASSERT_TRUE(reader.usable());
    EXPECT_EQ(reader.GetDiskCount(), 2);

    const SmartDriveInfo sata = reader.GetSmartData(0);
    EXPECT_EQ(sata.model_name, "Samsung SSD 860 EVO");
    EXPECT_TRUE(sata.smart_available && sata.smart_passed);
    EXPECT_EQ(sata.temperature_current, 0);
    EXPECT_EQ(sata.user_capacity_bytes, 500107837440u);
    EXPECT_EQ(sata.percentage_used, 0);
    EXPECT_FALSE(sata.is_nvme);

    // Lowercase "d:" still finds the disk whose letters are "D: E:".
    const SmartDriveInfo nvme = reader.GetSmartDataForDrive("d:");
    // The UTF-16 e-acute comes back as its two UTF-8 bytes.
    EXPECT_EQ(nvme.model_name, "NVMe Drive \xC3\xA9");
    EXPECT_TRUE(nvme.is_nvme);
    EXPECT_TRUE(nvme.smart_available);  // health 4 gives no verdict, the model brings it back
    EXPECT_FALSE(nvme.smart_passed);
    EXPECT_EQ(nvme.percentage_used, 3);
    EXPECT_EQ(nvme.temperature_current, 41);

    // An index equal to the count gives an empty record without any further cdi_update_smart call.
    const int updates = library.CallCount("cdi_update_smart");
    EXPECT_EQ(reader.GetSmartData(2).model_name, "");  // index == count
    EXPECT_EQ(library.CallCount("cdi_update_smart"), updates);
    EXPECT_EQ(reader.FindDiskIndex("Z:"), -1);
  }
  // Once the reader is destroyed, every string the library handed out must have come back, and the
  // library is destroyed exactly once.
  EXPECT_EQ(library.strings_out, library.strings_back);
  EXPECT_EQ(library.CallCount("cdi_destroy_smart"), 1);
}

TEST(CdiSmartReaderTest, HealthFourWithoutModelHasNoSmartData) {
  FakeCdiLibrary library;
  FakeCdiDisk disk;
  disk.health = 4;
  library.disks = {disk};
  testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  CdiSmartReader reader(library.Loader(), clock);
  EXPECT_FALSE(reader.GetSmartData(0).smart_available);
}

TEST(CdiSmartReaderTest, StartUpIgnoresThrowingEntriesInItsLoops) {
  FakeCdiLibrary library = TwoDisks();
  library.throwing = {"cdi_get_version", "cdi_get_bool"};
  testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  CdiSmartReader reader(library.Loader(), clock);
  EXPECT_TRUE(reader.usable());
  // Both disks still get their cdi_get_bool call, so a throw from one disk's entry does not end
  // the loop.
  EXPECT_EQ(library.CallCount("cdi_get_bool"), 2);
}

TEST(CdiSmartReaderTest, StartUpPausesRunOnTheClock) {
  FakeCdiLibrary library;  // no disks: every start-up step runs
  testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  const auto before = clock.SteadyNow();
  CdiSmartReader reader(library.Loader(), clock);
  EXPECT_TRUE(reader.loaded);
  // 500 ms, then 1000 ms and four 100 ms pauses after the re-creation.
  EXPECT_EQ(clock.SteadyNow() - before, std::chrono::milliseconds(1900));
  // With no disks, the library is created twice, and 15 update calls run in all.
  EXPECT_EQ(library.CallCount("cdi_create_smart"), 2);
  EXPECT_EQ(library.CallCount("cdi_update_smart"), 10 + 4 + 1);
}

}  // namespace
}  // namespace kestrune::hardware
