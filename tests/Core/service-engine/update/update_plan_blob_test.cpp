/*
 * Checks how an update plan becomes a binary blob and back. MakePlanBlobRecord turns one manifest
 * component, its cached package path and the install root into a record. WritePlanBlob lays out a
 * PlanBlob with the layout rebuilt by hand below. ReadPlanBlob must return the same PlanBlob for
 * those bytes and refuse, with an error text, any byte sequence that departs from it. The tests
 * build the expected bytes with two small encoders, so each field's position and width is stated
 * in the test itself.
 */
#include "Core/service-engine/update/update_plan_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kestrune {
namespace {

// Little-endian 32-bit value, and a counted string, as the blob holds them.
std::string BlobU32(std::uint32_t value) {
  // The lowest byte comes first, so 1 becomes "\x01\0\0\0" and 0x40000000 becomes "\0\0\0\x40".
  return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
          static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
}
std::string BlobText(const std::string& text) {
  // A length prefix followed by the raw bytes, with no terminator, so "2.0.0" takes 4 + 5 = 9
  // bytes and "" takes just the 4 zero bytes.
  return BlobU32(static_cast<std::uint32_t>(text.size())) + text;
}

// Every entry carries version "2.0.0" and install type "replace" unless a test overrides them, so
// only the name, target and service lists vary.
kestrune::update::Component Entry(kestrune::update::ComponentName name, const std::string& target,
                                  std::vector<std::string> stops = {},
                                  std::vector<std::string> starts = {}) {
  kestrune::update::Component component;
  component.set_name(name);
  component.set_version("2.0.0");
  component.mutable_install()->set_target(target);
  component.mutable_install()->set_type("replace");
  for (const auto& stop : stops) component.mutable_install()->add_stop_services(stop);
  for (const auto& start : starts) component.mutable_install()->add_start_services(start);
  return component;
}

// Covers the service lists added for the companion, target resolution against the root, digest
// encoding and the unpack flag.
TEST(UpdatePlanBlobTest, RecordsFollowTheEntries) {
  const std::filesystem::path root = "/opt/inst";

  // The companion always names the service and itself, each once, after
  // what the manifest lists; nothing is added for other components.
  const struct {
    std::vector<std::string> listed;
    std::vector<std::string> expected;
  } lhm_cases[] = {
      {{}, {"KestruneService", "KestruneLHMService"}},
      {{"KestruneLHMService"}, {"KestruneLHMService", "KestruneService"}},
      {{"KestruneService", "KestruneLHMService"}, {"KestruneService", "KestruneLHMService"}},
  };
  // The same list is passed as both stops and starts, so both record lists must come out in the
  // same expected order.
  for (const auto& c : lhm_cases) {
    const PlanBlobRecord record =
        MakePlanBlobRecord(Entry(kestrune::update::LHM, "bin/LHM/KestruneLHMService", c.listed, c.listed),
                           "/data/updates/cache/lhm.bin", root);
    EXPECT_EQ(record.stop_services, c.expected);
    EXPECT_EQ(record.start_services, c.expected);
  }
  // Components other than the companion get no added service names, even the service itself.
  EXPECT_TRUE(MakePlanBlobRecord(Entry(kestrune::update::SERVICE, "bin/KestruneService"), "p", root)
                  .stop_services.empty());

  // A relative target is joined to the install root and nothing more; an
  // absolute one is kept.
  EXPECT_EQ(MakePlanBlobRecord(Entry(kestrune::update::UI, "bin/../ui"), "p", root).target,
            "/opt/inst/bin/../ui");
  // Only a relative target is joined to the root, as the previous check shows with "bin/../ui"
  // kept unnormalised.
  EXPECT_EQ(MakePlanBlobRecord(Entry(kestrune::update::UI, "/srv/ui"), "p", root).target, "/srv/ui");

  // The digest is hex only for exactly 32 bytes; the unpack flag only for
  // "unzip-replace" exactly.
  kestrune::update::Component digested = Entry(kestrune::update::UI, "ui");
  // 32 bytes of 0xab must give 64 characters "abab…ab".
  digested.set_sha256(std::string(32, '\xab'));
  digested.mutable_install()->set_type("unzip-replace");
  PlanBlobRecord record = MakePlanBlobRecord(digested, "p", root);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(record.digest, hex);
  EXPECT_TRUE(record.unpack);
  // One byte short gives an empty digest, and the type differing only in case no longer sets
  // unpack.
  digested.set_sha256(std::string(31, '\xab'));
  digested.mutable_install()->set_type("Unzip-Replace");
  record = MakePlanBlobRecord(digested, "p", root);
  EXPECT_EQ(record.digest, "");
  EXPECT_FALSE(record.unpack);
}

// The DESKTOP record (component 1) ends with flag 1 and a program name, while the DLLS record
// (component 5) ends with flag 0 and nothing after it.
TEST(UpdatePlanBlobTest, ADesktopRecordEndsWithItsProgramName) {
  PlanBlob blob;
  blob.updates_folder = "/d/updates";
  blob.records.push_back(MakePlanBlobRecord(Entry(kestrune::update::DESKTOP, "/i/bin/Kestrune"),
                                            "/d/updates/cache/k", "/i"));
  blob.records.push_back(MakePlanBlobRecord(Entry(kestrune::update::DLLS, "/i/bin/x.so"),
                                            "/d/updates/cache/x", "/i"));
  const std::string expected =
      std::string("KRUP") + BlobU32(1) + BlobText("/d/updates") + BlobText("/d/updates") +
      BlobText("/d/updates") + BlobU32(2) +
      // DESKTOP: flag 1 and "Kestrune.exe"
      BlobU32(1) + '\0' + BlobText("/d/updates/cache/k") + BlobText("/i/bin/Kestrune") +
      BlobText("") + BlobText("2.0.0") + BlobU32(0) + BlobU32(0) + BlobU32(1) +
      BlobText("Kestrune.exe") +
      // DLLS: the 4 bytes of flag 0 end it
      BlobU32(5) + '\0' + BlobText("/d/updates/cache/x") + BlobText("/i/bin/x.so") + BlobText("") +
      BlobText("2.0.0") + BlobU32(0) + BlobU32(0) + BlobU32(0);
  // Writing must give exactly these bytes, and reading them must give back an equal blob.
  EXPECT_EQ(WritePlanBlob(blob), expected);
  EXPECT_EQ(ReadPlanBlob(expected), blob);
}

TEST(UpdatePlanBlobTest, TheReaderAcceptsOnlyWhatTheWriterWrites) {
  PlanBlob blob;
  blob.updates_folder = "/d/updates";
  PlanBlobRecord record;
  // The component is stored as a plain number here and written as the record's first 4 bytes.
  record.component = 2;
  record.package = "/d/updates/cache/s";
  record.target = "/i/bin/KestruneService";
  record.digest = std::string(64, 'a');
  record.version = "2.0.0";
  record.stop_services = {"KestruneService"};
  record.start_services = {"KestruneService"};
  blob.records.push_back(record);
  // A valid blob with one record whose stop and start lists each hold one name; each bad case
  // below is one edit of it.
  const std::string good = WritePlanBlob(blob);
  ASSERT_EQ(ReadPlanBlob(good), blob);

  const std::string header = std::string("KRUP") + BlobU32(1);
  const std::string folders = BlobText("/d/updates") + BlobText("/d/updates") + BlobText("/d/updates");
  // Offsets into `good`: the record count, then the record's unpack flag
  // and its desktop flag (the last 4 bytes).
  const std::size_t count_at = header.size() + folders.size();
  std::string flag_two = good;
  flag_two[count_at + 8] = '\2';
  std::string desktop_two = good;
  desktop_two[good.size() - 4] = '\2';
  std::string stop_count_huge = good;
  // Walking back from the end past the desktop flag, the start name, the start count and the stop
  // name reaches the stop count.
  const std::size_t stop_count_at = good.size() - 4 - BlobText("KestruneService").size() - 4 -
                                    BlobText("KestruneService").size() - 4;
  // Declares about a billion stop names with only a few bytes left, so the reader has to notice it
  // would run past the end.
  stop_count_huge.replace(stop_count_at, 4, BlobU32(0x40000000));
  std::string desktop_other = good;
  desktop_other.replace(good.size() - 4, 4, BlobU32(1));
  // A desktop flag of 1 followed by a name that differs from "Kestrune.exe" only in case must
  // still be refused.
  desktop_other += BlobText("Kestrune.EXE");

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated header", good.substr(0, 6)},
      {"truncated record", good.substr(0, good.size() - 1)},
      {"bad magic", "KRUQ" + good.substr(4)},
      {"version 2", "KRUP" + BlobU32(2) + good.substr(8)},
      {"differing folders", header + BlobText("/d/updates") + BlobText("/d/updates") +
                                BlobText("/d/other") + BlobU32(0)},
      {"N too large", good.substr(0, count_at) + BlobU32(2) + good.substr(count_at + 4)},
      {"N far too large", good.substr(0, count_at) + BlobU32(0xffffffff) + good.substr(count_at + 4)},
      {"trailing bytes", good + '\0'},
      {"unpack flag 2", flag_two},
      {"desktop flag 2", desktop_two},
      {"another desktop name", desktop_other},
      {"stop count beyond the bytes", stop_count_huge},
      {"string beyond the bytes", header + BlobU32(0x7fffffff) + "/d"},
  };
  // Each case must both fail and fill in the error text.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ReadPlanBlob(c.bytes, &error), std::nullopt) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // No records at all is a plan, though an empty one.
  EXPECT_TRUE(ReadPlanBlob(header + folders + BlobU32(0)).has_value());
}

}  // namespace
}  // namespace Kestrune
