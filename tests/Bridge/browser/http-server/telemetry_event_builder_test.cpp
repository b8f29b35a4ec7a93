/*
 * Checks BuildTelemetrySseJson, which turns a telemetry snapshot into the JSON of one event for a
 * given view number. FullSnapshot sets every field the event reads. Each view's output is compared
 * byte for byte with a golden file and is also parsed strictly. Small cases pin empty snapshots,
 * non-finite numbers, module capacities, the storage summary read from data-source strings, and
 * string escaping. A disabled test rewrites the golden files from the current builder.
 */
#include "Bridge/browser/http-server/telemetry_event_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "tests/Bridge/browser/http-server/parse_json.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

using kestrune::TelemetrySnapshot;

// JSON cannot carry these values; the cases expect them written as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One snapshot with every field the event reads set to a value of its own.
TelemetrySnapshot FullSnapshot() {
  // Values are set apart, such as the two GPUs differing by 1 in load and temperature and the
  // adapters differing by id, MAC and IP. A field taken from the wrong item therefore changes the
  // golden output.
  TelemetrySnapshot s;
  s.mutable_timestamp()->set_seconds(1735689600);
  auto* cpu = s.mutable_cpu();
  cpu->set_utilization_percent(37.5);
  cpu->set_temperature_celsius(61.25);
  cpu->set_frequency_ghz(4.2);
  cpu->set_voltage_volts(1.284);
  cpu->set_power_watts(65.123456);
  cpu->set_fan_rpm(1450);
  for (double v : {10.0, 20.5, 99.99}) cpu->add_core_usages(v);
  for (double v : {55.0, 58.5}) cpu->add_core_temperatures(v);
  cpu->add_core_frequencies(4200);

  auto* ram = s.mutable_ram();
  ram->set_utilization_percent(48.2);
  ram->set_available_mb(16384);
  ram->set_total_mb(32768);
  ram->set_used_mb(16384);
  ram->set_page_file_usage_mb(1024);
  ram->set_page_file_total_mb(4096);
  ram->set_memory_type("DDR5");
  ram->set_memory_speed("6000 MT/s");
  // Holds quotes, so the golden output shows how they are escaped.
  ram->set_memory_manufacturer("Acme \"Memory\"");
  ram->set_memory_form_factor("DIMM");
  ram->set_module_count(2);
  ram->set_bank_count(4);
  auto* m1 = ram->add_modules();
  m1->set_manufacturer("Acme");
  m1->set_part_number("AC-16G");
  m1->set_memory_type("DDR5");
  m1->set_serial_number("S1");
  m1->set_bank_label("BANK 0");
  m1->set_form_factor("DIMM");
  m1->set_speed_mhz(6000);
  m1->set_configured_speed_mhz(5600);
  m1->set_voltage_volts(1.35);
  m1->set_capacity("16 GB");
  auto* m2 = ram->add_modules();
  // The second module has only a byte count and the third has nothing set. The golden files pin
  // how capacity is derived and how an empty module is written.
  m2->set_capacity_bytes(17179869184);
  ram->add_modules();  // nothing known: {}

  for (int i = 0; i < 2; ++i) {
    auto* gpu = s.add_gpus();
    gpu->set_device_id("GPU" + std::to_string(i));
    gpu->set_utilization_percent(12.5 + i);
    gpu->set_temperature_celsius(50 + i);
    gpu->set_vram_usage_mb(2048);
    gpu->set_core_clock_mhz(1800);
    gpu->set_memory_clock_mhz(9501);
    gpu->set_shader_clock_mhz(2000);
    gpu->set_memory_controller_load_percent(14);
    gpu->set_bus_interface_load_percent(3);
    gpu->set_bus_interface_load_max_percent(9);
    gpu->set_video_engine_load_percent(1);
    gpu->set_video_engine_load_max_percent(5);
    gpu->set_hot_spot_temperature_celsius(70.5);
    gpu->set_power_watts(120);
    gpu->set_voltage_volts(0.95);
    auto* fan = gpu->add_fan_speeds();
    fan->set_fan_id("Fan 1");
    fan->set_rpm(1500000);
  }

  auto* board = s.mutable_motherboard();
  board->set_chipset_temperature_celsius(45);
  board->set_pch_temperature_celsius(47.5);
  board->set_system_temperature_celsius(33);
  board->add_enhanced_fans()->set_rpm(900);
  board->add_system_fans()->set_rpm(1200);
  auto* volt = board->add_voltage_sensors();
  volt->set_name("Vcore");
  volt->set_voltage_volts(1.2);
  volt->set_min_voltage(1.1);
  volt->set_max_voltage(1.3);
  volt->set_nominal_voltage(1.25);
  volt->set_is_valid(true);
  volt->set_data_source("LHM");
  auto* vrm = board->add_vrm_sensors();
  vrm->set_name("VRM");
  vrm->set_temperature_celsius(60);
  vrm->set_voltage_volts(1.2);
  vrm->set_current_amperes(40);
  vrm->set_power_watts(48);
  vrm->set_is_valid(true);
  auto* control = board->add_control_sensors();
  control->set_name("CPU Fan");
  control->set_control_type("PWM");
  control->set_percentage(45);
  control->set_target_value(50);
  control->set_is_controllable(true);
  control->set_is_valid(true);
  control->set_data_source("LHM");
  auto* clock = board->add_clock_sensors();
  clock->set_name("Bus");
  clock->set_clock_type("BCLK");
  clock->set_frequency_mhz(100.01);
  clock->set_base_frequency_mhz(100);
  clock->set_is_valid(true);
  clock->set_data_source("LHM");
  auto* data = board->add_data_sensors();
  data->set_name("Link");
  data->set_data_type("Rate");
  data->set_rate_mbps(12.5);
  data->set_max_rate_mbps(1000);
  data->set_is_valid(true);
  data->set_data_source("LHM");
  auto* load = board->add_load_sensors();
  load->set_name("unused name");
  load->set_load_type("Chipset");
  load->set_load_percent(5);
  load->set_max_load_percent(80);
  load->set_is_valid(true);
  load->set_data_source("LHM");
  auto* msi = board->mutable_msi_features();
  msi->set_gaming_mode_enabled(true);
  msi->set_silent_mode_enabled(false);
  msi->set_active_profile("Balanced");
  msi->set_data_source("ignored");
  auto* rgb = board->mutable_rgb_status();
  rgb->set_is_supported(true);
  rgb->set_is_enabled(true);
  rgb->set_mode("Rainbow");
  rgb->set_brightness_percent(80);
  board->add_batteries()->set_name("BAT0");

  for (int i = 0; i < 2; ++i) {
    auto* a = s.add_network_adapters();
    a->set_adapter_id("eth" + std::to_string(i));
    a->set_throughput_mbps(12.25);
    a->set_upload_mbps(2.25);
    a->set_download_mbps(10);
    a->set_latency_ms(3.5);
    a->set_latency_host("127.0.0.1");
    a->set_connection_type("Ethernet");
    a->set_adapter_name("Wired " + std::to_string(i));
    a->set_model("NIC-9000");
    // A tab, which must appear escaped in the output.
    a->set_description("Fast\tNIC");
    a->set_manufacturer("Acme");
    a->set_physical_medium("802.3");
    a->set_connection_state("Up");
    a->set_mac_address("00:11:22:33:44:5" + std::to_string(i));
    a->set_ip_address("10.0.0." + std::to_string(i + 2));
    a->set_subnet_mask("255.255.255.0");
    a->set_default_gateway("10.0.0.1");
    a->add_dns_servers("10.0.0.1");
    a->add_dns_servers("9.9.9.9");
    a->set_is_connected(true);
    // Only the second adapter is wireless, so the two adapters' outputs differ in that member too.
    a->set_is_wireless(i == 1);
    a->set_link_speed_mbps(1000);
    a->set_duplex_mode("Full");
    a->set_driver_version("1.2.3");
    a->set_driver_date("2024-05-01");
    a->set_mtu_size(1500);
    a->set_bytes_sent(123456789012);
    a->set_bytes_received(987654321098);
    a->set_packets_sent(1000);
    a->set_packets_received(2000);
    a->set_errors_sent(1);
    a->set_errors_received(2);
    a->set_packets_discarded_in(3);
    a->set_packets_discarded_out(4);
    a->set_multicast_packets_in(5);
    a->set_multicast_packets_out(6);
    a->set_broadcast_packets_in(7);
    a->set_broadcast_packets_out(8);
    a->set_network_utilization_percent(1.5);
    a->set_dhcp_enabled(true);
  }

  for (const char* id : {"C:", "nvme1"}) {
    auto* d = s.add_storage_devices();
    d->set_device_id(id);
    d->set_device_type("SSD");
    d->set_model("Fast SSD");
    d->set_model_family("Fast");
    d->set_serial_number("SN1");
    d->set_firmware_version("1.0");
    d->set_interface_type("NVMe");
    d->set_interface_speed("PCIe 4.0 x4");
    d->set_form_factor("M.2");
    d->set_total_gb(953);
    d->set_used_gb(400);
    d->set_free_gb(553);
    d->set_usage_percent(41.97);
    d->set_utilization_percent(3.5);
    d->set_temperature_celsius(41);
    d->set_min_temperature(30);
    d->set_max_temperature(70);
    d->set_thermal_state("Normal");
    d->set_thermal_throttling_active(true);
    d->set_io_throughput_mbps(120.5);
    d->set_read_speed_mbps(100.25);
    d->set_write_speed_mbps(20.25);
    d->set_read_iops(1500);
    d->set_write_iops(300);
    d->set_read_latency_ms(0.12);
    d->set_write_latency_ms(0.34);
    d->set_average_response_time_ms(0.2);
    d->set_queue_length(2);
    d->set_active_time_percent(7.5);
    d->set_rotation_rate_rpm(7200);
    d->set_power_cycles(321);
    d->set_power_on_hours(8760);
    d->set_unsafe_shutdowns(12);
    d->set_media_errors(1);
    d->set_reallocated_sectors(2);
    d->set_pending_sectors(3);
    d->set_smart_status("OK");
    d->set_available_spare_percent(100);
    d->set_available_spare_threshold(5);
    d->set_percentage_used(4);
    d->set_data_units_read(111111);
    d->set_data_units_written(222222);
    d->set_total_bytes_read(33333333333);
    d->set_total_bytes_written(44444444444);
    d->set_bytes_per_sector(512);
    d->set_physical_bytes_per_sector(4096);
    d->set_is_removable(true);
    d->set_supports_trim(true);
    d->set_write_cache_enabled(true);
    d->set_command_queuing_enabled(true);
    d->set_max_queue_depth(32);
    d->set_predictive_failure(true);
    d->set_temperature_warning_threshold(70);
    d->set_temperature_critical_threshold(-5);
    d->set_power_consumption_watts(5.5);
    d->set_supports_power_management(true);
    d->set_current_power_state("D0");
    d->set_supports_encryption(true);
    d->set_encryption_enabled(true);
    d->set_supports_secure_erase(true);
    d->set_wear_leveling_indicator(98.5);
    d->set_program_erase_cycles(100);
    d->set_reserve_block_count(50);
    d->set_controller_temperature_celsius(55);
    d->set_pcie_link_errors(1);
  }

  // The dashboard's storage summary is parsed from these strings, not from the device list; the
  // drive-letter case shows devices alone leave it at zeros.
  auto& sources = *s.mutable_data_sources();
  sources["cpu"] = "LHM";
  sources["storage_total_gb"] = "1906";
  sources["storage_used_gb"] = "800";
  sources["storage_free_gb"] = "1106";
  sources["storage_avg_temp"] = "41";
  sources["storage_disk_count"] = "2";
  sources["storage_usage_percent"] = "41.97";
  sources["storage_source"] = "Smartctl";
  return s;
}

