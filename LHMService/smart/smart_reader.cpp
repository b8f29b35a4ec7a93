/*
 * Reads SMART data for a drive letter by running smartctl with JSON output, falling back to the
 * SMART library reader for NVMe drives and drives it could not identify. The constructor fills
 * unset seams with system defaults, looks for a trusted smartctl that answers a scan, and keeps a
 * warmed CdiSmartReader only when that reader is usable. GetSmartData resolves the letter to a
 * disk and tries each device candidate through Query. All smartctl runs of one call go through Run
 * with a shared QueryMemo. The memo rewrites PhysicalDrive names to kernel nodes, answers repeated
 * argument lists from its cache, and stops retrying nodes that once timed out.
 */
#include "LHMService/smart/smart_reader.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Core/platform/process/child_process.h"
#include "Core/platform/trust/path_trust.h"
#include "Core/platform/storage/physical_disks.h"
#include "Core/platform/base/process.h"
#include "Core/shared-utils/logger.h"
#include "LHMService/smart/smartctl_json.h"

namespace kestrune::hardware {
namespace {

namespace fs = std::filesystem;

// 8 MiB. A larger output makes the run fail instead of being parsed.
constexpr std::size_t kOutputCap = 8u * 1024u * 1024u;
// Device names with this prefix are rewritten to kernel nodes by Run. Query's choice of the last
// attempts depends on the "PhysicalDrive" text.
constexpr std::string_view kPhysicalDrive = "\\\\.\\PhysicalDrive";
// Placeholder model for NVMe devices. GetSmartData treats it like a missing model when deciding
// whether to ask the library.
constexpr std::string_view kNvmeSsd = "NVMe SSD";

// smartctl runs as root, again and again: nothing of the caller's
// environment reaches it.
const std::vector<std::string>& FixedEnvironment() {
  // LC_ALL=C pins smartctl's messages and formats to the C locale, and PATH names only system
  // folders.
  static const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  return environment;
}

const std::vector<SmartctlAttempt>& PhysicalDriveAttempts() {
  // Tried in this order, with the device appended as the last argument. The first successful run
  // is parsed.
  static const std::vector<SmartctlAttempt> attempts = {
      {"nvme with -a", {"-a", "-j", "-d", "nvme"}},
      {"nvme with -i", {"-i", "-j", "-d", "nvme"}},
      {"sntjmicron", {"-a", "-j", "-d", "sntjmicron"}},
      {"sat", {"-a", "-j", "-d", "sat"}},
      {"auto", {"-a", "-j", "-d", "auto"}},
  };
  return attempts;
}

// substr clamps, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The device node an argument list reaches: its last "/dev/" argument.
std::string DeviceNode(const std::vector<std::string>& arguments) {
  // The last "/dev/" argument is the key under which a timeout marks a node as hung.
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
    if (StartsWith(*it, "/dev/")) return *it;
  }
  return {};
}

const Json::Value* Find(const Json::Value& value, std::string_view key) {
  if (!value.isObject()) return nullptr;
  // Gives null for a non-object value or a missing key.
  return value.find(key.data(), key.data() + key.size());
}

bool TextMember(const Json::Value& value, std::string_view key, std::string& text) {
  const Json::Value* member = Find(value, key);
  if (member == nullptr || !member->isString()) return false;
  text = member->asString();
  return true;
}

bool SpeaksNvme(const Json::Value& output) {
  const Json::Value* device = Find(output, "device");
  if (device == nullptr) return false;
  std::string text;
  if (TextMember(*device, "type", text) && (text == "nvme" || text == "NVMe")) return true;
  return TextMember(*device, "protocol", text) && text == "NVMe";
}

// "Model Number:   X\r\n" in smartctl's text output gives "X".
bool ModelFromText(const std::string& text, std::string& model) {
  constexpr std::string_view kLabel = "Model Number:";
  const std::size_t label = text.find(kLabel);
  if (label == std::string::npos) return false;
  const std::size_t start = label + kLabel.size();
  const std::size_t end = text.find('\n', start);
  // A label without a following line end gives false and leaves the model untouched.
  if (end == std::string::npos) return false;
  std::string value = text.substr(start, end - start);
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) {
    value.clear();
  } else {
    // Leading spaces and tabs are cut, and trailing spaces, tabs and carriage returns too. A blank
    // value gives an empty model but still true.
    value = value.substr(first, value.find_last_not_of(" \t\r") - first + 1);
  }
  model = value;
  return true;
}

