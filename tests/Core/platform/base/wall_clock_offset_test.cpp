/*
 * Tests WallClockOffset, which reads a signed whole number of seconds from the file named by its
 * environment variable and adds it to wall times. It rereads the file once the fake steady clock
 * shows kRereadInterval has passed since the last read. It keeps the last good value when a read
 * fails or the text is malformed.
 */
#include "Core/platform/base/wall_clock_offset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FakeClock;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An offset over a file in a temporary folder and a fake steady clock.
class WallClockOffsetTest : public ::testing::Test {
 protected:
  // This is set before any offset is built, since the constructor takes the file from the
  // environment it is given.
  WallClockOffsetTest() { env_.Set(WallClockOffset::kVariable, file_.string()); }

  void Write(const std::string& text) const { WriteFile(file_, text); }

  TempDir dir_{"kestrune-offset"};
  std::filesystem::path file_ = dir_ / "offset";
  FakeEnvironment env_;
  FakeClock clock_;
};

TEST_F(WallClockOffsetTest, WithoutTheVariableTheWallTimeIsReal) {
  Write("100");
  // An unset variable and an empty one both mean no file, so Apply returns its argument unchanged
  // even though a file holding 100 exists.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), {""}}) {
    FakeEnvironment env;
    if (value) env.Set(WallClockOffset::kVariable, *value);
    const WallClockOffset offset(env, clock_);
    EXPECT_FALSE(offset.File());
    EXPECT_EQ(offset.Current(), seconds(0));
    const Clock::WallTime real = clock_.WallNow();
    EXPECT_EQ(offset.Apply(real), real);
  }
}

TEST_F(WallClockOffsetTest, ShiftsByTheFilesSecondsReadAgainAfter200Ms) {
  Write("100\n");
  const WallClockOffset offset(env_, clock_);
  EXPECT_EQ(offset.File(), file_);
  const Clock::WallTime real = clock_.WallNow();
  EXPECT_EQ(offset.Apply(real), real + seconds(100));

  Write("-42");
  // At 199 ms no reread is due and 100 holds; at 200 ms the file is read again.
  clock_.Advance(milliseconds(199));
  EXPECT_EQ(offset.Current(), seconds(100));
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(offset.Current(), seconds(-42));
  // Due again only 200 ms after that read.
  Write("7");
  // The interval counts from the last read: 150 ms after the read of -42, the value is still -42.
  clock_.Advance(milliseconds(150));
  EXPECT_EQ(offset.Current(), seconds(-42));
  clock_.Advance(milliseconds(50));
  EXPECT_EQ(offset.Current(), seconds(7));
}

TEST_F(WallClockOffsetTest, AcceptsOneSignedWholeNumberAndKeepsTheLastValueOtherwise) {
  const struct {
    const char* text;
    std::int64_t seconds;  // after the previous row's value
  } rows[] = {
      {"800", 800},
      {"  +15 \r\n", 15},
      {"-3600\n", -3600},
      {"0", 0},
      {"3162240000", 3162240000},  // 100 years
      {"-3162240000", -3162240000},
      {"12", 12},
      // Malformed: each keeps 12.
      {"", 12},
      {" \n", 12},
      {"abc", 12},
      {"1.5", 12},
      {"10s", 12},
      {"1 2", 12},
      {"+-5", 12},
      {"-", 12},
      {"3162240001", 12},
      {"99999999999999999999999", 12},
      {"0000000000000000000000000000000000000000000000000000000000000000001", 12},
  };
  Write("0");
  const WallClockOffset offset(env_, clock_);
  // Magnitudes up to 3162240000 are taken and one more is refused. A 1 padded with many zeros is
  // refused too, so the check is not on the numeric value alone.
  for (const auto& row : rows) {
    Write(row.text);
    // One full interval per row makes every row due for a read. A rejected text keeps the row
    // before's value, 12 for each malformed row.
    clock_.Advance(WallClockOffset::kRereadInterval);
    EXPECT_EQ(offset.Current(), seconds(row.seconds)) << '"' << row.text << '"';
  }
}

TEST_F(WallClockOffsetTest, AMissingFileStartsAtZeroAndLaterKeepsTheLastValue) {
  const WallClockOffset offset(env_, clock_);
  EXPECT_EQ(offset.Current(), seconds(0));
  Write("30");
  clock_.Advance(WallClockOffset::kRereadInterval);
  EXPECT_EQ(offset.Current(), seconds(30));
  std::filesystem::remove(file_);
  clock_.Advance(WallClockOffset::kRereadInterval);
  EXPECT_EQ(offset.Current(), seconds(30));
  // A folder in the file's place is no offset either.
  std::filesystem::create_directory(file_);
  clock_.Advance(WallClockOffset::kRereadInterval);
  EXPECT_EQ(offset.Current(), seconds(30));
}

}  // namespace
}  // namespace kestrune::platform
