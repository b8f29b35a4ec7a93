#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/base/environment.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Points unit files at another folder and skips systemctl, so that tests
// can check the unit on machines where systemd does not run. Only for
// tests.
inline constexpr const char* kSystemdUnitDirVariable = "KESTRUNE_SYSTEMD_UNIT_DIR";

// What a service's unit runs and says.
struct SystemdUnitDefinition {
  std::string service_name;             // the unit is "<service_name>.service"
  std::string description;              // Description=
  std::filesystem::path program;        // absolute; the first word of ExecStart=
  std::vector<std::string> arguments;   // the words after it
  std::chrono::seconds stop_timeout{};  // TimeoutStopSec=
};

// How an installation went. `message` is a complete log line.
struct SystemdUnitOutcome {
  enum class Result {
    kInstalled,    // written, and enabled unless systemctl is skipped
    kUnavailable,  // systemd is not the running init, or not root: nothing written
    kRefused,      // unsafe or unwritable values: nothing written
    kFailed,       // the write, or systemctl, failed
  };
  Result result = Result::kFailed;
  std::string message;
};

using SystemdUnitReport = std::function<void(const SystemdUnitOutcome&)>;

// Makes a service start at boot through systemd: writes
// <unit folder>/<service>.service (0644, through the atomic file replace),
// then runs "systemctl daemon-reload" and "systemctl enable <unit>" with a
// fixed argument list and a time limit each. A failing systemctl is
// reported with its own message; the unit stays written.
//
// The unit runs as root at every boot, so it is refused when the program
// it names, or a folder above it, could be replaced by anyone but root or
// the installing user (see IsTrustedFile).
//
// Threading: immutable after construction; Install may be called from any
// thread, though two installs of one service race on the same file.
class SystemdUnitInstaller {
 public:
  struct Options {
    std::filesystem::path unit_folder = "/etc/systemd/system";
    // Empty: systemctl is not run.
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    // When set, a unit is written only where systemd is the running init
    // ("/run/systemd/system" under host_root exists) and as root.
    bool require_systemd_as_root = true;
    HostRoot host_root;
    std::chrono::milliseconds systemctl_time_limit{30000};
    // Environment=ProgramData=...; nothing leaves the variable out.
    std::optional<std::filesystem::path> program_data;
  };

  explicit SystemdUnitInstaller(Options options);

  // The real installer, or with KESTRUNE_SYSTEMD_UNIT_DIR set (and not
  // empty) one that writes there without checks or systemctl. ProgramData
  // goes into the unit (made absolute, as the data root reads it) when it
  // is set and not empty. Both variables are read here, once.
  static SystemdUnitInstaller FromEnvironment(const Environment& env = SystemEnvironment());

  // The unit's text; nothing when a value holds a control character or
  // the program is not absolute.
  std::optional<std::string> RenderUnit(const SystemdUnitDefinition& unit) const;

  SystemdUnitOutcome Install(const SystemdUnitDefinition& unit) const;

  std::filesystem::path UnitPath(std::string_view service_name) const;
  const Options& options() const { return options_; }

 private:
  // Why start at boot is not available here; nothing when it is.
  std::optional<std::string> Unavailability() const;
  // One systemctl call; the failure text, or nothing on success.
  std::optional<std::string> Systemctl(const std::vector<std::string>& arguments) const;

  const Options options_;
};

}  // namespace kestrune::platform
