/*
 * Tests HwmonReader against fixture host roots and against small trees built under
 * sys/class/hwmon. Scan finds chips and their inputs, with labels and device links but no values.
 * ReadValues then fills in one chip's values in place, so the two calls must come in that order.
 * ParseAttributeName decides which attribute files count as inputs.
 */
#include "Core/platform/sensors/hwmon.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

TEST(HwmonTest, ScansChipsWithDeviceLinksLabelsAndValues) {
  const HwmonReader reader(HostRoot(FixturePath("host/desktop-nct6775")));
  auto chips = reader.Scan();
  ASSERT_EQ(chips.size(), 3u);
  HwmonChip& nct = chips[0];
  EXPECT_EQ(nct.id, "hwmon1");
  EXPECT_EQ(nct.name, "nct6775");
  EXPECT_EQ(nct.path, "/sys/devices/platform/nct6775.656/hwmon/hwmon1");
  EXPECT_EQ(nct.device, "/sys/devices/platform/nct6775.656");
  // Values stay empty until ReadValues is called on this chip.
  EXPECT_FALSE(nct.inputs.front().value.has_value());  // Scan reads no values
  reader.ReadValues(nct);

  // Order: kind, then index; files such as in0_min and pwm1_enable are no inputs.
  std::vector<std::string> files;
  for (const auto& input : nct.inputs) files.push_back(input.file);
  // Inputs are grouped by kind (temp, in, fan, pwm) and ordered by numeric index within a kind, so
  // temp10_input follows temp9_input rather than temp1_input.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "temp1_input", "temp2_input", "temp3_input", "temp7_input", "temp8_input", "temp9_input",
                       "temp10_input", "temp11_input", "in0_input", "in1_input", "in2_input", "in3_input",
                       "in7_input", "in8_input", "fan1_input", "fan2_input", "fan3_input", "pwm1", "pwm2", "pwm3"}));
  const HwmonInput* vcore = nct.Find(HwmonKind::kIn, 0);
  ASSERT_NE(vcore, nullptr);
  EXPECT_EQ(vcore->label, "Vcore");
  EXPECT_DOUBLE_EQ(*vcore->value, 1032.0);
  EXPECT_EQ(nct.Find(HwmonKind::kIn, 1)->label, "");
  // A negative reading such as -62000 is kept exactly as the file gives it.
  EXPECT_DOUBLE_EQ(*nct.Find(HwmonKind::kTemp, 3)->value, -62000.0);
  EXPECT_DOUBLE_EQ(*nct.Find(HwmonKind::kPwm, 2)->value, 153.0);
  // Find returns nullptr for a kind and index that the chip lacks.
  EXPECT_EQ(nct.Find(HwmonKind::kFan, 4), nullptr);
}

TEST(HwmonTest, PrefersAveragePowerAndToleratesUnreadableValues) {
  TempDir root("hwmon");
  WriteFile(root / "sys/class/hwmon/hwmon0/name", "amdgpu\n");
  WriteFile(root / "sys/class/hwmon/hwmon0/power1_input", "1\n");
  // With both files present, power1 takes its value from power1_average and not from power1_input.
  WriteFile(root / "sys/class/hwmon/hwmon0/power1_average", "45000000\n");
  WriteFile(root / "sys/class/hwmon/hwmon0/power2_input", "7\n");
  // A label alone makes no input. Fan1, whose text does not parse, is still an input but has no
  // value, which is why three inputs are expected.
  WriteFile(root / "sys/class/hwmon/hwmon0/temp1_label", "edge\n");  // a label without a value
  WriteFile(root / "sys/class/hwmon/hwmon0/fan1_input", "N/A\n");
  const HwmonReader reader{HostRoot(root.path())};
  auto chips = reader.Scan();
  ASSERT_EQ(chips.size(), 1u);
  reader.ReadValues(chips[0]);
  // This tree has no device link, so device stays empty.
  EXPECT_EQ(chips[0].device, "");
  ASSERT_EQ(chips[0].inputs.size(), 3u);
  EXPECT_EQ(chips[0].Find(HwmonKind::kPower, 1)->file, "power1_average");
  EXPECT_DOUBLE_EQ(*chips[0].Find(HwmonKind::kPower, 1)->value, 45e6);
  EXPECT_EQ(chips[0].Find(HwmonKind::kPower, 2)->file, "power2_input");
  EXPECT_FALSE(chips[0].Find(HwmonKind::kFan, 1)->value.has_value());
}

TEST(HwmonTest, ParsesAttributeNames) {
  struct Case {
    const char* file;
    std::optional<HwmonKind> kind;
    int index;
    const char* suffix;
  };
  // Rows with no kind must be refused: limit files such as crit and enable, a missing index,
  // temp1_average (while power1_average is accepted), plain files like name, and unknown prefixes.
  const Case cases[] = {
      {"temp3_input", HwmonKind::kTemp, 3, "input"}, {"in0_label", HwmonKind::kIn, 0, "label"},
      {"pwm2", HwmonKind::kPwm, 2, ""},              {"power1_average", HwmonKind::kPower, 1, "average"},
      {"freq2_input", HwmonKind::kFreq, 2, "input"}, {"curr1_input", HwmonKind::kCurr, 1, "input"},
      {"temp3_crit", std::nullopt, 0, ""},           {"pwm2_enable", std::nullopt, 0, ""},
      {"in_input", std::nullopt, 0, ""},             {"temp1_average", std::nullopt, 0, ""},
      {"name", std::nullopt, 0, ""},                 {"intrusion0_alarm", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = HwmonReader::ParseAttributeName(c.file);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.file;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind) << c.file;
    EXPECT_EQ(parsed->index, c.index) << c.file;
    EXPECT_EQ(parsed->suffix, c.suffix) << c.file;
  }
}

}  // namespace
}  // namespace kestrune::platform
