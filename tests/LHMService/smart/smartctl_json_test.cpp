/*
 * Checks ParseSmartctlJson against hand-written smartctl JSON fragments and against recorded
 * smartctl outputs. Each mapping case pairs a document with a check lambda. The parameterised test
 * parses the text through Document, maps it, and runs the lambda on the resulting SmartDriveInfo.
 * Corpus cases first pass a fixture file and its recorded exit code through
 * ClassifySmartctlOutput, compare the success flag, and then map result.output. A separate test
 * requires members of the wrong JSON kind to surface as Json::LogicError instead of being
 * converted.
 */
#include "LHMService/smart/smartctl_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <json/reader.h>

#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

// Parses text with jsoncpp. A malformed literal fails the current test through EXPECT_TRUE, which
// prints the reader's errors, but the test still goes on with whatever value the reader left.
Json::Value Document(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// An "ata_smart_attributes" document with the given rows.
std::string Attributes(const std::string& rows) {
  // Puts rows inside the table array of an attribute object with a fixed revision, so rows must be
  // comma-separated JSON objects with no trailing comma.
  return R"({"ata_smart_attributes":{"revision":16,"table":[)" + rows + "]}}";
}

struct MappingCase {
  const char* name;
  std::string document;
  std::function<void(const SmartDriveInfo&)> check;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes, which include the
// std::function.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class SmartctlJsonMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(SmartctlJsonMappingTest, MapsTheDocument) {
  const MappingCase& c = GetParam();
  c.check(ParseSmartctlJson(Document(c.document)));
}

const MappingCase kMappingCases[] = {
    {"PackedTemperatureBytes",
     Attributes(R"j({"id":194,"value":100,"worst":100,"raw":{"value":1323560,"string":"40 (Min/Max 20/50)"}})j"),
     [](const SmartDriveInfo& info) {
       // 1323560 is 0x143228. The expectations take the current value from byte 0 (0x28 = 40), the
       // minimum from byte 1 (0x32 = 50) and the maximum from byte 2 (0x14 = 20), in that order.
       // The text in raw.string, which reads Min/Max 20/50, does not decide them.
       EXPECT_EQ(info.temperature_current, 40);
       EXPECT_EQ(info.temperature_lifetime_min, 50);
       EXPECT_EQ(info.temperature_lifetime_max, 20);
     }},
    {"PlainTemperature", Attributes(R"({"id":194,"raw":{"value":35}})"),
     [](const SmartDriveInfo& info) {
       EXPECT_EQ(info.temperature_current, 35);
       // The raw value has no higher bytes set and the row gives no worst field, so the lifetime
       // maximum stays 0.
       EXPECT_EQ(info.temperature_lifetime_max, 0);
     }},
    {"Raw300", Attributes(R"({"id":194,"raw":{"value":300}})"),
     [](const SmartDriveInfo& info) {
       // 300 is 0x012C, so byte 0 gives 44 as the current value and byte 1 gives 1 as the minimum.
       EXPECT_EQ(info.temperature_current, 44);
       EXPECT_EQ(info.temperature_lifetime_min, 1);
     }},
    {"Raw65536IsClamped", Attributes(R"({"id":194,"raw":{"value":65536}})"),
     [](const SmartDriveInfo& info) {
       // 65536 is 0x010000, so byte 2 gives a maximum of 1. The current value is expected to be
       // 130, not the zero that byte 0 holds.
       EXPECT_EQ(info.temperature_current, 130);
       EXPECT_EQ(info.temperature_lifetime_max, 1);
     }},
    {"MaximumFromWorst", Attributes(R"({"id":194,"value":65,"worst":60,"raw":{"value":35}})"),
     [](const SmartDriveInfo& info) { EXPECT_EQ(info.temperature_lifetime_max, 40); }},
    {"PackedBytesKeepTheDrivesOwnLifetimeFigures",
     R"({"temperature":{"current":27,"lifetime_min":8,"lifetime_max":62},)"
     R"("ata_smart_attributes":{"table":[{"id":194,"value":27,"worst":62,)"
     R"j("raw":{"value":158914314267,"string":"27 (Min/Max 8/37)"}}]}})j",
     [](const SmartDriveInfo& info) {
       // The lifetime figures come out as the top-level temperature object's 8 and 62, not the 37
       // in the raw string. By contrast, in the worst-only case above, worst 60 yields a maximum
       // of 100 - 60 = 40.
       EXPECT_EQ(info.temperature_current, 27);
       EXPECT_EQ(info.temperature_lifetime_min, 8);
       EXPECT_EQ(info.temperature_lifetime_max, 62);
     }},
    {"WhenFailedStatuses",
     Attributes(R"({"id":1,"when_failed":""},{"id":2},{"id":3,"when_failed":"now"},)"
                R"({"id":4,"when_failed":"past"},{"id":5,"when_failed":"FAILING_NOW"},)"
                R"({"id":6,"when_failed":"In_the_past"})"),
     [](const SmartDriveInfo& info) {
       // An empty when_failed maps to OK and a missing one to Unknown. Both spellings of a current
       // failure map to Critical and both spellings of a past one to Warning, and all six rows
       // stay in document order.
       ASSERT_EQ(info.attributes.size(), 6u);
       EXPECT_EQ(info.attributes[0].status, "OK");
       EXPECT_EQ(info.attributes[1].status, "Unknown");
       EXPECT_EQ(info.attributes[2].status, "Critical");
       EXPECT_EQ(info.attributes[3].status, "Warning");
       EXPECT_EQ(info.attributes[4].status, "Critical");
       EXPECT_EQ(info.attributes[5].status, "Warning");
     }},
    {"AttributeFields",
     Attributes(R"({"id":5,"name":"Reallocated_Sector_Ct","value":100,"worst":99,"thresh":10,"raw":{"value":4294967297}},)"
                R"({"id":7,"value":88,"raw":{"value":12}},{"id":241,"raw":{"value":4294967297}},)"
                R"({"id":199,"raw":{"value":-1}},{"id":300,"raw":{"value":9}})"),
     [](const SmartDriveInfo& info) {
       ASSERT_EQ(info.attributes.size(), 5u);
       EXPECT_EQ(info.attributes[0].name, "Reallocated_Sector_Ct");
       EXPECT_EQ(info.attributes[0].threshold, 10u);
       // 4294967297 is 2^32 + 1, so keeping the low half leaves 1, while attribute 241 below keeps
       // the full value.
       EXPECT_EQ(info.reallocated_sectors, 1u);  // low 32 bits
       EXPECT_EQ(info.ata_attr7_value, 88);      // the normalised value
       EXPECT_EQ(info.ata_attr241_raw, 4294967297u);
       EXPECT_EQ(info.crc_errors, 0xFFFFFFFFu);  // a negative raw keeps its bits
       EXPECT_EQ(info.attributes[4].id, 44);     // id kept to 8 bits: 300 -> 44
     }},
    {"AtaProtocolWithNvmeType", R"({"device":{"protocol":"ATA","type":"nvme"}})",
     [](const SmartDriveInfo& info) { EXPECT_TRUE(info.is_nvme); }},
    {"LowerCaseProtocolAlone", R"({"device":{"protocol":"nvme"}})",
     [](const SmartDriveInfo& info) { EXPECT_FALSE(info.is_nvme); }},
    {"NvmeWriteAmplification",
     R"({"device":{"protocol":"NVMe"},"nvme_smart_health_information_log":{"data_units_written":1000,"host_writes":50000}})",
     [](const SmartDriveInfo& info) {
       // With the same 1000 data units, 50000 host writes is expected to give 20, but the 5000 in
       // the next case leaves the value at 0. An NVMe health log with no critical warning counts
       // as available and passed.
       EXPECT_DOUBLE_EQ(info.write_amplification, 20.0);
       EXPECT_TRUE(info.smart_available);
       EXPECT_TRUE(info.smart_passed);
     }},
    {"NvmeWriteAmplificationOutOfRange",
     R"({"device":{"protocol":"NVMe"},"nvme_smart_health_information_log":{"data_units_written":1000,"host_writes":5000}})",
     [](const SmartDriveInfo& info) { EXPECT_EQ(info.write_amplification, 0.0); }},
    {"PercentageUsedKeepsLowByte",
     R"({"device":{"protocol":"NVMe"},"nvme_smart_health_information_log":{"percentage_used":300,"critical_warning":4}})",
     [](const SmartDriveInfo& info) {
       // 300 keeps its low byte, 0x2C = 44. A nonzero critical_warning clears smart_passed while
       // SMART stays available.
       EXPECT_EQ(info.percentage_used, 44);
       EXPECT_EQ(info.critical_warning, 4);
       EXPECT_TRUE(info.smart_available);
       EXPECT_FALSE(info.smart_passed);
     }},
    {"ReadCommandsCompletedDoesNotReplaceReads",
     R"({"ata_device_statistics":{"pages":[{"name":"General Statistics","table":[)"
     R"({"name":"Number of Read Commands","value":200},{"name":"Read Commands Completed","value":1000},)"
     R"({"name":"Read Cache Hits","value":50}]}]}})",
     [](const SmartDriveInfo& info) { EXPECT_DOUBLE_EQ(info.cache_hit_percent, 25.0); }},
    {"SsdPageWriteAmplificationFallback",
     R"({"ata_device_statistics":{"pages":[{"name":"Solid State Device Statistics","table":[)"
     R"j({"name":"Percentage Used"},{"name":"WAF (x100)","value":1.5},{"name":"Write Amplification","value":9}]}]}})j",
     [](const SmartDriveInfo& info) { EXPECT_DOUBLE_EQ(info.write_amplification, 9.0); }},
    {"TextBranchWithoutModel",
     R"({"nvme_detected_from_text":true,"device":{"name":"/dev/nvme0"},"serial_number":"IGNORED"})",
     [](const SmartDriveInfo& info) {
       // When NVMe is known only from text, the model falls back to a fixed name, the document's
       // serial is ignored, and SMART counts as available and passed.
       EXPECT_EQ(info.model_name, "NVMe SSD");
       EXPECT_EQ(info.device_name, "/dev/nvme0");
       EXPECT_TRUE(info.is_nvme && info.smart_available && info.smart_passed);
       EXPECT_TRUE(info.serial_number.empty());
       EXPECT_EQ(info.device_state, "Unknown");
       // In this branch attribute 7 reads as 100 and the device state as Unknown, even with no
       // attribute table.
       EXPECT_EQ(info.ata_attr7_value, 100);
     }},
    {"MessageAsString", R"({"smartctl":{"messages":["SMART support is: Available - device has SMART"]}})",
     [](const SmartDriveInfo& info) { EXPECT_TRUE(info.smart_available); }},
    {"MessageAsObject",
     R"j({"smartctl":{"messages":[{"string":"SMART/Health Information (NVMe Log 0x02)","severity":"information"}]}})j",
     [](const SmartDriveInfo& info) { EXPECT_TRUE(info.smart_available); }},
    {"MessageAsNumberIsSkipped", R"({"smartctl":{"messages":[7, null]}})",
     [](const SmartDriveInfo& info) { EXPECT_FALSE(info.smart_available); }},
    {"NumbersAsTextAndRealsTruncated",
     R"({"model_name":12,"serial_number":null,"rotation_rate":-1.9,"user_capacity":{"bytes":1e300},"power_on_time":{"hours":true}})",
     [](const SmartDriveInfo& info) {
       // Scalars of another kind are converted rather than rejected. A number becomes text, null
       // becomes empty, -1.9 truncates toward zero to -1, 1e300 saturates at the int64 maximum,
       // and true counts as 1.
       EXPECT_EQ(info.model_name, "12");
       EXPECT_EQ(info.serial_number, "");
       EXPECT_EQ(info.rotation_rate, -1);
       EXPECT_EQ(info.user_capacity_bytes, 0x7FFFFFFFFFFFFFFFu);
       EXPECT_EQ(info.power_on_hours, 1u);
     }},
    {"NotAnObject", R"([1,2,3])",
     [](const SmartDriveInfo& info) { EXPECT_EQ(info.device_state, "Unknown"); }},
};

// Each case name becomes the test's suffix, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SmartctlJsonMappingTest, ::testing::ValuesIn(kMappingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike the conversions above, these documents each throw jsoncpp's Json::LogicError out of
// ParseSmartctlJson: a string where a number is read, an object where text is read, an array as
// device, and a number as a table row.
TEST(SmartctlJsonTest, MemberOfUnexpectedKindRaisesTheTypeError) {
  for (const char* text : {R"({"rotation_rate":"7200"})", R"({"model_name":{"a":1}})",
                           R"({"device":[1]})", R"({"ata_smart_attributes":{"table":[3]}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseSmartctlJson(Document(text)), Json::LogicError);
  }
}

// Key fields of each document of the smartctl corpus.
struct CorpusCase {
  const char* file;
  // Process exit code recorded with the fixture and handed to ClassifySmartctlOutput together with
  // the file's text.
  int exit_code;
  bool success;
  std::function<void(const SmartDriveInfo&)> check;
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

class SmartctlCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(SmartctlCorpusTest, MapsTheKeyFields) {
  const CorpusCase& c = GetParam();
  const std::string output = testing::ReadFile(testing::FixturePath(std::string("smartctl/") + c.file));
  // An empty read stops the case here instead of handing empty text to the classifier.
  ASSERT_FALSE(output.empty());
  const SmartctlResult result = ClassifySmartctlOutput(output, c.exit_code);
  EXPECT_EQ(result.success, c.success) << result.error;
  // result.output is mapped even when classification failed, so the unsupported-device case can
  // still check the fields left empty.
  c.check(ParseSmartctlJson(result.output));
}

const CorpusCase kCorpusCases[] = {
    {"sata_hdd_healthy.json", 0, true,
     [](const SmartDriveInfo& info) {
       EXPECT_EQ(info.model_name, "WDC WD10EZEX-08WN4A0");
       EXPECT_EQ(info.serial_number, "WD-TESTSERIAL0001");
       EXPECT_EQ(info.user_capacity_bytes, 1000204886016u);
       EXPECT_TRUE(info.smart_available && info.smart_passed);
       EXPECT_FALSE(info.is_nvme);
       EXPECT_EQ(info.temperature_current, 33);
       EXPECT_EQ(info.power_on_hours, 19234u);
       EXPECT_EQ(info.crc_errors, 2u);
       EXPECT_EQ(info.attributes.size(), 14u);
       EXPECT_EQ(info.device_state, "Active");
       EXPECT_TRUE(info.temperature_history.empty());  // real tables hold bare numbers
     }},
    {"sata_hdd_failing.json", 24, true,
     [](const SmartDriveInfo& info) {
       // Exit code 24 still classifies as a success. The failed health check shows up as
       // smart_passed false, with one Critical and one Warning attribute status.
       EXPECT_EQ(info.model_name, "ST2000DM001-1CH164");
       EXPECT_TRUE(info.smart_available);
       EXPECT_FALSE(info.smart_passed);
       EXPECT_EQ(info.reallocated_sectors, 3912u);
       EXPECT_EQ(info.pending_sectors, 1848u);
       EXPECT_EQ(info.ata_attr188_raw, 65537u);
       EXPECT_EQ(info.temperature_current, 41);
       ASSERT_GE(info.attributes.size(), 4u);
       EXPECT_EQ(info.attributes[1].status, "Critical");
       EXPECT_EQ(info.attributes[3].status, "Warning");
     }},
    {"sata_ssd_device_statistics.json", 0, true,
     [](const SmartDriveInfo& info) {
       EXPECT_EQ(info.model_name, "Samsung SSD 860 EVO 500GB");
       EXPECT_EQ(info.rotation_rate, 0);
       EXPECT_DOUBLE_EQ(info.cache_hit_percent, 25.0);
       EXPECT_EQ(info.temperature_current, 31);
       EXPECT_EQ(info.form_factor, "2.5 inches");
     }},
    {"nvme_with_message.json", 4, true,
     [](const SmartDriveInfo& info) {
       // Exit code 4 with a smartctl message counts as success, and the message also marks SMART
       // as available.
       EXPECT_TRUE(info.is_nvme && info.smart_available && info.smart_passed);
       EXPECT_EQ(info.model_name, "Samsung SSD 970 EVO Plus 1TB");
       EXPECT_EQ(info.percentage_used, 2);
       EXPECT_EQ(info.available_spare, 100);
       EXPECT_EQ(info.power_on_hours, 7321u);
       EXPECT_EQ(info.unsafe_shutdowns, 88u);
       // Compared within a tolerance because the expectation is a quotient of reals.
       EXPECT_NEAR(info.write_amplification, 36016244.0 / 1200541.466, 1e-9);
     }},
    {"sas_scsi_disk.json", 0, true,
     [](const SmartDriveInfo& info) {
       EXPECT_EQ(info.serial_number, "Z1Z0TESTSAS");
       EXPECT_TRUE(info.smart_passed);
       EXPECT_EQ(info.temperature_current, 36);
       EXPECT_EQ(info.power_on_hours, 39112u);
       EXPECT_EQ(info.background_scan_status, "Not supported");  // smartctl's path differs
     }},
    {"vda_unable_to_detect.json", 1, false,
     [](const SmartDriveInfo& info) {
       // Exit code 1 fails classification. The mapped output then has SMART unavailable and no
       // model name.
       EXPECT_FALSE(info.smart_available);
       EXPECT_TRUE(info.model_name.empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(Corpus, SmartctlCorpusTest, ::testing::ValuesIn(kCorpusCases),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           // The file name up to its first dot, e.g. sata_hdd_healthy, names the
                           // test.
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace kestrune::hardware