// True only for a JSON object. ParseJson also records a test failure when the text is not valid
// JSON at all.
bool ParsesAsJson(const std::string& text) {
  return kestrune::testing::ParseJson(text).isObject();
}

// View 9 stands for a number the builder does not know. Any change to the output breaks a golden
// file, which must then be rewritten with the disabled test below.
TEST(TelemetryEventBuilderTest, EachViewMatchesItsGoldenFile) {
  const TelemetrySnapshot snapshot = FullSnapshot();
  for (const int view : {0, 1, 2, 3, 4, 5, 6, 9}) {
    SCOPED_TRACE(view);
    const std::string json = BuildTelemetrySseJson(view, snapshot);
    const std::string golden = kestrune::testing::ReadFile(kestrune::testing::FixturePath(
        "http/telemetry_event_view_" + std::to_string(view) + ".json"));
    EXPECT_EQ(json, golden);
    EXPECT_TRUE(ParsesAsJson(json));
  }
}

// Each case names the edge it pins. The dashboard (0) always writes cpu and ram utilization and a
// storage summary. The disk (5) and network (4) views of an empty snapshot are just {}.
TEST(TelemetryEventBuilderTest, SmallCases) {
  TelemetrySnapshot empty;
  TelemetrySnapshot non_finite;
  non_finite.mutable_cpu()->set_temperature_celsius(kNaN);
  non_finite.mutable_cpu()->set_utilization_percent(kInfinity);
  non_finite.add_gpus()->set_utilization_percent(kInfinity);
  non_finite.mutable_motherboard()->add_voltage_sensors()->set_min_voltage(kNaN);
  // 1610612736 bytes is 1.5 GiB and is written as "2 GB", so the value goes to the nearer whole GB
  // rather than being cut; 17179869184 gives "16 GB".
  TelemetrySnapshot modules;
  modules.mutable_ram()->add_modules()->set_capacity_bytes(1610612736);  // 1.5 GiB
  modules.mutable_ram()->add_modules()->set_capacity_bytes(17179869184);
  // Each string tests one parse. "512" gives 512 and "abc" gives 0. " 45.7" gives 45, with the
  // leading space skipped and the fraction dropped. The overlong number gives 0, "-2" stays -2,
  // and "73.5%" gives 73.5. The strings are also echoed under dataSources in key order.
  TelemetrySnapshot summary;
  (*summary.mutable_data_sources())["storage_total_gb"] = "512";
  (*summary.mutable_data_sources())["storage_used_gb"] = "abc";
  (*summary.mutable_data_sources())["storage_free_gb"] = " 45.7";
  (*summary.mutable_data_sources())["storage_avg_temp"] = "99999999999999999999";
  (*summary.mutable_data_sources())["storage_disk_count"] = "-2";
  (*summary.mutable_data_sources())["storage_usage_percent"] = "73.5%";
  // Only the drive-letter id D: reaches storageDriveLetters; nvme0 does not.
  TelemetrySnapshot drives;
  drives.add_storage_devices()->set_device_id("D:");
  drives.add_storage_devices()->set_device_id("nvme0");
  // A motherboard that is present but empty still yields its fan lists, counts and sensorsTotal.
  // When it is absent, as in the empty dashboard, the member is left out.
  TelemetrySnapshot board;
  board.mutable_motherboard();
  // For an unknown view the output holds only the adapters, each with four throughput members, and
  // {} when there are none.
  TelemetrySnapshot one_adapter;
  one_adapter.add_network_adapters()->set_adapter_id("lo");

  // The storage summary the dashboard writes when no data-source string supplies a value.
  const std::string zeros =
      "\"storageSummary\":{\"totalCapacityGB\":0,\"totalUsedGB\":0,\"totalFreeGB\":0,"
      "\"avgTemp\":0,\"diskCount\":0,\"usagePercent\":0}";
  const struct {
    std::string name;
    int view;
    const TelemetrySnapshot* snapshot;
    std::string expected;
  } cases[] = {
      {"empty dashboard", 0, &empty,
       "{\"cpu\":{\"utilizationPercent\":0},\"ram\":{\"utilizationPercent\":0}," + zeros + "}"},
      {"empty disk view", 5, &empty, "{}"},
      {"empty network view", 4, &empty, "{}"},
      {"unknown view without adapters", 9, &empty, "{}"},
      {"unknown view", 9, &one_adapter,
       "{\"networkAdapters\":[{\"adapterId\":\"lo\",\"throughputMbps\":0,\"uploadMbps\":0,"
       "\"downloadMbps\":0}]}"},
      {"non-finite numbers", 2, &non_finite,
       "{\"gpus\":[{\"deviceId\":\"\",\"utilizationPercent\":0}]}"},
      {"non-finite cpu", 1, &non_finite, "{\"cpu\":{\"utilizationPercent\":0}}"},
      {"NaN passes a non-zero rule as 0", 6, &non_finite,
       "{\"cpu\":{\"utilizationPercent\":0},\"motherboard\":{\"enhancedFans\":[],\"systemFans\":[],"
       "\"voltageSensors\":[{\"voltageVolts\":0,\"minVoltage\":0}],\"voltageSensorsCount\":1,"
       "\"batteriesCount\":0,\"sensorsTotal\":1}}"},
      {"capacity from bytes", 3, &modules,
       "{\"ram\":{\"utilizationPercent\":0,\"modules\":[{\"capacity\":\"2 GB\"},"
       "{\"capacity\":\"16 GB\"}]}}"},
      {"storage summary parsing", 0, &summary,
       "{\"cpu\":{\"utilizationPercent\":0},\"ram\":{\"utilizationPercent\":0},"
       "\"dataSources\":{\"storage_avg_temp\":\"99999999999999999999\",\"storage_disk_count\":"
       "\"-2\",\"storage_free_gb\":\" "
       "45.7\",\"storage_total_gb\":\"512\",\"storage_usage_percent\":"
       "\"73.5%\",\"storage_used_gb\":\"abc\"},\"storageSummary\":{\"totalCapacityGB\":512,"
       "\"totalUsedGB\":0,\"totalFreeGB\":45,\"avgTemp\":0,\"diskCount\":-2,\"usagePercent\":73.5}"
       "}"},
      {"drive letters", 0, &drives,
       "{\"cpu\":{\"utilizationPercent\":0},\"ram\":{\"utilizationPercent\":0},"
       "\"storageDriveLetters\":[\"D:\"]," +
           zeros + "}"},
      {"empty motherboard on the dashboard", 0, &board,
       "{\"cpu\":{\"utilizationPercent\":0},\"ram\":{\"utilizationPercent\":0},\"motherboard\":{"
       "\"enhancedFans\":[],\"systemFans\":[],\"voltageSensorsCount\":0,\"batteriesCount\":0,"
       "\"sensorsTotal\":0}," +
           zeros + "}"},
      {"empty motherboard in its view", 6, &board,
       "{\"cpu\":{\"utilizationPercent\":0},\"motherboard\":{\"enhancedFans\":[],\"systemFans\":[],"
       "\"voltageSensors\":[],\"voltageSensorsCount\":0,\"batteriesCount\":0,\"sensorsTotal\":0}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = BuildTelemetrySseJson(c.view, *c.snapshot);
    EXPECT_EQ(json, c.expected);
    EXPECT_TRUE(ParsesAsJson(json));
  }
}

TEST(TelemetryEventBuilderTest, TextsAreEscapedAsJsonStrings) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\tb", "a\\tb"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"a\fb", "a\\u000Cb"},
      {"a\x01"
       "b",
       "a\\u0001b"},
      {"Σκληρός δίσκος", "Σκληρός δίσκος"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    TelemetrySnapshot snapshot;
    snapshot.add_storage_devices()->set_device_id(c.text);
    (*snapshot.mutable_data_sources())["storage_" + c.text] = c.text;
    const std::string disk = BuildTelemetrySseJson(5, snapshot);
    // A substring search, since the rest of each event does not matter here.
    EXPECT_NE(disk.find("\"deviceId\":\"" + c.escaped + "\""), std::string::npos) << disk;
    const std::string dashboard = BuildTelemetrySseJson(0, snapshot);
    EXPECT_NE(dashboard.find("\"storage_" + c.escaped + "\":\"" + c.escaped + "\""),
              std::string::npos)
        << dashboard;
    EXPECT_TRUE(ParsesAsJson(disk));
    EXPECT_TRUE(ParsesAsJson(dashboard));
  }
}

// Writes the golden files from the current builder; run by hand after a
// reviewed change of the event format:
//   kestrune_http_server_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*DISABLED_WriteGoldenFiles'
TEST(TelemetryEventBuilderTest, DISABLED_WriteGoldenFiles) {
  // Uses the same snapshot and view list as the golden test, so every file that test reads is
  // rewritten.
  const TelemetrySnapshot snapshot = FullSnapshot();
  for (const int view : {0, 1, 2, 3, 4, 5, 6, 9}) {
    kestrune::testing::WriteFile(kestrune::testing::FixturePath("http/telemetry_event_view_" +
                                                                std::to_string(view) + ".json"),
                                 BuildTelemetrySseJson(view, snapshot));
  }
}

}  // namespace
}  // namespace kestrune::service
