// The storage side of the running service on this machine's own volumes:
// the sizes and free space of C: against statvfs, a disk-baseline reset
// seen in the rates, and SMART health from a smartctl in the program
// folder (a fake answering with a failing drive).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <json/json.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardware_service.grpc.pb.h"
#include "tests/e2e/bin_folder_copy.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/support/temp_dir.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct RootSpace {
  std::uint64_t total_gb = 0;
  std::uint64_t free_gb = 0;
};

RootSpace StatRoot() {
  struct statvfs root {};
  if (::statvfs("/", &root) != 0) return {};
  const std::uint64_t unit = root.f_frsize;
  return {(static_cast<std::uint64_t>(root.f_blocks) * unit) >> 30,
          (static_cast<std::uint64_t>(root.f_bfree) * unit) >> 30};
}

// The "storageDevices" entry "C:" of the disk view of "/api/sensors", or
// null when the answer has none (yet).
Json::Value SensorsEntryC(int port) {
  const auto answer = HttpRequest(port, "GET", "/api/sensors");
  if (!answer || answer->status != 200) return Json::nullValue;
  const auto json = ParseJson(answer->body);
  if (!json) return Json::nullValue;
  for (const auto& device : (*json)["storageDevices"]) {
    if (device["deviceId"].asString() == "C:") return device;
  }
  return Json::nullValue;
}

// Sends the first-run form, then selects the disk view; whether both were
// answered with 200.
bool OpenTheDiskView(int port) {
  return FirstRun(port).status == 200 &&
         HttpRequest(port, "POST", "/api/set-view", R"({"view":"disk"})")
                 .value_or(HttpAnswer{})
                 .status == 200;
}

// A 64-bit count of the answer, which protobuf's JSON form writes as text.
std::uint64_t JsonUint64(const Json::Value& value) { return std::stoull(value.asString()); }

