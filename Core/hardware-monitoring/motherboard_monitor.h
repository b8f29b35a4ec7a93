#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/platform/firmware/bios_values.h"
#include "Core/platform/firmware/management_data.h"
#include "LHMService/integration/lhm_sensor_data.h"

namespace kestrune::hardware {

// --- Classification of board readings -------------------------------------

// The design voltage of a voltage reading: the first rail of a fixed table
// whose name occurs in the upper-cased reading name (or the other way
// round), else a guess from the value; the value itself when nothing fits.
double NormalizeVoltageRail(const std::string& name, double value);

// The role of a fan from its name: "CPU", "Case", "Radiator" or "Chipset".
std::string ClassifyFanName(const FanSensorInfo& fan);

// --- Firmware values -------------------------------------------------------

// One firmware value as text, or "Unknown" when it is missing, empty or of
// a kind that has no text. Never logs.
std::string ReadBiosFromRegistry(platform::BiosValueSource& source, std::string_view name);

// A month-first "MM/DD/YYYY" date made day first; texts without three
// '/'-separated pieces come back unchanged, as do dates already day first.
// Throws std::invalid_argument ("invalid stoi argument") when the first or
// second piece does not start with a number, and std::out_of_range
// ("stoi argument out of range") when it is outside the int32 range.
std::string NormalizeBiosDate(const std::string& date);

// One property of the first row of a management class, as text: the
// property's string, else "Unknown" with a warning saying why.
std::string QueryWMIProperty(platform::ManagementDataSource& source, const std::string& class_name,
                             const std::string& property);

// --- Management-data sensor sources ---------------------------------------

// A property of one management row read as text (empty unless a string),
// as a 64-bit integer (absent unless an integer or a decimal text), or as a
// double (NaN unless a number or a numeric text).
std::string GetWmiStringProperty(const platform::ManagementRow& row, std::string_view property);
std::optional<std::int64_t> GetWmiIntegerProperty(const platform::ManagementRow& row,
                                                  std::string_view property);
double GetWmiDoubleProperty(const platform::ManagementRow& row, std::string_view property);

// Reads the fans, temperature probes and numeric sensors of one vendor
// query ("SELECT * FROM <class>") into the three lists.
void QueryDcimSensors(platform::ManagementDataSource& services, std::vector<FanSensorInfo>& fans,
                      std::vector<TemperatureSensorInfo>& temperatures,
                      std::vector<VoltageSensorInfo>& voltages, std::string_view query);

// The vendor sensor step: asks the vendor source for what the lists lack.
// True when it added fans or temperatures (voltage rails do not count).
bool RunDcimStep(platform::ManagementDataSource& dcim, std::vector<FanSensorInfo>& fans,
                 std::vector<TemperatureSensorInfo>& temperatures,
                 std::vector<VoltageSensorInfo>& voltages);

// The fall-back for a board without readings: the ACPI thermal zones, the
// temperature probes and the fans of the management source, then a hint
// for Dell machines when the record is still empty.
void RunManagementFallbackStep(platform::ManagementDataSource& thermal, MotherboardInfo& info,
                               const std::string& manufacturer);

// --- The collector ---------------------------------------------------------

// What the collector keeps between builds, for the life of the process: the
// board names already logged, the board read from the companion's names,
// the eleven management-data identity answers and whether a bad BIOS date
// was reported.
//
// Threading: `mutex` is held by a build from start to end; nothing else
// touches the fields.
struct MotherboardBuildState {
  std::mutex mutex;
  std::set<std::string> logged_hardware;
  // The board as the companion names it.
  bool lhm_complete = false;
  bool lhm_chip_recognised = false;
  std::string lhm_chip;
  std::string lhm_vendor;
  std::string lhm_board_name;
  // The identity answers, queried once.
  bool wmi_filled = false;
  std::array<std::string, 11> wmi_answers;
  bool bios_date_warned = false;
};

// Whether the board maker (the first identity answer, queried when not yet
// cached) contains "dell" in any case. The caller holds state.mutex.
bool IsDellSystem(platform::ManagementDataSource& management, MotherboardBuildState& state);

// What the collector reads of the hardware monitor.
struct MotherboardInputs {
  bool lhm_client_present = false;
  // A copy of the last sensor cycle's readings; called at most once.
  std::function<AllSensorData()> snapshot;
  // Set false at the start of a build and to whether the vendor step
  // contributed at its end. May be null.
  std::atomic<bool>* dcm_available = nullptr;
};

// Where the collector reads the board identity and its fall-back sensors.
struct MotherboardSources {
  platform::ManagementDataSource& management;  // the identity classes
  platform::BiosValueSource& bios_values;      // the firmware values
  platform::ManagementDataSource& dcim;        // the vendor sensors
  platform::ManagementDataSource& thermal;     // the fall-back sensors
};

// Builds a fresh board record from the companion's readings, the vendor
// sensors, the identity answers and the firmware values. Holds state.mutex
// for the whole build.
MotherboardInfo BuildMotherboardInfo(const MotherboardInputs& inputs,
                                     const MotherboardSources& sources,
                                     MotherboardBuildState& state);

// The collector on a monitor's Impl, its sources (the Impl's options, else
// the Linux ones on its host root) and the process-wide state. The default
// record for a null Impl.
MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace kestrune::hardware
