/*
 * Checks PrintJson on schema messages. Scalars and repeated fields print even at their defaults,
 * while unset sub-messages stay absent. 64-bit integers print as quoted decimal strings, enums
 * print by name, and field names come out in lowerCamelCase. The output string is replaced, and a
 * failure leaves it empty. Print records a non-fatal failure on error and still returns the text,
 * so the comparison that follows also shows what was produced.
 */
#include "proto/print_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace kestrune {
namespace {

std::string Print(const google::protobuf::Message& message) {
  std::string json;
  const auto status = PrintJson(message, &json);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return json;
}

// An empty process list still prints its list and its time; the 64-bit time
// is a quoted decimal string.
TEST(PrintJsonTest, EmptyProcessListsPrintEveryField) {
  // Held through the base message type so one expectation covers all five process responses.
  const std::unique_ptr<google::protobuf::Message> responses[] = {
      std::make_unique<GetCpuProcessesResponse>(), std::make_unique<GetMemoryProcessesResponse>(),
      std::make_unique<GetGpuProcessesResponse>(), std::make_unique<GetDiskProcessesResponse>(),
      std::make_unique<GetNetworkProcessesResponse>()};
  for (const auto& response : responses) {
    SCOPED_TRACE(response->GetTypeName());
    EXPECT_EQ(Print(*response), R"({"processes":[],"timestampMs":"0"})");
  }
}

TEST(PrintJsonTest, SixtyFourBitIntegersAreQuotedStrings) {
  GetCpuProcessesResponse response;
  response.set_timestamp_ms(1700000000123);
  response.add_processes()->set_pid(42);
  const std::string json = Print(response);
  EXPECT_NE(json.find(R"("timestampMs":"1700000000123")"), std::string::npos) << json;
  // pid is printed unquoted, unlike the 64-bit fields; the trailing comma shows another member
  // follows it.
  EXPECT_NE(json.find(R"("pid":42,)"), std::string::npos) << json;
  // memoryMb was never set yet appears, quoted, so unset scalar fields inside list entries also
  // print at their defaults.
  EXPECT_NE(json.find(R"("memoryMb":"0")"), std::string::npos) << json;
}

TEST(PrintJsonTest, UnsetMessageFieldsStayAbsent) {
  GetHardwareInventoryResponse response;
  // The unset inventory is omitted while the empty repeated field still prints as an empty array.
  EXPECT_EQ(Print(response), R"({"historicalSnapshots":[]})");

  // Asking for the mutable field makes it present with no contents, so it now prints as an object
  // holding its empty list.
  response.mutable_current_inventory();
  EXPECT_EQ(Print(response), R"({"currentInventory":{"components":[]},"historicalSnapshots":[]})");
}

TEST(PrintJsonTest, EnumsPrintByName) {
  HealthCheckResponse response;
  response.set_status(HealthCheckResponse::SERVING);
  response.set_version("1.0.0");
  response.set_uptime_seconds(5);
  EXPECT_EQ(Print(response), R"({"status":"SERVING","version":"1.0.0","uptimeSeconds":"5"})");
}

// Names with a digit or a single letter after an underscore.
TEST(PrintJsonTest, MemberNamesAreLowerCamelCase) {
  StorageTelemetry storage;
  storage.set_time_above_60c_minutes(3);
  storage.set_g_sense_error_rate(4);
  const std::string json = Print(storage);
  EXPECT_NE(json.find(R"("timeAbove60cMinutes":3)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("gSenseErrorRate":4)"), std::string::npos) << json;
  EXPECT_EQ(json.find("time_above"), std::string::npos) << json;
}

TEST(PrintJsonTest, ReplacesWhatTheOutputHeld) {
  std::string json = "stale";
  ASSERT_TRUE(PrintJson(SetActiveViewResponse(), &json).ok());
  EXPECT_EQ(json, R"({"success":false,"message":""})");
}

// A time stamp outside 0001-9999 cannot be printed; the error is returned
// and no partial text is left behind.
TEST(PrintJsonTest, UnprintableMessageReturnsErrorAndNoText) {
  TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->set_utilization_percent(1.0);
  snapshot.mutable_timestamp()->set_seconds(-62135596801);  // one second before 0001-01-01
  std::string json = "stale";
  const auto status = PrintJson(snapshot, &json);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(json, "");
}

}  // namespace
}  // namespace kestrune
