/*
 * Makes a service start at boot by writing a systemd unit and enabling it. Install works in a
 * fixed order: Unavailability, then the IsTrustedFile check on the program, then RenderUnit, an
 * atomic write to UnitPath, and finally systemctl daemon-reload and enable. It stops at the first
 * step that fails and returns a result with a full log line. RenderUnit refuses control characters
 * and escapes every value it emits: '%' is doubled against specifier expansion, '$' is doubled in
 * command words, and any word outside a plain character set is double-quoted with backslash
 * escapes. Systemctl runs the binary with a fixed argument list, a time limit and an output cap,
 * and turns any failure into one line of text.
 */
#include "Core/platform/service/systemd_unit_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Core/platform/process/captured_run.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/trust/path_trust.h"

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kUnitMode = 0644;
constexpr std::string_view kUnitSuffix = ".service";
// The existence of this directory under host_root is what marks systemd as the running init.
constexpr std::string_view kSystemdRunningMarker = "/run/systemd/system";
// systemctl's messages are a line or two; more is cut.
constexpr std::size_t kSystemctlOutputCap = 4096;

// Every byte below 0x20 counts, tab included, and so does DEL. A line feed in a value would start
// a new unit-file line.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Specifiers ("%n", ...) are expanded in every value systemd reads here.
std::string EscapeSpecifiers(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    // For example, "50%" becomes "50%%".
    if (c == '%') out += '%';
  }
  return out;
}

// Inside double quotes systemd undoes C-style escapes.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The text a"b becomes "a\"b", quotes included.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsPlainWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || std::string_view("/_.,:+@=-").find(c) !=
                                                     std::string_view::npos;
    if (!plain) return false;
  }
  // A leading "@", "-", ":", "+" or "!" changes how ExecStart runs a program.
  return std::string_view("@-:+!").find(word.front()) == std::string_view::npos;
}

// One word of a command line: "$" would expand a variable and "%" a
// specifier; anything beyond plain characters is quoted.
std::string CommandWord(std::string_view word) {
  std::string escaped;
  for (const char c : word) {
    escaped += c;
    // "$HOME" becomes "$$HOME", so systemd passes it on literally. Percent signs are doubled
    // afterwards: "a%b" becomes "a%%b", and because '%' is not plain the word is also quoted.
    if (c == '$') escaped += '$';
  }
  escaped = EscapeSpecifiers(escaped);
  // The plain test looks at the unescaped word, so any word containing '$' or '%' always ends up
  // quoted.
  return IsPlainWord(word) ? escaped : Quoted(escaped);
}

// systemctl's own words, on one line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      // Runs of CR and LF collapse into one space, so "a\r\nb\n" becomes "a b".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

SystemdUnitInstaller::SystemdUnitInstaller(Options options) : options_(std::move(options)) {}

SystemdUnitInstaller SystemdUnitInstaller::FromEnvironment(const Environment& env) {
  Options options;
  // Test mode: an empty systemctl makes Install stop right after the write, and dropping the
  // systemd-and-root requirement lets a non-root user write the unit.
  if (auto folder = env.Get(kSystemdUnitDirVariable); folder && !folder->empty()) {
    options.unit_folder = *folder;
    options.systemctl.clear();
    options.require_systemd_as_root = false;
  }
  if (auto program_data = env.Get("ProgramData"); program_data && !program_data->empty()) {
    // The value written is ProgramDataFolder(env), not the raw variable.
    options.program_data = ProgramDataFolder(env);
  }
  return SystemdUnitInstaller(std::move(options));
}

fs::path SystemdUnitInstaller::UnitPath(std::string_view service_name) const {
  return options_.unit_folder / (std::string(service_name) + std::string(kUnitSuffix));
}

