// Snapshot sections: how each facade record lands in its message.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "tests/Bridge/browser/http-server/parse_json.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using testing::Op;
using testing::ServiceTest;

// Each test builds a fresh service on the fixture's fake clock, plus a peer that reaches its
// section-filling methods, so each section can be filled on its own from the fake facade.
class PopulationTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_ = std::make_unique<HardwareMonitorServiceImpl>(clock_);
    // The peer holds the service it was made from; declared after service_, it is destroyed first.
    peer_ = std::make_unique<HardwareMonitorServiceTestPeer>(*service_);
  }
  std::unique_ptr<HardwareMonitorServiceImpl> service_;
  std::unique_ptr<HardwareMonitorServiceTestPeer> peer_;
};

TEST_F(PopulationTest, CpuUtilisationAndClock) {
  // Each row traces one rule. A nonzero reported utilisation wins; otherwise the mean of the core
  // usages is used ({10,20,30} gives 20). The result is clamped to 0..100 (137.5 gives 100, a mean
  // of -3 gives 0). Frequency comes from the core clocks in MHz / 1000 ({4000,4500} gives 4.5), or
  // from the base when no core clock is above zero (3600 gives 3.6).
  const struct {
    double utilization;
    std::vector<double> cores;
    std::vector<double> clocks;
    double base;
    double expected_percent;
    double expected_ghz;
  } cases[] = {
      {0, {10, 20, 30}, {}, 0, 20, 0},
      {0, {}, {0, 0}, 3600, 0, 3.6},
      {137.5, {10}, {4000, 4500}, 3600, 100, 4.5},
      {0, {-3}, {}, 0, 0, 0},
      {55, {99}, {}, 2500, 55, 2.5},
  };
  for (const auto& c : cases) {
    Fake().Update([&](auto& s) {
      s.cpu = {};
      s.cpu.utilization_percent = c.utilization;
      s.cpu.core_usages = c.cores;
      s.cpu.core_frequencies = c.clocks;
      s.cpu.base_frequency = c.base;
      // The expectations read source 2 as "PDH", and source 6 as "Unknown", under the "CPU" key of
      // data_sources.
      s.cpu.data_source = 2;
    });
    TelemetrySnapshot s;
    peer_->PopulateCpu(&s);
    EXPECT_DOUBLE_EQ(s.cpu().utilization_percent(), c.expected_percent) << c.utilization;
    EXPECT_DOUBLE_EQ(s.cpu().frequency_ghz(), c.expected_ghz) << c.utilization;
    EXPECT_EQ(s.data_sources().at("CPU"), "PDH");
    // Every core usage is copied, so the list length follows the input even when the utilisation
    // came from the reported value.
    EXPECT_EQ(s.cpu().core_usages_size(), static_cast<int>(c.cores.size()));
  }
  // Lists are appended again on a second call; the source is overwritten.
  TelemetrySnapshot twice;
  peer_->PopulateCpu(&twice);
  Fake().Update([](auto& s) { s.cpu.data_source = 6; });
  peer_->PopulateCpu(&twice);
  // After the last case the fake holds one core usage, so two calls give two entries.
  EXPECT_EQ(twice.cpu().core_usages_size(), 2);
  EXPECT_EQ(twice.data_sources().at("CPU"), "Unknown");
}