SmartDriveInfo NamedDefault(std::string_view device) {
  SmartDriveInfo info;
  info.device_name = std::string(device);
  return info;
}

}  // namespace

DriveDisk ResolveDriveDisk(std::string_view drive, platform::VolumeTable& table) {
  // "C:" and "C:\" both become "C". Any other text that is not one character, such as "CD", gives
  // an empty DriveDisk.
  if (drive.size() > 1 && drive[1] == ':') drive = drive.substr(0, 1);
  if (drive.size() != 1) return {};
  const std::optional<platform::Volume> volume = table.Find(drive);
  if (!volume) return {};
  const platform::PhysicalDisks disks(table.root());
  DriveDisk disk;
  disk.number = disks.DiskNumberFor(volume->device);
  disk.kernel_name = disks.NameOf(disk.number);
  return disk;
}

std::int32_t GetDiskNumberForDrive(std::string_view drive) {
  return ResolveDriveDisk(drive, platform::SystemVolumeTable()).number;
}

std::vector<std::string> SmartDeviceCandidates(const DriveDisk& disk) {
  std::vector<std::string> candidates;
  const std::string& name = disk.kernel_name;
  // nvme<c>n<ns>: the controller first, then the namespace.
  if (StartsWith(name, "nvme")) {
    // For "nvme0n1" the 'n' after index 4 is at 5, which gives "/dev/nvme0" before "/dev/nvme0n1".
    // A name with no such 'n' gets no controller entry.
    const std::size_t n = name.find('n', 4);
    if (n != std::string::npos) candidates.push_back("/dev/" + name.substr(0, n));
  }
  candidates.push_back("/dev/" + name);
  // For disk 2 the last candidate is the PhysicalDrive prefix followed by "2". Run maps that name
  // back to the kernel node.
  candidates.push_back(std::string(kPhysicalDrive) + std::to_string(disk.number));
  return candidates;
}

SmartReader::SmartReader() : SmartReader(Seams()) {}

SmartReader::SmartReader(Seams seams) : seams_(std::move(seams)) {
  if (!seams_.runner) {
    seams_.runner = [](const fs::path& program, const std::vector<std::string>& argv,
                       const std::vector<std::string>& envp, const platform::CapturedRunLimits& limits) {
      return platform::RunCaptured(program, argv, envp, limits);
    };
  }
  if (!seams_.resolve_drive) {
    seams_.resolve_drive = [](std::string_view drive) {
      return ResolveDriveDisk(drive, platform::SystemVolumeTable());
    };
  }
  if (!seams_.cdi_loader) seams_.cdi_loader = ProductionCdiLibraryLoader();
  // The clock must outlive cdi_reader, because CdiSmartReader keeps a reference to it.
  if (seams_.clock == nullptr) seams_.clock = &platform::SystemClock();

  // The search runs before the library is loaded. A failure only leaves smartctl_available false
  // and sets last_error.
  FindSmartctl();
  try {
    auto reader = std::make_unique<CdiSmartReader>(seams_.cdi_loader, *seams_.clock);
    if (reader->usable()) {
      const std::int32_t count = reader->GetDiskCount();
      // Each disk is updated and read once. The records are discarded, and only the reader itself
      // is kept.
      for (std::int32_t i = 0; i < count; ++i) reader->GetSmartData(i);
      cdi_reader = std::move(reader);
    }
  } catch (...) {
    // Any throw during the library's start-up or warming leaves no library reader, and
    // construction still succeeds.
    cdi_reader.reset();
  }
}

SmartReader::~SmartReader() = default;