// Polls "/api/sensors" until `accept` takes the C: entry; the last entry
// seen otherwise.
Json::Value WaitForEntryC(int port, const std::function<bool(const Json::Value&)>& accept,
                          milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json::Value entry;
  do {
    entry = SensorsEntryC(port);
    if (!entry.isNull() && accept(entry)) return entry;
    std::this_thread::sleep_for(milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return entry;
}

// Keeps the disk behind `folder` busy with synced writes until destroyed.
class DiskWriter {
 public:
  explicit DiskWriter(const fs::path& folder)
      : thread_([this, file = folder / "busy.bin"] {
          const std::string block(1 << 20, 'k');
          while (!stop_.load()) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return;
            for (int i = 0; i < 4 && !stop_.load(); ++i) {
              if (::write(fd, block.data(), block.size()) < 0) break;
            }
            ::fdatasync(fd);
            ::close(fd);
          }
        }) {}
  ~DiskWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StorageE2eTest, SensorsShowRootSizesAndADiskResetGivesZeroThenRates) {
  const std::string disk = RootDiskName();
  if (disk.empty()) GTEST_SKIP() << "\"/\" is not on a block device here";

  ServiceRunner runner;
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  ASSERT_TRUE(OpenTheDiskView(port));

  Json::Value c = WaitForEntryC(port, [](const Json::Value&) { return true; }, seconds(30));
  ASSERT_FALSE(c.isNull()) << "no C: entry in /api/sensors";
  const RootSpace space = StatRoot();
  EXPECT_EQ(JsonUint64(c["totalGb"]), space.total_gb);
  EXPECT_NEAR(static_cast<double>(JsonUint64(c["freeGb"])), static_cast<double>(space.free_gb), 1.0);
  EXPECT_EQ(JsonUint64(c["usedGb"]), JsonUint64(c["totalGb"]) - JsonUint64(c["freeGb"]));
  // This machine's smartctl cannot read a virtual disk: no invented health.
  if (disk.rfind("vd", 0) == 0) {
    EXPECT_EQ(c["smartStatus"].asString(), "Unknown") << c.toStyledString();
    EXPECT_EQ(c["thermalState"].asString(), "Normal");
    EXPECT_EQ(c["temperatureCelsius"].asDouble(), 0.0);
    EXPECT_EQ(JsonUint64(c["powerOnHours"]), 0u);
    EXPECT_EQ(c["smartAttributes"].size(), 0u);
  }

  {
    DiskWriter writer(runner.DataRoot());
    const auto written = [](const Json::Value& entry) {
      return entry["writeSpeedMbps"].asDouble() > 0.0;
    };
    ASSERT_TRUE(written(WaitForEntryC(port, written, seconds(60))))
        << "the busy disk never showed a write rate";

    const auto reset = HttpRequest(port, "GET", "/api/refresh-disks", "",
                                   {{"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 200);
    EXPECT_EQ(reset->body,
              R"({"status":"success", "message":"Disk data refreshed with baseline reset"})");
    // The first sample after the reset has no baseline: zero rates while
    // the writer still runs, then rates again.
    const auto idle = [](const Json::Value& entry) {
      return entry["writeSpeedMbps"].asDouble() == 0.0 && entry["readSpeedMbps"].asDouble() == 0.0;
    };
    EXPECT_TRUE(idle(WaitForEntryC(port, idle, seconds(30))));
    EXPECT_TRUE(written(WaitForEntryC(port, written, seconds(60))));
  }
  // A cross-site page may not reset the baselines, nor a request that does
  // not say where it comes from (a cross-site <img> in a browser that sends
  // no fetch metadata).
  for (const std::map<std::string, std::string>& headers :
       {std::map<std::string, std::string>{{"Sec-Fetch-Site", "cross-site"}},
        std::map<std::string, std::string>{}}) {
    EXPECT_EQ(HttpRequest(port, "GET", "/api/refresh-disks", "", headers).value_or(HttpAnswer{}).status, 403);
  }

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
}

// The disk view opened as soon as the service answers, while its first disk
// enumeration may still run, shows C: within a few cycles.
TEST(StorageE2eTest, TheDiskViewOpenedRightAfterTheStartShowsC) {
  if (RootDiskName().empty()) GTEST_SKIP() << "\"/\" is not on a block device here";

  ServiceRunner runner;
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0);
  ASSERT_TRUE(OpenTheDiskView(port));
  const Json::Value c = WaitForEntryC(port, [](const Json::Value&) { return true; }, seconds(10));
  EXPECT_FALSE(c.isNull()) << "no C: entry in /api/sensors 10 s after the view was set";

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
}

TEST(StorageE2eTest, SmartctlInTheProgramFolderGivesTheFailingDrivesHealth) {
  const std::string disk = RootDiskName();
  if (disk.empty()) GTEST_SKIP() << "\"/\" is not on a block device here";

  const BinFolderCopy folder;
  const fs::path smartctl = folder.Bin() / "smartctl";
  const std::string failing = kestrune::testing::FixturePath("smartctl/sata_hdd_failing.json").string();
  kestrune::testing::InstallFakeSmartctl(
      smartctl,
      {{"--scan --json", "file " + kestrune::testing::FixturePath("smartctl/scan.json").string()},
       {"*", "file " + failing + " exit 24"}});
  ServiceRunnerOptions options;
  options.bin_dir = folder.Bin();
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  ASSERT_TRUE(runner.WaitForLog("grpc_server", "gRPC server listening on 127.0.0.1:50051",
                                seconds(30)))
      << runner.ReadLog("grpc_server");

  grpc::ChannelArguments args;
  args.SetInt("grpc.enable_http_proxy", 0);
  auto stub = kestrune::HardwareMonitorService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials(), args));
  kestrune::StreamTelemetryRequest request;
  request.set_interval_ms(200);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(40));
  auto reader = stub->StreamTelemetry(&context, request);
  kestrune::TelemetrySnapshot snapshot;
  std::optional<kestrune::StorageTelemetry> c;
  while (reader->Read(&snapshot)) {
    for (const auto& device : snapshot.storage_devices()) {
      if (device.device_id() == "C:" && !device.serial_number().empty() &&
          device.smart_attributes_size() > 0) {
        c = device;
      }
    }
    if (c) break;
  }
  context.TryCancel();
  reader->Finish();
  ASSERT_TRUE(c) << "C: never carried the SMART record";

  EXPECT_EQ(c->model(), "ST2000DM001-1CH164");
  EXPECT_EQ(c->serial_number(), "Z1E0TESTFAIL");
  EXPECT_EQ(c->firmware_version(), "CC27");
  EXPECT_EQ(c->temperature_celsius(), 41.0);
  // A failing drive comes with complete data: it is read, and shows so.
  EXPECT_EQ(c->smart_status(), "Critical");
  std::map<std::uint32_t, std::string> statuses;
  for (const auto& attribute : c->smart_attributes()) statuses[attribute.id()] = attribute.status();
  EXPECT_EQ(statuses[5], "Critical") << "failing now";
  EXPECT_EQ(statuses[10], "Warning") << "failed in the past";

  const auto runs = kestrune::testing::ReadFakeSmartctlRuns(smartctl);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--scan", "--json"}));
  // The first device candidate: an NVMe namespace's controller, else the disk.
  const std::string device =
      disk.rfind("nvme", 0) == 0 ? disk.substr(0, disk.find('n', 4)) : disk;
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-a", "-j", "/dev/" + device}));
  for (const auto& run : runs) {
    EXPECT_EQ(run.environment,
              (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}));
  }

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
  EXPECT_TRUE(kestrune::testing::ProcessesRunning(smartctl).empty());
}

}  // namespace
}  // namespace kestrune::e2e