TEST_F(PopulationTest, GpuDeviceIdFansAndSignedMemory) {
  // An empty name makes the device id "GPU0". A fan list gives one "GPU_FAN_<index>" per entry and
  // ignores the single reading. With no list, a single rpm of 1200 gives one "GPU_FAN" entry
  // carrying that rpm and fan_percent as its duty. No list and 0 rpm give no fan entry.
  const struct {
    const char* name;
    std::vector<hardware::GpuFanReading> fans;
    int single_rpm;
    std::vector<std::string> expected_ids;
  } cases[] = {
      {"", {}, 0, {}},
      {"RTX", {{1500, 40}, {1600, 45}}, 1200, {"GPU_FAN_0", "GPU_FAN_1"}},
      {"RTX", {}, 1200, {"GPU_FAN"}},
  };
  for (const auto& c : cases) {
    Fake().Update([&](auto& s) {
      s.gpu = {};
      s.gpu.name = c.name;
      s.gpu.fans = c.fans;
      s.gpu.fan_rpm = c.single_rpm;
      s.gpu.fan_percent = 33;
      s.gpu.vram_total_mb = -1;
      s.gpu.utilization_percent = 12;
    });
    TelemetrySnapshot s;
    peer_->PopulateGpu(&s);
    ASSERT_EQ(s.gpus_size(), 1);
    const auto& gpu = s.gpus(0);
    EXPECT_EQ(gpu.device_id(), std::string(c.name).empty() ? "GPU0" : c.name);
    EXPECT_EQ(gpu.utilization_percent(), 12);
    EXPECT_EQ(gpu.vram_total_mb(), static_cast<std::uint64_t>(-1));  // sign-extended
    std::vector<std::string> ids;
    for (const auto& fan : gpu.fan_speeds()) ids.push_back(fan.fan_id());
    EXPECT_EQ(ids, c.expected_ids);
    if (c.expected_ids == std::vector<std::string>{"GPU_FAN"}) {
      EXPECT_EQ(gpu.fan_speeds(0).rpm(), 1200u);
      EXPECT_EQ(gpu.fan_speeds(0).duty_cycle_percent(), 33);
    }
  }
}

// The memory section copies totals as given: the virtual pair mirrors the page-file pair,
// committed_mb stays signed at -2, and fields the fake leaves unset read as zero or "Unknown".
TEST_F(PopulationTest, MemoryFiguresAndModules) {
  Fake().Update([](auto& s) {
    s.memory = {};
    s.memory.total_mb = 16384;
    s.memory.page_file_total_mb = 20000;
    s.memory.page_file_usage_mb = 5000;
    s.memory.virtual_available_mb = 15000;
    s.memory.committed_mb = -2;
    hardware::MemoryModuleInfo module;
    module.module_number = 1;
    module.capacity_bytes = 8ull << 30;
    module.speed_mhz = 3200;
    s.memory.modules = {module, module};
    s.memory.module_count = 2;
  });
  TelemetrySnapshot s;
  peer_->PopulateMemory(&s);
  const auto& ram = s.ram();
  EXPECT_EQ(ram.total_mb(), 16384u);
  EXPECT_EQ(ram.virtual_total_mb(), ram.page_file_total_mb());
  EXPECT_EQ(ram.virtual_used_mb(), ram.page_file_usage_mb());
  EXPECT_EQ(ram.virtual_available_mb(), 15000u);
  EXPECT_EQ(ram.committed_mb(), -2);
  EXPECT_EQ(ram.memory_errors(), 0u);
  EXPECT_EQ(ram.voltage_volts(), 0.0);
  EXPECT_EQ(ram.memory_type(), "Unknown");
  ASSERT_EQ(ram.modules_size(), 2);
  // Both modules are copied, with capacity 8 << 30 = 8589934592 bytes unchanged.
  EXPECT_EQ(ram.modules(0).capacity_bytes(), 8ull << 30);
  EXPECT_EQ(ram.modules(0).speed_mhz(), 3200u);
  EXPECT_EQ(s.data_sources().at("Memory"), "Unknown");
}

// Every field of `message` must differ from its default (lists: not
// empty); the names of those that do not.
std::vector<std::string> UnwrittenFields(const Message& message) {
  std::vector<std::string> missing;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // A proto3 scalar without presence counts as set only when it is nonzero or nonempty, so the
    // fillers must avoid 0, false and empty text.
    const bool written =
        field->is_repeated() ? reflection->FieldSize(message, field) > 0 : reflection->HasField(message, field);
    if (!written) missing.push_back(field->name());
  }
  return missing;
}

