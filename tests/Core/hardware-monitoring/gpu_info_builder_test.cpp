/*
 * Checks the GPU record built from companion readings and the driver text read from a DRM sysfs
 * tree. Each GpuInfoBuilderTest case starts a full HardwareMonitor over a copied "intel-smt" host
 * tree, with a fake companion state whose reply holds the case's GPU readings, and inspects what
 * GetGpuInfo returns. The maxima test keeps one monitor across two sensor cycles and swaps the
 * reply between them. DrmTree builds PCI functions, card links and driver and module links in a
 * fresh host tree, so that ReadGpuDriverInfo can be checked for card order, vendor matching and
 * its fallback texts.
 */
#include "Core/hardware-monitoring/gpu_info_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "tests/Core/hardware-monitoring/companion_monitor.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware::testing {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FixturePath;
using kestrune::testing::HostTreeCopy;

// Builds one reading at sensor path "/gpu/0". The hardware name defaults to the RTX 4070 Ti, so
// cases that omit it get that card's table values, which the "from the tables" case pins as
// GDDR6X, 256-bit and PCIe 4 x16.
LHMSensorData Gpu(const char* name, const char* type, double value, const char* hardware = "NVIDIA GeForce RTX 4070 Ti") {
  return LHMSensorData{name, "/gpu/0", hardware, type, value, 0, 0};
}

class GpuInfoBuilderTest : public ::testing::Test {
 protected:
  // The fixture clock is set to move on by itself during start and cycles; MaximaOnlyRise still
  // advances it explicitly before its second cycle.
  void SetUp() override { clock_.SetAutoAdvance(true); }

  // The monitor gets no samplers and runs on the fixture's clock over the given tree.
  // StartMonitorWithCompanion ties it to `state`, whose reply a test may change before later
  // cycles.
  std::unique_ptr<HardwareMonitor> Start(const HostTreeCopy& tree, FakeLHMState& state) {
    HardwareMonitorOptions options;
    options.host_root = tree.Root();
    options.clock = &clock_;
    options.create_samplers = false;
    return StartMonitorWithCompanion(std::move(options), state);
  }

  kestrune::testing::FakeClock clock_;
};

