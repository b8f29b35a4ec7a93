#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "Core/platform/process/captured_run.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/storage/volume_table.h"
#include "LHMService/smart/cdi_smart_reader.h"
#include "LHMService/smart/smart_drive_info.h"
#include "LHMService/smart/smartctl_json.h"

namespace kestrune::hardware {

// One entry of the device-type attempts for a whole-disk device name.
struct SmartctlAttempt {
  std::string label;
  std::vector<std::string> arguments;
};


// The physical disk behind a drive letter: its number (-1 for none, or a
// volume spanning several disks) and its kernel name ("sda", "nvme0n1").
struct DriveDisk {
  std::int32_t number = -1;
  std::string kernel_name;
};

// The physical disk behind a drive text ("C", "C:", "C:\\") in `table`:
// none for a text that names no letter, a letter with no volume, or a
// volume on no disk or on several.
DriveDisk ResolveDriveDisk(std::string_view drive, platform::VolumeTable& table);

// ResolveDriveDisk over the process-wide volume table: the disk number, or -1.
std::int32_t GetDiskNumberForDrive(std::string_view drive);

// The device names tried for one disk, in order: for an NVMe namespace
// nvme<c>n<ns> "/dev/nvme<c>", "/dev/nvme<c>n<ns>"; for any other disk
// "/dev/<name>"; then "\\.\PhysicalDrive<n>" in both cases.
std::vector<std::string> SmartDeviceCandidates(const DriveDisk& disk);

// SMART readings of one drive letter, from smartctl first and the SMART
// library as a fall-back.
//
// smartctl is found among two absolute candidates only: the program folder
// + "/smartctl", then the system path. A candidate must pass
// platform::IsTrustedFile; it is run with argv (no shell), a fixed
// environment, stdin on /dev/null and no inherited descriptors, and each
// run is bounded (10 s, 8 MiB of output), so a hung drive cannot hold its
// caller.
//
// Threading: not synchronised; one caller at a time. Every query runs on
// the caller's thread.
class SmartReader {
 public:
  using Runner = std::function<platform::CapturedRunResult(
      const std::filesystem::path& program, const std::vector<std::string>& argv,
      const std::vector<std::string>& envp, const platform::CapturedRunLimits& limits)>;
  using DriveResolver = std::function<DriveDisk(std::string_view drive)>;

  struct Seams {
    std::filesystem::path program_folder;  // empty: the executable's folder
    std::filesystem::path system_path = "/usr/sbin/smartctl";
    Runner runner;                  // empty: platform::RunCaptured
    std::chrono::milliseconds deadline{10000};  // one smartctl run, output included
    DriveResolver resolve_drive;    // empty: the volume table and disks
    CdiLibraryLoader cdi_loader;    // empty: the production loader
    const platform::Clock* clock = nullptr;  // null: the system clock
  };

  SmartReader();
  explicit SmartReader(Seams seams);
  ~SmartReader();
  SmartReader(const SmartReader&) = delete;
  SmartReader& operator=(const SmartReader&) = delete;

  bool FindSmartctl();
  SmartctlResult RunSmartctl(const std::vector<std::string>& arguments);
  SmartDriveInfo QuerySmartForDevice(const std::string& device);
  SmartDriveInfo GetSmartData(std::string_view drive);

  bool smartctl_available = false;
  std::string smartctl_path;
  std::string last_error;
  std::unique_ptr<CdiSmartReader> cdi_reader;

 private:
  // What one GetSmartData call remembers: the result of every argument
  // list already run, and the device nodes that hit the deadline.
  struct QueryMemo {
    std::map<std::vector<std::string>, SmartctlResult> results;
    std::set<std::string> hung_nodes;
    std::map<std::string, std::string> physical_nodes;  // "\\.\PhysicalDrive<n>" -> "/dev/K"
  };

  SmartDriveInfo Query(const std::string& device, QueryMemo& memo);
  SmartctlResult Run(std::vector<std::string> arguments, QueryMemo& memo);
  SmartctlResult Execute(const std::vector<std::string>& arguments, bool& timed_out);

  Seams seams_;
};

}  // namespace kestrune::hardware