std::optional<std::string> SystemdUnitInstaller::RenderUnit(const SystemdUnitDefinition& unit) const {
  const std::string program = unit.program.string();
  if (!unit.program.is_absolute() || HasControlCharacter(program) ||
      HasControlCharacter(unit.description)) {
    return std::nullopt;
  }
  std::string command = CommandWord(program);
  for (const std::string& argument : unit.arguments) {
    if (HasControlCharacter(argument)) return std::nullopt;
    command += ' ' + CommandWord(argument);
  }
  std::string environment;
  if (options_.program_data) {
    const std::string value = options_.program_data->string();
    if (HasControlCharacter(value)) return std::nullopt;
    // The whole assignment is quoted, so "/var/data" becomes Environment="ProgramData=/var/data".
    // A '%' in the path is doubled before quoting.
    environment = "Environment=" + Quoted(EscapeSpecifiers("ProgramData=" + value)) + "\n";
  }
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(unit.description) + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + command + "\n" +
         environment +
         "Restart=on-failure\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=" + std::to_string(unit.stop_timeout.count()) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::optional<std::string> SystemdUnitInstaller::Unavailability() const {
  // When the requirement is switched off, start at boot always counts as available.
  if (!options_.require_systemd_as_root) return std::nullopt;
  struct stat st{};
  if (::stat(options_.host_root.Path(kSystemdRunningMarker).c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return "systemd is not the running init";
  }
  if (::geteuid() != 0) return "the service is not installed by root";
  return std::nullopt;
}

std::optional<std::string> SystemdUnitInstaller::Systemctl(
    const std::vector<std::string>& arguments) const {
  // argv[0] is the systemctl path itself, and the caller's arguments follow it unchanged.
  std::vector<std::string> argv{options_.systemctl.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CapturedRunLimits limits;
  limits.deadline = options_.systemctl_time_limit;
  limits.output_cap = kSystemctlOutputCap;
  const CapturedRunResult result =
      RunCaptured(options_.systemctl, argv, EnvironmentWith({}), limits);
  // The command text in messages lists only the arguments, for example "systemctl enable
  // svc.service".
  std::string call = "systemctl";
  for (const std::string& argument : arguments) call += ' ' + argument;
  if (result.spawn_error != 0) {
    return call + " could not run: " + SystemErrorText(result.spawn_error);
  }
  if (result.timed_out) {
    return call + " did not finish within " +
           std::to_string(options_.systemctl_time_limit.count()) + " ms";
  }
  // Output that exceeded the cap counts as a failure even when systemctl exited with 0.
  if (result.exit_code != 0 || result.overflowed) {
    const std::string words = OneLine(result.output);
    return call + " failed (exit code " + std::to_string(result.exit_code) + ")" +
           (words.empty() ? "" : ": " + words);
  }
  return std::nullopt;
}

SystemdUnitOutcome SystemdUnitInstaller::Install(const SystemdUnitDefinition& unit) const {
  using Result = SystemdUnitOutcome::Result;
  if (auto reason = Unavailability()) {
    return {Result::kUnavailable, "Start at boot is not available here (" + *reason +
                                      "): start the service again after a reboot"};
  }
  std::string reason;
  // The trust check runs before anything is rendered or written, so a refused program leaves no
  // file behind.
  if (!IsTrustedFile(unit.program, ::geteuid(), reason)) {
    return {Result::kRefused,
            "Start at boot refused, no systemd unit written: the unit would run " +
                unit.program.string() + " as root at every boot, but " + reason};
  }
  const auto text = RenderUnit(unit);
  if (!text) {
    return {Result::kRefused, "Start at boot refused, no systemd unit written: " +
                                  unit.program.string() + " cannot be named in a unit file"};
  }
  const fs::path path = UnitPath(unit.service_name);
  if (const int error = ReplaceFileAtomically(path, *text, kUnitMode); error != 0) {
    return {Result::kFailed, "Start at boot not set up: cannot write " + path.string() + ": " +
                                 SystemErrorText(error)};
  }
  // With systemctl skipped, writing the file is enough for the unit to count as installed.
  if (options_.systemctl.empty()) {
    return {Result::kInstalled, "Start at boot set up: " + path.string() + " written"};
  }
  const std::string unit_name = path.filename().string();
  // daemon-reload runs first, so systemd loads the new file before enable refers to it. If the
  // reload fails, enable is skipped, but the written unit is not removed.
  for (const std::vector<std::string>& call :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit_name}}) {
    if (auto failure = Systemctl(call)) {
      return {Result::kFailed,
              "Start at boot not set up: wrote " + path.string() + ", but " + *failure};
    }
  }
  return {Result::kInstalled, "Start at boot set up: " + path.string() + " written and enabled"};
}

}  // namespace kestrune::platform