bool SmartReader::FindSmartctl() {
  fs::path folder = seams_.program_folder;
  if (folder.empty()) {
    if (const auto self = platform::ExecutablePath()) folder = self->parent_path();
  }
  std::vector<fs::path> candidates;
  if (!folder.empty()) candidates.push_back(folder / "smartctl");
  // The program folder's smartctl comes first and the system path last. Relative or missing paths
  // are skipped.
  candidates.push_back(seams_.system_path);

  for (const fs::path& candidate : candidates) {
    if (!candidate.is_absolute() || !fs::exists(candidate)) continue;  // other errors throw
    std::string reason;
    // Ownership and permissions are judged against the effective user id.
    if (!platform::IsTrustedFile(candidate, ::geteuid(), reason)) {
      Logger::Instance().Log(LogCategory::sensors, LogLevel::INFO,
                             "[SMART] smartctl candidate refused (unsafe owner or permissions): " +
                                 candidate.string());
      continue;
    }
    // The path is set before the scan so that RunSmartctl uses it. When no candidate answers, it
    // keeps the last one tried while smartctl_available stays false.
    smartctl_path = candidate.string();
    if (RunSmartctl({"--scan", "--json"}).success) {
      smartctl_available = true;
      return true;
    }
  }
  last_error = "No working smartctl.exe found (tried both 64-bit and 32-bit versions)";
  return false;
}

SmartctlResult SmartReader::Execute(const std::vector<std::string>& arguments, bool& timed_out) {
  timed_out = false;
  SmartctlResult result;
  if (smartctl_path.empty()) {
    result.error = "smartctl path not set";
    return result;
  }
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  // argv[0] is the program path itself.
  argv.push_back(smartctl_path);
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  platform::CapturedRunLimits limits;
  limits.deadline = seams_.deadline;
  limits.output_cap = kOutputCap;
  const platform::CapturedRunResult run = seams_.runner(smartctl_path, argv, FixedEnvironment(), limits);
  // The order matters: a spawn error, then a timeout, then an overflow. Only a run with none of
  // these is classified by its output and exit code.
  if (run.spawn_error != 0) {
    result.error = "Failed to execute smartctl: " + std::to_string(platform::WindowsErrorFromErrno(run.spawn_error));
  } else if (run.timed_out) {
    timed_out = true;
    result.error = "smartctl did not finish within " + std::to_string(seams_.deadline.count()) + " ms";
  } else if (run.overflowed) {
    result.error = "smartctl output exceeded " + std::to_string(kOutputCap) + " bytes";
  } else {
    result = ClassifySmartctlOutput(run.output, run.exit_code);
  }
  return result;
}

// No memo here: every call starts a new run.
SmartctlResult SmartReader::RunSmartctl(const std::vector<std::string>& arguments) {
  bool timed_out = false;
  return Execute(arguments, timed_out);
}

SmartctlResult SmartReader::Run(std::vector<std::string> arguments, QueryMemo& memo) {
  // The rewrite happens before the lookup, so a PhysicalDrive name and its "/dev/" node share
  // cached results.
  for (std::string& argument : arguments) {
    if (const auto node = memo.physical_nodes.find(argument); node != memo.physical_nodes.end()) {
      argument = node->second;
    }
  }
  // The key is the whole rewritten list, order included. Failed runs are cached as well, so they
  // are not retried within one query.
  if (const auto done = memo.results.find(arguments); done != memo.results.end()) return done->second;
  const std::string node = DeviceNode(arguments);
  // Once any run on a node times out, later runs on that node fail at once with the same message
  // and are not cached.
  if (!node.empty() && memo.hung_nodes.count(node) != 0) {
    SmartctlResult result;
    result.error = "smartctl did not finish within " + std::to_string(seams_.deadline.count()) + " ms";
    return result;
  }
  bool timed_out = false;
  SmartctlResult result = Execute(arguments, timed_out);
  if (timed_out && !node.empty()) memo.hung_nodes.insert(node);
  memo.results.emplace(std::move(arguments), result);
  return result;
}

SmartDriveInfo SmartReader::QuerySmartForDevice(const std::string& device) {
  QueryMemo memo;
  return Query(device, memo);
}