// The numeric value of a scalar field as a double, or its text.
std::string FieldText(const Message& message, const std::string& name) {
  const auto* field = message.GetDescriptor()->FindFieldByName(name);
  // An unknown name yields a marker text instead of a null descriptor, so a renamed field fails
  // its own EXPECT rather than crashing.
  if (field == nullptr) return "<no field " + name + ">";
  const auto* r = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(message, field);
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(message, field) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(message, field));
    // Doubles pass through std::to_string with six decimals, so 1004.0 becomes "1004.000000".
    case FieldDescriptor::CPPTYPE_DOUBLE: return std::to_string(r->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_FLOAT: return std::to_string(r->GetFloat(message, field));
    default: return "<other>";
  }
}

// A record filled field by field with distinct values; each entry names
// the message field that must carry the value.
template <typename Record>
struct Filler {
  std::string message_field;
  std::function<void(Record&)> set;
  std::string expected;
};

// Stringizes the record field's name as the message field's name, so both must be spelled alike.
// It formats the literal with std::to_string, so the literal's type decides the text: double
// fields take literals like 1004.0 and integer fields whole ones.
#define NUM(field, value) \
  Filler<Record>{#field, [](Record& r) { r.field = value; }, std::to_string(value)}
// Writes "v_" plus the field name, giving each text field a value unique within the record.
#define TEXT(field) Filler<Record>{#field, [](Record& r) { r.field = "v_" #field; }, "v_" #field}
#define FLAG(field) Filler<Record>{#field, [](Record& r) { r.field = true; }, "true"}

// Each number from 1001 upward is used once, so a field copied from the wrong source shows a wrong
// number.
std::vector<Filler<hardware::DiskInfo>> DiskFillers() {
  using Record = hardware::DiskInfo;
  // Doubles are whole numbers so that their text compares exactly.
  return {
      TEXT(device_type), NUM(total_gb, 1001), NUM(used_gb, 1002), NUM(free_gb, 1003),
      NUM(usage_percent, 1004.0), NUM(temperature_celsius, 1005.0), NUM(read_speed_mbps, 1006.0),
      NUM(write_speed_mbps, 1007.0), TEXT(smart_status), TEXT(model_family), TEXT(model),
      TEXT(serial_number), TEXT(firmware_version), TEXT(interface_type), TEXT(interface_speed),
      TEXT(form_factor), NUM(rotation_rate_rpm, 1008), NUM(available_spare_percent, 1009.0),
      NUM(available_spare_threshold, 1010.0), NUM(percentage_used, 1011.0),
      NUM(data_units_read, 1012u), NUM(data_units_written, 1013u), NUM(host_read_commands, 1014u),
      NUM(host_write_commands, 1015u), NUM(controller_busy_time_minutes, 1016u),
      NUM(critical_warning, 1017u), NUM(power_cycles, 1018u), NUM(power_on_hours, 1019u),
      NUM(unsafe_shutdowns, 1020u), NUM(media_errors, 1021u), NUM(reallocated_sectors, 1022u),
      NUM(pending_sectors, 1023u), NUM(min_temperature, 1024.0), NUM(max_temperature, 1025.0),
      NUM(time_above_60c_minutes, 1026u), NUM(time_above_70c_minutes, 1027u),
      NUM(time_above_80c_minutes, 1028u), NUM(active_time_percent, 1029.0),
      NUM(average_response_time_ms, 1030.0), NUM(queue_length, 1031u), NUM(read_iops, 1032u),
      NUM(write_iops, 1033u), NUM(read_latency_ms, 1034.0), NUM(write_latency_ms, 1035.0),
      FLAG(performance_calculating), FLAG(thermal_throttling_active), TEXT(thermal_state),
      NUM(total_bytes_written, 1036u), NUM(total_bytes_read, 1037u),
      NUM(estimated_remaining_life_days, 1038u), NUM(wear_leveling_count, 1039.0),
      NUM(bytes_per_sector, 1040u), NUM(physical_bytes_per_sector, 1041u), FLAG(is_removable),
      FLAG(supports_trim), FLAG(write_cache_enabled), FLAG(command_queuing_enabled),
      NUM(max_queue_depth, 1042u), FLAG(predictive_failure), NUM(bad_sector_count, 1043u),
      NUM(seek_error_rate, 1044u), NUM(command_timeouts, 1045u), NUM(interface_errors, 1046u),
      NUM(crc_errors, 1047u), NUM(cache_hit_rate, 1048.0), NUM(write_amplification, 1049.0),
      NUM(queue_full_events, 1050u), NUM(daily_timeouts, 1051u), TEXT(current_power_state),
      NUM(pending_sector_count, 1052u), NUM(uncorrectable_sector_count, 1053u),
      NUM(temperature_warning_threshold, 1054), NUM(temperature_critical_threshold, 1055),
      NUM(power_consumption_watts, 1056.0), FLAG(supports_power_management),
      FLAG(supports_encryption), FLAG(encryption_enabled), FLAG(supports_secure_erase),
      NUM(wear_leveling_indicator, 1057.0), NUM(program_erase_cycles, 1058u),
      NUM(reserve_block_count, 1059u), NUM(controller_temperature_celsius, 1060.0),
      NUM(pcie_link_errors, 1061u), NUM(load_cycle_count, 1062u), NUM(g_sense_error_rate, 1063u),
      NUM(hardware_ecc_recovered, 1064u), TEXT(background_scan_status),
      NUM(background_scan_progress, 1065u), NUM(background_scan_errors, 1066u),
  };
}

std::vector<Filler<hardware::NetworkAdapterInfo>> AdapterFillers() {
  using Record = hardware::NetworkAdapterInfo;
  return {
      TEXT(adapter_name), TEXT(adapter_id), TEXT(ip_address), TEXT(manufacturer), TEXT(model),
      TEXT(connection_type), FLAG(is_wireless), NUM(download_mbps, 2001.0),
      NUM(upload_mbps, 2002.0), NUM(bytes_sent, 2004u), NUM(bytes_received, 2005u),
      NUM(packets_sent, 2006), NUM(packets_received, 2007), NUM(latency_ms, 2008.0),
      TEXT(latency_host), TEXT(mac_address), TEXT(subnet_mask), TEXT(default_gateway),
      TEXT(description), FLAG(is_connected), NUM(link_speed_mbps, 2009u), TEXT(duplex_mode),
      NUM(errors_sent, 2010u), NUM(errors_received, 2011u), FLAG(dhcp_enabled),
      TEXT(physical_medium), TEXT(connection_state), TEXT(driver_version), TEXT(driver_date),
      NUM(mtu_size, 2012u), NUM(packets_discarded_in, 2013u), NUM(packets_discarded_out, 2014u),
      NUM(multicast_packets_in, 2015u), NUM(multicast_packets_out, 2016u),
      NUM(broadcast_packets_in, 2017u), NUM(broadcast_packets_out, 2018u),
      NUM(network_utilization_percent, 2019.0),
  };
}

#undef NUM
#undef TEXT
#undef FLAG

TEST_F(PopulationTest, EveryStorageFieldIsWrittenFromItsOwnSource) {
  hardware::DiskInfo disk;
  const auto fillers = DiskFillers();
  // The macros cover only scalar fields, so the drive letter, lists and nested entries are set by
  // hand below.
  for (const auto& f : fillers) f.set(disk);
  disk.drive_letter = "Q:";
  disk.temperature_sensors = {41, 42, 43};
  disk.temperature_sensor_names = {"Composite", "Sensor 1"};
  hardware::SmartAttributeEntry attribute;
  attribute.id = 5;
  attribute.name = "Reallocated";
  attribute.value = 100;
  attribute.worst = 99;
  attribute.threshold = 10;
  attribute.raw = 1ull << 40;
  attribute.status = "OK";
  attribute.reserved = "note";
  disk.smart_attributes = {attribute};
  // One history entry: 3 hours ago, 44.5 °C, for 60 minutes.
  disk.temperature_history = {{3, 44.5, 60}};
  Fake().Update([&](auto& s) { s.disks = {disk}; });

  TelemetrySnapshot s;
  peer_->PopulateStorage(&s);
  ASSERT_EQ(s.storage_devices_size(), 1);
  const StorageTelemetry& out = s.storage_devices(0);
  // Ties the test to the message: a new message field changes 96 and calls for a matching filler.
  EXPECT_EQ(out.GetDescriptor()->field_count(), 96);
  // With every source field nonzero, any output field left at its default was not copied.
  EXPECT_EQ(UnwrittenFields(out), std::vector<std::string>{});
  for (const auto& f : fillers) EXPECT_EQ(FieldText(out, f.message_field), f.expected) << f.message_field;
  EXPECT_EQ(out.device_id(), "Q:");
  EXPECT_EQ(out.utilization_percent(), out.usage_percent());
  // Throughput is the sum of the read and write rates: 1006 + 1007 = 2013.
  EXPECT_EQ(out.io_throughput_mbps(), 1006.0 + 1007.0);
  // Sensor values and names are copied separately, so 3 values and 2 names keep their own lengths.
  EXPECT_EQ(out.temperature_sensors_size(), 3);
  EXPECT_EQ(out.temperature_sensor_names_size(), 2);
  const SmartAttribute& a = out.smart_attributes(0);
  EXPECT_EQ(UnwrittenFields(a), std::vector<std::string>{});
  EXPECT_EQ(a.id(), 5u);
  EXPECT_EQ(a.current_value(), 100u);
  EXPECT_EQ(a.worst_value(), 99u);
  EXPECT_EQ(a.raw_value(), 1ull << 40);
  // The attribute's description is taken from its reserved text.
  EXPECT_EQ(a.description(), "note");
  const TemperatureHistoryEntry& h = out.temperature_history(0);
  EXPECT_EQ(h.hours_ago(), 3u);
  EXPECT_EQ(h.temperature_celsius(), 44.5);
  EXPECT_EQ(h.minutes_at_temperature(), 60u);
  // The summary entries join the data sources, replacing older values.
  EXPECT_EQ(s.data_sources().at("storage_disk_count"), "1");
  s.mutable_data_sources()->insert({"storage_disk_count", "old"});
  peer_->PopulateStorage(&s);
  EXPECT_EQ(s.data_sources().at("storage_disk_count"), "1");

  // No disks: no devices and no summary entries.
  Fake().Update([](auto& sc) { sc.disks.clear(); });
  clock_.Advance(20s);
  TelemetrySnapshot empty;
  peer_->PopulateStorage(&empty);
  EXPECT_EQ(empty.storage_devices_size(), 0);
  // With an empty disk list the summary entries are not added either, so data_sources stays empty.
  EXPECT_TRUE(empty.data_sources().empty());
}

TEST_F(PopulationTest, EveryNetworkFieldIsWrittenAndUnnamedAdaptersAreSkipped) {
  hardware::NetworkAdapterInfo adapter;
  const auto fillers = AdapterFillers();
  for (const auto& f : fillers) f.set(adapter);
  adapter.dns_servers = {"192.0.2.53"};
  adapter.throughput_mbps = 1;  // not used: the snapshot adds the two rates
  hardware::NetworkAdapterInfo unnamed = adapter;
  unnamed.adapter_name.clear();
  // The unnamed adapter sits between two named copies, so skipping it must keep the order and
  // leave a count of 2.
  Fake().Update([&](auto& s) { s.adapters = {adapter, unnamed, adapter}; });

  TelemetrySnapshot s;
  peer_->PopulateNetwork(&s);
  ASSERT_EQ(s.network_adapters_size(), 2);
  const NetworkTelemetry& out = s.network_adapters(0);
  EXPECT_EQ(out.GetDescriptor()->field_count(), 39);
  EXPECT_EQ(UnwrittenFields(out), std::vector<std::string>{});
  for (const auto& f : fillers) EXPECT_EQ(FieldText(out, f.message_field), f.expected) << f.message_field;
  // 2001 + 2002 = 4003, regardless of the record's own throughput of 1.
  EXPECT_EQ(out.throughput_mbps(), 2001.0 + 2002.0);
  EXPECT_EQ(s.data_sources().at("Network"), "Windows Network APIs");
  // The found-count line counts adapters before unnamed ones are dropped: 3, not 2.
  EXPECT_TRUE(logs_.Contains("[PopulateNetworkTelemetry] Found 3 network adapters"));

  // Negative packet counts widen with their sign.
  adapter.packets_sent = -2;
  Fake().Update([&](auto& sc) { sc.adapters = {adapter}; });
  TelemetrySnapshot negative;
  peer_->PopulateNetwork(&negative);
  // -2 widened to uint64 is 2^64 - 2.
  EXPECT_EQ(negative.network_adapters(0).packets_sent(), static_cast<std::uint64_t>(-2));

  // Only unnamed adapters: nothing, no source entry, and the line says so.
  Fake().Update([&](auto& sc) { sc.adapters = {unnamed}; });
  TelemetrySnapshot none;
  peer_->PopulateNetwork(&none);
  EXPECT_EQ(none.network_adapters_size(), 0);
  EXPECT_EQ(none.data_sources().count("Network"), 0u);
  EXPECT_TRUE(logs_.Contains("[NETWORK] No network adapters found"));
}

TEST_F(PopulationTest, MotherboardRules) {
  Fake().Update([](auto& s) {
    auto& b = s.motherboard;
    b = {};
    // All three VRM sensors are copied, the invalid one included with is_valid false.
    b.vrm_sensors.resize(3);
    b.vrm_sensors[0].is_valid = true;
    b.vrm_sensors[1].is_valid = false;
    b.vrm_sensors[2].is_valid = true;
    // Only batteries marked present are copied, BAT0 and then BAT2; BAT1 is dropped, and the
    // copies report -1 minutes remaining.
    b.batteries.resize(3);
    b.batteries[0].name = "BAT0";
    b.batteries[0].is_present = true;
    b.batteries[1].name = "BAT1";
    b.batteries[2].name = "BAT2";
    b.batteries[2].is_present = true;
    // Empty mode and colour texts still produce an rgb status, marked unsupported, with both texts
    // "Unknown".
    b.rgb_mode = "";
    b.rgb_color = "";
    b.fans.resize(2);
    b.fans[0].curve_speed_points = {30, 60};  // speeds without temperatures: no curve
    // Temperature points give this fan a curve even though the two point lists differ in length (2
    // and 1).
    b.fans[1].curve_temperature_points = {40, 70};
    b.fans[1].curve_speed_points = {20};
    // -1 reaches the unsigned rpm field as its bit pattern.
    b.fans[1].rpm = -1;
    b.fan_capabilities.resize(1);
    // A capability with temperature points alone still counts as having a curve.
    b.fan_capabilities[0].curve_temperature_points = {50};
    b.voltage_sensors.resize(1);
    // The expectations map voltage source 1 to "LHM", while the clock sensor's unset source reads
    // "Unknown".
    b.voltage_sensors[0].data_source = 1;
    b.clock_sensors.resize(1);
    // value and reference_value become frequency_mhz and base_frequency_mhz, and reading_type
    // becomes clock_type.
    b.clock_sensors[0].value = 100;
    b.clock_sensors[0].reference_value = 99;
    b.clock_sensors[0].reading_type = "Bus";
    b.data_source = 2;
  });
  TelemetrySnapshot s;
  peer_->PopulateMotherboard(&s);
  const auto& b = s.motherboard();
  ASSERT_EQ(b.vrm_sensors_size(), 3);
  EXPECT_FALSE(b.vrm_sensors(1).is_valid());
  ASSERT_EQ(b.batteries_size(), 2);
  EXPECT_EQ(b.batteries(0).name(), "BAT0");
  EXPECT_EQ(b.batteries(1).name(), "BAT2");
  EXPECT_EQ(b.batteries(1).time_remaining_minutes(), -1);
  ASSERT_TRUE(b.has_rgb_status());
  EXPECT_FALSE(b.rgb_status().is_supported());
  EXPECT_EQ(b.rgb_status().mode(), "Unknown");
  EXPECT_EQ(b.rgb_status().color(), "Unknown");
  EXPECT_FALSE(b.enhanced_fans(0).has_current_curve());
  ASSERT_TRUE(b.enhanced_fans(1).has_current_curve());
  EXPECT_EQ(b.enhanced_fans(1).current_curve().temperature_points_size(), 2);
  EXPECT_EQ(b.enhanced_fans(1).current_curve().speed_points_size(), 1);
  EXPECT_EQ(b.enhanced_fans(1).rpm(), 0xFFFFFFFFu);  // the bit pattern of -1
  // An unset maximum reads 3000 in the message, and an unset fan type reads "Unknown".
  EXPECT_EQ(b.enhanced_fans(0).max_rpm(), 3000u);
  EXPECT_EQ(b.enhanced_fans(0).fan_type(), "Unknown");
  EXPECT_TRUE(b.fan_capabilities(0).has_fan_curve());
  EXPECT_EQ(b.voltage_sensors(0).data_source(), "LHM");
  EXPECT_EQ(b.clock_sensors(0).clock_type(), "Bus");
  EXPECT_EQ(b.clock_sensors(0).frequency_mhz(), 100);
  EXPECT_EQ(b.clock_sensors(0).base_frequency_mhz(), 99);
  EXPECT_EQ(b.clock_sensors(0).data_source(), "Unknown");
  EXPECT_EQ(b.manufacturer(), "");  // identity texts belong to the inventory
  EXPECT_EQ(s.data_sources().at("Motherboard"), "PDH");
}

TEST_F(PopulationTest, SlowMotherboardQueryIsReported) {
  const struct {
    std::chrono::milliseconds took;
    bool warned;
  } cases[] = {{500ms, false}, {501ms, true}};
  for (const auto& c : cases) {
    logs_.Clear();
    // The hook advances the fake clock inside the board query, so the timing line reports exactly
    // that duration; 501 ms adds one WARN line, while 500 ms does not.
    Fake().SetHook(Op::GetMotherboardInfo, [&] { clock_.Advance(c.took); });
    TelemetrySnapshot s;
    peer_->PopulateMotherboard(&s);
    const std::string ms = std::to_string(c.took.count());
    EXPECT_EQ(logs_.Count("[MOTHERBOARD] GetMotherboardInfo took " + ms + "ms"), 1);
    EXPECT_EQ(logs_.Texts(LogLevel::WARN).size(), c.warned ? 1u : 0u);
    EXPECT_EQ(logs_.Count("[WARNING] GetMotherboardInfo took " + ms + "ms"), c.warned ? 1 : 0);
  }
}

TEST_F(PopulationTest, ProcessListsCpuFirstAndMerged) {
  Fake().Update([](auto& s) {
    // The CPU list holds pids 1..20 and the memory list 11..30.
    for (std::uint32_t pid = 1; pid <= 20; ++pid) {
      hardware::ProcessInfo row;
      row.pid = pid;
      s.cpu_view.push_back(row);
      row.pid = pid + 10;  // 11..30: 11..15 are also among the 15 busiest by CPU
      s.memory_view.push_back(row);
    }
  });
  TelemetrySnapshot multi;
  peer_->PopulateMultiViewProcesses(&multi);
  // The deprecated multi-view fallback takes only the first 15 of the CPU list.
  ASSERT_EQ(multi.top_processes_size(), 15);
  EXPECT_EQ(multi.top_processes(0).pid(), 1u);
  EXPECT_TRUE(logs_.Contains("    [MULTI-VIEW] DEPRECATED: Using CPU-prioritized fallback - "));

  TelemetrySnapshot merged;
  peer_->PopulateProcesses(&merged);
  std::vector<std::uint32_t> pids;
  for (const auto& p : merged.top_processes()) pids.push_back(p.pid());
  std::vector<std::uint32_t> expected;
  for (std::uint32_t pid = 1; pid <= 15; ++pid) expected.push_back(pid);
  for (std::uint32_t pid = 16; pid <= 25; ++pid) expected.push_back(pid);
  // Merged: the first 15 by CPU (1..15), then, from the first 15 by memory (11..25), those not yet
  // listed, 16..25, giving 25 entries.
  EXPECT_EQ(pids, expected);

  // Disjoint lists give the maximum of 30.
  Fake().Update([](auto& s) {
    // Memory pids 111..130 overlap nothing, so 15 + 15 are kept.
    for (auto& row : s.memory_view) row.pid += 100;
  });
  TelemetrySnapshot full;
  peer_->PopulateProcesses(&full);
  EXPECT_EQ(full.top_processes_size(), 30);
}

TEST_F(PopulationTest, NetworkJsonIsCompact) {
  hardware::NetworkAdapterInfo a;
  a.adapter_name = "eth0";
  a.adapter_id = "2";
  a.download_mbps = 1.5;
  hardware::NetworkAdapterInfo b;
  b.adapter_name = "wlan0";
  b.adapter_id = "3";
  b.is_wireless = true;
  Fake().Update([&](auto& s) { s.adapters = {a, b}; });

  const auto adapter_json = [](const char* name, const char* id, const char* down, const char* through,
                               bool wireless) {
    // Each adapter object lists every field, defaults included; 64-bit counters appear as quoted
    // strings, while 32-bit and double fields are bare numbers. throughputMbps is download plus
    // upload: 1.5 + 0 = 1.5.
    return std::string("{\"adapterId\":\"") + id + "\",\"throughputMbps\":" + through +
           ",\"uploadMbps\":0,\"downloadMbps\":" + down + ",\"latencyMs\":0,\"adapterName\":\"" + name +
           "\",\"ipAddress\":\"\",\"manufacturer\":\"\",\"model\":\"\",\"connectionType\":\"\","
           "\"isWireless\":" + (wireless ? "true" : "false") +
           ",\"latencyHost\":\"\",\"macAddress\":\"\",\"subnetMask\":\"\",\"defaultGateway\":\"\","
           "\"dnsServers\":[],\"isConnected\":false,\"linkSpeedMbps\":\"0\",\"duplexMode\":\"\","
           "\"description\":\"\",\"bytesSent\":\"0\",\"bytesReceived\":\"0\",\"packetsSent\":\"0\","
           "\"packetsReceived\":\"0\",\"errorsSent\":\"0\",\"errorsReceived\":\"0\","
           "\"physicalMedium\":\"\",\"connectionState\":\"\",\"driverVersion\":\"\","
           "\"driverDate\":\"\",\"mtuSize\":0,\"packetsDiscardedIn\":\"0\","
           "\"packetsDiscardedOut\":\"0\",\"multicastPacketsIn\":\"0\","
           "\"multicastPacketsOut\":\"0\",\"broadcastPacketsIn\":\"0\","
           "\"broadcastPacketsOut\":\"0\",\"networkUtilizationPercent\":0,\"dhcpEnabled\":false}";
  };
  // The whole snapshot is one line without spaces: empty lists appear as [] and only the network
  // source sits in dataSources.
  const std::string expected = "{\"gpus\":[],\"storageDevices\":[],\"networkAdapters\":[" +
                               adapter_json("eth0", "2", "1.5", "1.5", false) + "," +
                               adapter_json("wlan0", "3", "0", "0", true) +
                               "],\"topProcesses\":[],\"dataSources\":{\"Network\":\"Windows Network APIs\"}}";
  EXPECT_EQ(service_->SnapshotToJson(), expected);

  // A failing adapter query becomes an error object, whatever its reason
  // holds.
  for (const std::string reason :
       {"no adapters", "say \"no\"", "C:\\net\\eth0\\", "line\nbreak\x01\x1f"}) {
    SCOPED_TRACE(reason);
    clock_.Advance(1s);
    // Each reason is thrown from the adapter read; its quotes, backslashes, newline and control
    // bytes must be escaped so the text parses back unchanged, in an object with no member but
    // error.
    Fake().SetHook(Op::GetNetworkAdapters, [reason] { throw std::runtime_error(reason); });
    const std::string json = service_->SnapshotToJson();
    const Json::Value error = kestrune::testing::ParseJson(json);
    EXPECT_EQ(error.getMemberNames(), std::vector<std::string>{"error"}) << json;
    EXPECT_EQ(error["error"].asString(), reason);
  }
}

}  // namespace
}  // namespace kestrune::service
