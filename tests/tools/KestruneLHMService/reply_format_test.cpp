#include "tools/KestruneLHMService/reply_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/KestruneLHMService/standin_server.h"

namespace kestrune::lhm_standin {
namespace {

TEST(ReplyFormatTest, EscapesEverythingThatCouldEndAStringOrMimicATag) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"CPU Core #1", "CPU Core #1"},
      {"GPU: hot", "GPU\\u003a hot"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {std::string_view("\0\x01\n\r\t\x1f\x7f", 7), "\\u0000\\u0001\\u000a\\u000d\\u0009\\u001f\\u007f"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀 kept
      {"\xff", "?"},
      {"a\xc3", "a?"},                // truncated sequence
      {"\xc0\xaf", "??"},             // overlong '/'
      {"\xed\xa0\x80", "???"},        // surrogate
      {"\xf4\x90\x80\x80", "????"},   // above U+10FFFF
      {"\x80x", "?x"},                // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonText(c.in), c.out) << c.in;
}

// At most three decimals, no trailing zeros or point, no "-0" after rounding, and exponent form
// for very large values.
TEST(ReplyFormatTest, FormatsFiniteValuesShortAndRounded) {
  EXPECT_EQ(FormatValue(45.0), "45");
  EXPECT_EQ(FormatValue(2593.906), "2593.906");
  EXPECT_EQ(FormatValue(1.0 / 3.0), "0.333");
  EXPECT_EQ(FormatValue(-8.5), "-8.5");
  EXPECT_EQ(FormatValue(-0.0001), "0");
  EXPECT_EQ(FormatValue(1e300), "1e+300");
}

// A reading on hardware "HW"; by default essential, hardware index 0 and type "Load".
Reading R(std::string name, double value, Importance importance = Importance::kEssential, int hw = 0,
          std::string type = "Load") {
  return Reading{std::move(name), "HW", std::move(type), value, hw, importance};
}

// An identifier is /storage/<hardware index>/<lowercase type>/<count per hardware and type>: D and
// F are loads 0 and 1 of hardware 1 while E is its clock 0. NaN and infinity are left out of the
// payload.
TEST(ReplyFormatTest, SectionsCarryIdentifiersAndLeaveNonFiniteValuesOut) {
  Section section;
  section.readings = {R("A", 1.5), R("B", std::nan("")), R("C", std::numeric_limits<double>::infinity()),
                      R("D", 2, Importance::kEssential, 1), R("E", 3, Importance::kEssential, 1, "Clock"),
                      R("F", 4, Importance::kEssential, 1)};
  EXPECT_EQ(SerializeSection(section, kStorage, kSectionCap),
            "{\"Sensors\":["
            "{\"Name\":\"A\",\"Identifier\":\"/storage/0/load/0\",\"Hardware\":\"HW\",\"Type\":\"Load\",\"Value\":1.5},"
            "{\"Name\":\"D\",\"Identifier\":\"/storage/1/load/0\",\"Hardware\":\"HW\",\"Type\":\"Load\",\"Value\":2},"
            "{\"Name\":\"E\",\"Identifier\":\"/storage/1/clock/0\",\"Hardware\":\"HW\",\"Type\":\"Clock\",\"Value\":3},"
            "{\"Name\":\"F\",\"Identifier\":\"/storage/1/load/1\",\"Hardware\":\"HW\",\"Type\":\"Load\",\"Value\":4}"
            "]}");
  EXPECT_EQ(SerializeSection(Section{}, kGpu, kSectionCap), "{\"Sensors\":[]}");
  // A section whose first field is true is INITIALIZING whatever readings it holds.
  EXPECT_EQ(SerializeSection(Section{true, {R("A", 1)}}, kCpu, kCpuSectionCap), "INITIALIZING");
}

// Drop order is lowest importance first and, within one importance, the later reading first: opt2,
// opt1, temp2 and so on down to load1.
TEST(ReplyFormatTest, OverTheCapTheLeastImportantLastReadingsGoFirst) {
  Section section;
  section.readings = {R("load1", 1), R("clock1", 1, Importance::kClock), R("temp1", 1, Importance::kCoreTemperature),
                      R("opt1", 1, Importance::kOptional), R("load2", 1), R("clock2", 1, Importance::kClock),
                      R("temp2", 1, Importance::kCoreTemperature), R("opt2", 1, Importance::kOptional)};
  const std::size_t full = SerializeSection(section, kCpu, kCpuSectionCap).size();
  // Collects the kept names by scanning for each "Name":" and also checks that every payload fits
  // its cap.
  const auto kept = [&](std::size_t cap) {
    const std::string payload = SerializeSection(section, kCpu, cap);
    EXPECT_LE(payload.size(), cap);
    std::vector<std::string> names;
    for (auto at = payload.find("\"Name\":\""); at != std::string::npos; at = payload.find("\"Name\":\"", at + 1)) {
      names.push_back(payload.substr(at + 8, payload.find('"', at + 8) - at - 8));
    }
    return names;
  };
  using Names = std::vector<std::string>;
  const Names all = {"load1", "clock1", "temp1", "opt1", "load2", "clock2", "temp2", "opt2"};
  const Names drop_order = {"opt2", "opt1", "temp2", "temp1", "clock2", "clock1", "load2", "load1"};
  EXPECT_EQ(kept(full), all);
  // At every cap the kept readings are `all` less a prefix of the drop
  // order, and that prefix only grows as the cap shrinks.
  std::size_t dropped_before = 0;
  // 14 bytes is the size of {"Sensors":[]}, the smallest payload, so the loop ends where every
  // reading has gone.
  for (std::size_t cap = full; cap >= 14; --cap) {
    const Names names = kept(cap);
    const std::size_t dropped = all.size() - names.size();
    ASSERT_GE(dropped, dropped_before) << cap;
    Names expected;
    for (const auto& name : all) {
      // A name is expected when it is not among the first `dropped` names of drop_order.
      if (std::find(drop_order.begin(), drop_order.begin() + static_cast<long>(dropped), name) ==
          drop_order.begin() + static_cast<long>(dropped)) {
        expected.push_back(name);
      }
    }
    ASSERT_EQ(names, expected) << cap;
    dropped_before = dropped;
  }
  EXPECT_EQ(dropped_before, all.size());  // even essentials go when nothing else fits
}

// Six hundred reading names would swamp each cap, so each section is cut to its own cap and the
// whole record must still fit the read buffer.
TEST(ReplyFormatTest, TheWholeRecordStaysWithinTheReadBufferWhenEverySectionIsFull) {
  std::array<Section, kSectionCount> sections;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    for (int n = 0; n < 2000; ++n) sections[i].readings.push_back(R("Reading #" + std::to_string(n), n));
  }
  const std::string reply = AssembleReply(sections);
  EXPECT_LE(reply.size(), kMaxReplyBytes);
  EXPECT_GT(reply.size(), kMaxReplyBytes - 1000);  // every section filled to near its cap
  std::size_t at = 0;
  // Searching from the previous match also checks that the tags appear in the order of
  // kSectionTags.
  for (const auto tag : kSectionTags) {
    at = reply.find(tag, at);
    ASSERT_NE(at, std::string::npos) << tag;
  }
  EXPECT_EQ(reply.back(), '\n');
  EXPECT_EQ(reply.find('\r'), std::string::npos);
}

// Only the exact uppercase words are accepted, alone or followed by one "\n" or "\r\n"; a bare
// "\r", a second newline, trailing spaces, other verbs, the empty record and a 257-byte record are
// ignored.
TEST(ReplyFormatTest, RequestsAreWholeRecordsWithAnOptionalLineEnd) {
  struct Case {
    std::string record;
    Request request;
  };
  const Case cases[] = {
      {"BATCH:ALL\n", Request::kBatchAll},  {"BATCH:ALL", Request::kBatchAll},
      {"BATCH:ALL\r\n", Request::kBatchAll}, {"SHUTDOWN\n", Request::kShutdown},
      {"SHUTDOWN", Request::kShutdown},     {"BATCH:ALL\n\n", Request::kIgnored},
      {"BATCH:ALL\r", Request::kIgnored},   {"batch:all\n", Request::kIgnored},
      {"BATCH:CPU\n", Request::kIgnored},   {"", Request::kIgnored},
      {std::string(257, 'x'), Request::kIgnored},
      {std::string("BATCH:ALL\n") + std::string(250, ' '), Request::kIgnored},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRequest(c.record), c.request) << c.record;
}

}  // namespace
}  // namespace kestrune::lhm_standin