SmartDriveInfo SmartReader::Query(const std::string& device, QueryMemo& memo) {
  // Full output is tried first, then identity only. The first success is parsed.
  for (const char* mode : {"-a", "-i"}) {
    const SmartctlResult result = Run({mode, "-j", device}, memo);
    if (result.success) return ParseSmartctlJson(result.output);
  }

  const bool is_nvme_node = StartsWith(device, "/dev/nvme");
  // Only /dev/sda and /dev/nvme nodes get the NVMe probes. A node such as /dev/sdb goes straight
  // to the PhysicalDrive check.
  if (device == "/dev/sda" || is_nvme_node) {
    SmartctlResult probe;
    if (is_nvme_node) {
      probe = Run({device, "-d", "nvme", "-j"}, memo);
      if (!probe.success) probe = Run({"-j", device}, memo);
    } else {
      probe = Run({"-j", device}, memo);
    }
    if (probe.success && SpeaksNvme(probe.output)) {
      Json::Value output = probe.output;
      // For an nvme node this list equals the first probe, so the memo answers it without a second
      // run.
      const SmartctlResult identity = Run({device, "-d", "nvme", "-j"}, memo);
      const Json::Value* identity_device = identity.success ? Find(identity.output, "device") : nullptr;
      const Json::Value* model_value = identity_device != nullptr ? Find(*identity_device, "model_name") : nullptr;
      // The identity run's model is used when present. Otherwise the placeholder model is written
      // into the output.
      output["model_name"] = model_value != nullptr ? *model_value : Json::Value(std::string(kNvmeSsd));
      return ParseSmartctlJson(output);
    }
    if (const SmartctlResult full = Run({"-a", "-j", "-d", "nvme", device}, memo); full.success) {
      return ParseSmartctlJson(full.output);
    }
    SmartctlResult text = Run({"-a", device}, memo);
    if (text.success) {
      // Only output that carries raw_output gets a device name, an NVMe mark and the model parsed
      // from the text. Any other successful output is parsed as it is.
      if (Find(text.output, "raw_output") != nullptr) {
        const std::string raw = text.output["raw_output"].isString() ? text.output["raw_output"].asString() : "";
        text.output["device"]["name"] = device;
        text.output["nvme_detected_from_text"] = true;
        std::string model;
        if (ModelFromText(raw, model)) text.output["model_name"] = model;
      }
      return ParseSmartctlJson(text.output);
    }
  }

  // After the rewrite these attempts reach the kernel node, and any list already tried earlier
  // comes from the memo.
  if (device.find("PhysicalDrive") != std::string::npos) {
    for (const SmartctlAttempt& attempt : PhysicalDriveAttempts()) {
      std::vector<std::string> arguments = attempt.arguments;
      arguments.push_back(device);
      const SmartctlResult result = Run(std::move(arguments), memo);
      if (result.success) return ParseSmartctlJson(result.output);
    }
  }
  return NamedDefault(device);
}

SmartDriveInfo SmartReader::GetSmartData(std::string_view drive) {
  const DriveDisk disk = seams_.resolve_drive(drive);
  // An unresolved letter yields a record that carries only its name.
  if (disk.number < 0) return NamedDefault(drive);

  SmartDriveInfo result = NamedDefault(drive);
  QueryMemo memo;
  // Lets the PhysicalDrive candidate share runs with the disk's own node.
  memo.physical_nodes[std::string(kPhysicalDrive) + std::to_string(disk.number)] = "/dev/" + disk.kernel_name;
  for (const std::string& candidate : SmartDeviceCandidates(disk)) {
    SmartDriveInfo queried = Query(candidate, memo);
    // The first candidate with SMART or NVMe wins. Otherwise the first one that gave a model is
    // kept, since result starts with an empty model.
    if (queried.smart_available || queried.is_nvme) {
      result = std::move(queried);
      break;
    }
    if (!queried.model_name.empty() && result.model_name.empty()) result = std::move(queried);
  }
  // Device names coming from smartctl nodes are replaced by the drive text.
  if (result.device_name.empty() || StartsWith(result.device_name, "/dev/")) result.device_name = std::string(drive);

  if (cdi_reader) {
    // A library record replaces an NVMe result only when it has a model and is NVMe too. The
    // smartctl device name is kept.
    if (result.is_nvme && (result.model_name.empty() || result.model_name == kNvmeSsd)) {
      SmartDriveInfo library = cdi_reader->GetSmartDataForDrive(drive);
      if (!library.model_name.empty() && library.is_nvme) {
        library.device_name = result.device_name;
        result = std::move(library);
      }
    }
    // Runs after the NVMe swap. A swapped-in record has a model, so it is never replaced twice.
    if (!result.smart_available && result.model_name.empty()) {
      SmartDriveInfo library = cdi_reader->GetSmartDataForDrive(drive);
      if (!library.model_name.empty()) {
        library.device_name = std::string(drive);
        result = std::move(library);
      }
    }
  }
  return result;
}

}  // namespace kestrune::hardware