TEST_F(GpuInfoBuilderTest, RecordsFromReadings) {
  struct Case {
    const char* name;
    std::vector<LHMSensorData> gpu;
    std::function<void(const GpuInfo&)> check;
  };
  // Integrated-GPU hardware name used to reach the integrated path, where unknown figures read -1
  // and the fan list stays empty.
  const char* kUhd = "Intel(R) UHD Graphics 770";
  const Case cases[] = {
      {"no GPU readings", {}, [](const GpuInfo& g) {
         // With no GPU readings at all, the record carries the not-detected name and texts and
         // data_source 0.
         EXPECT_EQ(g.name, "GPU Not Detected");
         EXPECT_FALSE(g.driver_installed);
         EXPECT_EQ(g.driver_status_message, "No GPU detected by LibreHardwareMonitor");
         EXPECT_EQ(g.data_source, 0);
         EXPECT_EQ(g.temperature_celsius, 0.0);
         EXPECT_TRUE(g.fans.empty());
       }},
      {"the last load row wins", {Gpu("GPU Core", "Load", 35), Gpu("D3D 3D", "Load", 12)},
       [](const GpuInfo& g) { EXPECT_EQ(g.utilization_percent, 12.0); }},
      {"memory load from VRAM figures",
       {Gpu("GPU Memory Controller", "Load", 20), Gpu("GPU Memory Used", "SmallData", 2048),
        Gpu("GPU Memory Total", "SmallData", 8192), Gpu("GPU Memory Free", "SmallData", 6144)},
       [](const GpuInfo& g) {
         // 2048 used of 8192 total gives 25 %, which takes the place of the controller load of 20
         // given in the same reply; free comes straight from its own row.
         EXPECT_EQ(g.memory_load_percent, 25.0);
         EXPECT_EQ(g.vram_free_mb, 6144);
       }},
      {"memory load sensor alone", {Gpu("GPU Memory Controller", "Load", 20)},
       [](const GpuInfo& g) { EXPECT_EQ(g.memory_load_percent, 20.0); }},
      {"junction temperature", {Gpu("GPU Memory Junction", "Temperature", 88), Gpu("GPU Core", "Temperature", 60)},
       [](const GpuInfo& g) {
         // The "Memory Junction" reading lands in the hot-spot field, while "GPU Core" fills the
         // main temperature.
         EXPECT_EQ(g.hot_spot_temperature_celsius, 88.0);
         EXPECT_EQ(g.temperature_celsius, 60.0);
       }},
      {"fans in name order", {Gpu("GPU Fan 2", "Fan", 1500), Gpu("GPU Fan 1", "Fan", 1200), Gpu("GPU Fan 1", "Control", 40),
                              Gpu("Pump Fan", "Fan", 900)},
       [](const GpuInfo& g) {
         // Only the two "GPU Fan N" names become fans, so "Pump Fan" is left out. "GPU Fan 1"
         // sorts first although it is listed second. Its Control row gives it 40 %, while fan 2
         // has no Control row and reads 0 %. The summary fan_rpm and fan_percent come from the
         // first fan.
         ASSERT_EQ(g.fans.size(), 2u);
         EXPECT_EQ(g.fans[0].rpm, 1200);
         EXPECT_EQ(g.fans[0].percent, 40.0);
         EXPECT_EQ(g.fans[1].rpm, 1500);
         EXPECT_EQ(g.fans[1].percent, 0.0);
         EXPECT_EQ(g.fan_rpm, 1200);
         EXPECT_EQ(g.fan_percent, 40.0);
       }},
      {"a discrete card without fans", {Gpu("GPU Core", "Temperature", 50)}, [](const GpuInfo& g) {
         // A discrete card with no fan readings still gets two fan slots at 0 rpm, unlike the
         // integrated case below, whose list stays empty.
         ASSERT_EQ(g.fans.size(), 2u);
         EXPECT_EQ(g.fans[0].rpm, 0);
         EXPECT_EQ(g.fan_rpm, 0);
       }},
      {"integrated without memory or clocks", {Gpu("GPU Core", "Load", 5, kUhd)}, [](const GpuInfo& g) {
         // For the UHD name, VRAM is reported as system memory and every figure without a reading
         // is -1. Only the given load of 5 comes through.
         EXPECT_EQ(g.vram_type, "System Memory");
         EXPECT_EQ(g.vram_total_mb, -1);
         EXPECT_EQ(g.vram_used_mb, -1);
         EXPECT_EQ(g.vram_free_mb, -1);
         EXPECT_EQ(g.bus_width, -1);
         EXPECT_EQ(g.pcie_generation, -1);
         EXPECT_EQ(g.pcie_lanes, -1);
         EXPECT_EQ(g.temperature_celsius, -1.0);
         EXPECT_EQ(g.core_clock_mhz, -1.0);
         EXPECT_EQ(g.voltage_volts, -1.0);
         EXPECT_EQ(g.memory_controller_load_percent, -1.0);
         EXPECT_EQ(g.video_engine_load_percent, -1.0);
         EXPECT_EQ(g.utilization_percent, 5.0);
         EXPECT_TRUE(g.fans.empty());
         EXPECT_EQ(g.vendor_name, "Intel");
       }},
      {"a discrete card from the tables", {Gpu("GPU Core", "Temperature", 50)}, [](const GpuInfo& g) {
         // With just a temperature reading, memory type, bus width and PCIe link come from the
         // tables for the default card name, and data_source becomes 1.
         EXPECT_EQ(g.vram_type, "GDDR6X");
         EXPECT_EQ(g.bus_width, 256);
         EXPECT_EQ(g.pcie_generation, 4);
         EXPECT_EQ(g.pcie_lanes, 16);
         EXPECT_EQ(g.vendor_name, "NVIDIA");
         EXPECT_EQ(g.driver_installed, true);
         EXPECT_EQ(g.data_source, 1);
       }},
      {"RX 7600", {Gpu("GPU Core", "Temperature", 50, "AMD Radeon RX 7600")}, [](const GpuInfo& g) {
         // The Radeon name gets its own table row: a 128-bit bus and PCIe 4, with the memory type
         // text shown as the table gives it.
         EXPECT_EQ(g.vram_type, "GDDR6X");
         EXPECT_EQ(g.bus_width, 128);
         EXPECT_EQ(g.pcie_generation, 4);
         EXPECT_EQ(g.vendor_name, "AMD");
       }},
      {"no temperature and no clocks", {Gpu("GPU Core", "Load", 3, "NVIDIA GeForce GTX 1660")}, [](const GpuInfo& g) {
         // Without temperature or clock readings these fields read -1, yet the GTX 1660 tables
         // still fill GDDR5, a 256-bit bus and PCIe 3.
         EXPECT_EQ(g.temperature_celsius, -1.0);
         EXPECT_EQ(g.hot_spot_temperature_celsius, -1.0);
         EXPECT_EQ(g.shader_clock_mhz, -1.0);
         EXPECT_EQ(g.core_clock_mhz, -1.0);
         EXPECT_EQ(g.memory_clock_mhz, -1.0);
         EXPECT_EQ(g.vram_type, "GDDR5");
         EXPECT_EQ(g.bus_width, 256);
         EXPECT_EQ(g.pcie_generation, 3);
       }},
      {"Data sensors win over the tables",
       {Gpu("PCIe Link Width", "Data", 8), Gpu("PCIe Link Generation", "Data", 3), Gpu("Memory Bus Width", "Data", 192)},
       [](const GpuInfo& g) {
         // "Data" readings replace the default card's table values, for example 16 lanes becomes 8
         // and 256 bits becomes 192.
         EXPECT_EQ(g.pcie_lanes, 8);
         EXPECT_EQ(g.pcie_generation, 3);
         EXPECT_EQ(g.bus_width, 192);
       }},
      {"huge values are clamped",
       {Gpu("GPU Memory Total", "SmallData", 1e300), Gpu("GPU Memory Used", "SmallData", -1e300), Gpu("GPU Fan 1", "Fan", 1e300)},
       [](const GpuInfo& g) {
         // Readings beyond the int32 range saturate at INT32_MAX or INT32_MIN instead of
         // overflowing the conversion.
         EXPECT_EQ(g.vram_total_mb, INT32_MAX);
         EXPECT_EQ(g.vram_used_mb, INT32_MIN);
         EXPECT_EQ(g.fan_rpm, INT32_MAX);
       }},
      {"other vendor", {Gpu("GPU Core", "Load", 1, "Virtio GPU")}, [](const GpuInfo& g) {
         // A hardware name of no known vendor falls back to the generic vendor, driver and
         // memory-type texts.
         EXPECT_EQ(g.vendor_name, "Other GPU");
         EXPECT_EQ(g.driver_version, "Unknown Driver");
         EXPECT_EQ(g.vram_type, "Unknown");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, state and monitor, destroyed at the end of the iteration, so
    // maxima or snapshots never carry from one case into the next.
    HostTreeCopy tree("intel-smt");
    FakeLHMState state;
    // The fake companion answers every exchange with exactly these GPU readings.
    state.reply.gpu = c.gpu;
    auto monitor = Start(tree, state);
    c.check(monitor->GetGpuInfo());
  }
  // A null monitor yields a default record: an empty name and data_source 0, not the "GPU Not
  // Detected" record.
  EXPECT_EQ(GetGpuInfoFromMonitor(nullptr).name, "");
  EXPECT_EQ(GetGpuInfoFromMonitor(nullptr).data_source, 0);
}

// Maxima are kept across cycles: a lower reading updates the current value but leaves the maximum,
// while a higher one raises it.
TEST_F(GpuInfoBuilderTest, MaximaOnlyRise) {
  HostTreeCopy tree("intel-smt");
  FakeLHMState state;
  // The start's first cycle sees bus load 30, which becomes its maximum as well.
  state.reply.gpu = {Gpu("GPU Bus Interface", "Load", 30), Gpu("GPU Video Engine", "Load", 5)};
  auto monitor = Start(tree, state);
  EXPECT_EQ(monitor->GetGpuInfo().bus_interface_load_max_percent, 30.0);
  // The second reply lowers the bus load to 10 and raises the video engine to 7.
  state.reply.gpu = {Gpu("GPU Bus Interface", "Load", 10), Gpu("GPU Video Engine", "Load", 7)};
  // Moves the clock a full second past the previous refresh before the next cycle, so this cycle
  // is not held back by the refresh interval.
  clock_.Advance(std::chrono::seconds(1));
  monitor->StartSensorCycle();
  const GpuInfo second = monitor->GetGpuInfo();
  EXPECT_EQ(second.bus_interface_load_percent, 10.0);
  // The bus maximum stays at 30 although the current value dropped to 10, while the video maximum
  // follows the rise from 5 to 7.
  EXPECT_EQ(second.bus_interface_load_max_percent, 30.0);
  EXPECT_EQ(second.video_engine_load_max_percent, 7.0);
}

// DRM cards written into a tree: a PCI function with vendor and device
// files, its card entry, and optionally a driver with a module.
class DrmTree {
 public:
  // The kernel release is the version text for cards whose driver has no module version file, such
  // as amdgpu and i915 in the test below.
  DrmTree() { tree_.Write("/proc/sys/kernel/osrelease", "6.1.0-13-amd64\n"); }

  // Writes the vendor file only when one is given and always writes a fixed device id. Creates
  // drm/<id> under the PCI function, with a "device" link back to it, and a /sys/class/drm/<id>
  // link to that folder. When a driver is named, the function's "driver" link points at it.
  void AddCard(const std::string& id, const std::string& pci, const char* vendor, const char* driver,
               const char* module_version = nullptr) {
    const std::string device = "/sys/devices/pci0000:00/" + pci;
    if (vendor) tree_.Write(device + "/vendor", vendor);
    tree_.Write(device + "/device", "0x1234\n");
    fs::create_directories(Path(device + "/drm/" + id));
    fs::create_symlink("../../../" + pci, Path(device + "/drm/" + id + "/device"));
    fs::create_directories(Path("/sys/class/drm"));
    fs::create_symlink("../../devices/pci0000:00/" + pci + "/drm/" + id, Path("/sys/class/drm/" + id));
    if (driver) {
      const std::string folder = "/sys/bus/pci/drivers/" + std::string(driver);
      // The driver folder and its module link are made only once per driver, so a second card on
      // the same driver adds only its own device link and does not fail on an existing entry.
      if (!fs::exists(Path(folder))) {
        fs::create_directories(Path(folder));
        fs::create_directories(Path("/sys/module/" + std::string(driver)));
        fs::create_symlink("../../../../module/" + std::string(driver), Path(folder + "/module"));
      }
      fs::create_symlink("../../../bus/pci/drivers/" + std::string(driver), Path(device + "/driver"));
      // Only a given module version is written; without one the reader reports the kernel release
      // instead.
      if (module_version) tree_.Write("/sys/module/" + std::string(driver) + "/version", module_version);
    }
  }
  // A plain folder in /sys/class/drm with no device link, such as a connector or render node,
  // which the reader must not count as a card.
  void AddEntry(const std::string& name) {
    fs::create_directories(Path("/sys/class/drm/" + name));
  }
  const platform::HostRoot Root() const { return tree_.Root(); }

 private:
  // Maps an absolute host path into the copied tree.
  fs::path Path(const std::string& host_path) const { return tree_.Root().Path(host_path); }
  HostTreeCopy tree_;
};

TEST(ReadGpuDriverInfoTest, DisplayCardsInOrder) {
  DrmTree drm;
  drm.AddCard("card0", "0000:00:02.0", "0x1002\n", "amdgpu");
  drm.AddCard("card1", "0000:01:00.0", "0x10de\n", "nvidia", "535.129.03\n");
  drm.AddCard("card2", "0000:02:00.0", "0x8086\n", "i915");
  drm.AddEntry("card0-DP-1");
  drm.AddEntry("renderD128");
  // Each vendor word picks the card whose PCI vendor id matches it. NVIDIA's text carries the
  // module version, while AMD and Intel carry the kernel release. An empty word takes the first
  // card, card0.
  EXPECT_EQ(ReadGpuDriverInfo("NVIDIA", drm.Root()), "NVIDIA nvidia 535.129.03");
  EXPECT_EQ(ReadGpuDriverInfo("AMD", drm.Root()), "Advanced Micro Devices, Inc. amdgpu 6.1.0-13-amd64");
  EXPECT_EQ(ReadGpuDriverInfo("Intel", drm.Root()), "Intel i915 6.1.0-13-amd64");
  EXPECT_EQ(ReadGpuDriverInfo("", drm.Root()), "Advanced Micro Devices, Inc. amdgpu 6.1.0-13-amd64");

  // A provider-less card0 (garbage vendor file) matches any word and gives
  // the version text alone; card10 is past the ten display keys.
  DrmTree odd;
  // The vendor file here cannot be read as an id, so card0 has no provider.
  odd.AddCard("card0", "0000:00:05.0", "rubbish\n", "virtio_gpu");
  odd.AddCard("card10", "0000:03:00.0", "0x8086\n", "i915");
  // The provider-less card0 matches "Intel" before card10 is considered, and its text is the
  // driver and version without a provider name.
  EXPECT_EQ(ReadGpuDriverInfo("Intel", odd.Root()), "virtio_gpu 6.1.0-13-amd64");

  // Without a matching card with a driver: the fallbacks.
  DrmTree none;
  // card0 has no driver link, and card10 lies beyond the keys the reader checks, so no word finds
  // a card.
  none.AddCard("card0", "0000:00:02.0", "0x1002\n", nullptr);  // no driver link
  none.AddCard("card10", "0000:03:00.0", "0x8086\n", "i915");
  // A known word with no matching card gives "<word> Driver (version not detected)". An empty word
  // gives "Unknown Driver", and so does a tree with no DRM folder at all.
  EXPECT_EQ(ReadGpuDriverInfo("Intel", none.Root()), "Intel Driver (version not detected)");
  EXPECT_EQ(ReadGpuDriverInfo("AMD", none.Root()), "AMD Driver (version not detected)");
  EXPECT_EQ(ReadGpuDriverInfo("", none.Root()), "Unknown Driver");
  HostTreeCopy empty;
  EXPECT_EQ(ReadGpuDriverInfo("", empty.Root()), "Unknown Driver");

  // The captured amdgpu tree: card0 (Intel, no driver) is no match.
  EXPECT_EQ(ReadGpuDriverInfo("AMD", platform::HostRoot(FixturePath("host/amdgpu"))),
            "Advanced Micro Devices, Inc. amdgpu 6.1.0-13-amd64");
}

}  // namespace
}  // namespace kestrune::hardware::testing
