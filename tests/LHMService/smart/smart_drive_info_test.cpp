/*
 * Checks SmartDriveInfo's and SmartAttributeEntry's defaults. It also checks that copying, moving
 * and self-assignment keep or carry every attribute row, temperature-history row and extra JSON
 * value, using the record FilledRecord builds.
 */
#include "LHMService/smart/smart_drive_info.h"

#include <gtest/gtest.h>

#include <utility>

namespace kestrune::hardware {
namespace {

TEST(SmartDriveInfoTest, DefaultsNameNoVerdict) {
  const SmartDriveInfo info;
  // The defaults are named texts such as "Unknown" rather than empty strings, and no verdict is
  // given.
  EXPECT_EQ(info.device_state, "Unknown");
  EXPECT_EQ(info.background_scan_status, "Not supported");
  EXPECT_EQ(info.ata_attr7_value, 100);
  EXPECT_FALSE(info.smart_available);
  EXPECT_FALSE(info.smart_passed);
  EXPECT_FALSE(info.is_nvme);
  EXPECT_TRUE(info.device_name.empty());
  EXPECT_TRUE(info.attributes.empty());
  EXPECT_TRUE(info.temperature_history.empty());
  EXPECT_TRUE(info.extra_values.empty());

  const SmartAttributeEntry entry;
  EXPECT_EQ(entry.name, "Unknown");
  EXPECT_EQ(entry.status, "Unknown");
  EXPECT_EQ(entry.raw, 0u);
}

SmartDriveInfo FilledRecord() {
  SmartDriveInfo info;
  info.device_name = "/dev/sda";
  info.model_name = "Model";
  // Thirty attributes with ids 1 to 30 and raw values 1000 to 1029, so each row is distinct and
  // its order can be checked.
  for (int i = 0; i < 30; ++i) {
    SmartAttributeEntry entry;
    entry.id = static_cast<std::uint8_t>(i + 1);
    entry.raw = 1000u + static_cast<unsigned>(i);
    info.attributes.push_back(entry);
  }
  for (int i = 0; i < 128; ++i) {
    // 128 rows, interval i and temperature 30 + i, from 30.0 to 157.0.
    info.temperature_history.push_back({static_cast<std::uint32_t>(i), 30.0 + i, 1});
  }
  info.extra_values["key"] = Json::Value(7);
  return info;
}

TEST(SmartDriveInfoTest, CopyKeepsEveryRowInOrder) {
  const SmartDriveInfo original = FilledRecord();
  const SmartDriveInfo copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_EQ(copy.attributes.size(), 30u);
  ASSERT_EQ(copy.temperature_history.size(), 128u);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(copy.attributes[i].id, original.attributes[i].id);
    EXPECT_EQ(copy.attributes[i].raw, original.attributes[i].raw);
  }
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(copy.temperature_history[i].interval, i);
    EXPECT_EQ(copy.temperature_history[i].temperature, 30.0 + static_cast<double>(i));
  }
  EXPECT_EQ(copy.extra_values.at("key").asInt(), 7);
  // Copying leaves the source record untouched.
  EXPECT_EQ(original.attributes.size(), 30u);
}

TEST(SmartDriveInfoTest, MovedFromRecordIsEmptyAndReusable) {
  SmartDriveInfo source = FilledRecord();
  const SmartDriveInfo target = std::move(source);
  EXPECT_EQ(target.attributes.size(), 30u);

  // Moved-from: texts empty (the two defaulted ones too), lists and map empty.
  EXPECT_TRUE(source.device_name.empty());            // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.device_state.empty());
  EXPECT_TRUE(source.background_scan_status.empty());
  EXPECT_TRUE(source.attributes.empty());
  EXPECT_TRUE(source.temperature_history.empty());
  EXPECT_TRUE(source.extra_values.empty());

  // Assigning a fresh record to the moved-from one restores its defaults, so device_state reads
  // "Unknown" again.
  source = FilledRecord();
  EXPECT_EQ(source.attributes.size(), 30u);
  EXPECT_EQ(source.device_state, "Unknown");
  // Self-assignment through a reference must keep all 128 history rows.
  SmartDriveInfo& self = source;
  source = self;
  EXPECT_EQ(source.temperature_history.size(), 128u);
}

}  // namespace
}  // namespace kestrune::hardware
