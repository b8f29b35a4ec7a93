// The HTTP port: which setting the search starts from, and which ports it
// tries in which order.
#include "Core/service-engine/http_port_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/shared-utils/config_manager.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace {

using kestrune::service::GetHttpPortSetting;
using kestrune::service::SearchHttpPort;

// Lists every port from first to last inclusive; the list is empty when first is greater than
// last.
std::vector<int> Range(int first, int last) {
  std::vector<int> ports;
  for (int port = first; port <= last; ++port) ports.push_back(port);
  return ports;
}

// Returns a followed by b. It takes a by value so the caller's vector is left untouched.
std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One search row: the start port, the ports whose bind fails, the exact order of tries, and the
// port expected back (nullopt when none binds).
struct SearchCase {
  const char* name;
  int first;
  std::set<int> taken;
  std::vector<int> attempts;
  std::optional<int> bound;
};

class PortSearchTest : public ::testing::TestWithParam<SearchCase> {};

// The bind callback records each port it is given and succeeds only for ports not in taken. This
// pins down both the order of attempts and the result.
TEST_P(PortSearchTest, TriesConsecutivePortsWrappingIntoTheRange) {
  const auto& param = GetParam();
  std::vector<int> attempts;
  const auto bound = SearchHttpPort(param.first, [&](int port) {
    attempts.push_back(port);
    return param.taken.count(port) == 0;
  });
  EXPECT_EQ(attempts, param.attempts);
  EXPECT_EQ(bound, param.bound);
}

// Returns the ports first..last as a set, for the taken field.
std::set<int> Taken(int first, int last) {
  const auto ports = Range(first, last);
  return {ports.begin(), ports.end()};
}

// The cases show an 18-port range, 8123–8140. From 8130 with 8130–8140 taken, the search makes 11
// tries, wraps to 8123 and binds it. With all 18 taken it tries 8130–8140 and then 8123–8129, and
// returns nullopt. A start of 9000 jumps to 8123. A start of 2000 walks 2000–2017, 18 ports,
// without wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortSearchTest,
    ::testing::Values(
        SearchCase{"DefaultFree", 8123, {}, {8123}, 8123},
        SearchCase{"WrapsFromTheTopOfTheRange", 8130, Taken(8130, 8140),
                   Join(Range(8130, 8140), Range(8123, 8123)), 8123},
        SearchCase{"AllOfTheRangeTaken", 8130, Taken(8123, 8140),
                   Join(Range(8130, 8140), Range(8123, 8129)), std::nullopt},
        SearchCase{"AboveTheRangeStartsAt8123", 9000, {}, {8123}, 8123},
        SearchCase{"BelowTheRangeStaysBelow", 2000, Taken(2000, 2017), Range(2000, 2017),
                   std::nullopt},
        SearchCase{"NextFreePort", 8123, {8123}, {8123, 8124}, 8124}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingCase {
  const char* name;
  std::optional<std::string> value;
  int port;
};

class PortSettingTest : public ::testing::TestWithParam<SettingCase> {};

// Each case writes HTTP_PORT into a fresh configuration in a temporary folder, reloads it and
// reads it back through GetHttpPortSetting. The Default case writes nothing.
TEST_P(PortSettingTest, UsesHttpPortOnlyWhenItIsAUsablePortNumber) {
  kestrune::testing::TempDir folder;
  kestrune::testing::FakeEnvironment environment;
  kestrune::testing::FakeElevationProbe elevation{false};
  Kestrune::ConfigManager config(environment, elevation, [] { return std::nullopt; });
  config.Initialize(folder.path());
  if (GetParam().value) {
    ASSERT_TRUE(config.WriteCanonicalConfig({{"HTTP_PORT", *GetParam().value}}));
    ASSERT_TRUE(config.Reload());
  }
  EXPECT_EQ(GetHttpPortSetting(config), GetParam().port);
}

// Values from 1024 up are kept, even outside the search range (2000, 9000). The values 80, 70000,
// text that is not a number and empty text all fall back to 8123.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortSettingTest,
    ::testing::Values(SettingCase{"Default", std::nullopt, 8123},
                      SettingCase{"InRange", "8130", 8130}, SettingCase{"Low", "2000", 2000},
                      SettingCase{"High", "9000", 9000}, SettingCase{"Privileged", "80", 8123},
                      SettingCase{"NotANumber", "abc", 8123},
                      SettingCase{"TooLarge", "70000", 8123},
                      SettingCase{"Limits", "1024", 1024}, SettingCase{"Empty", "", 8123}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
