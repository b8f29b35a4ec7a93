// The trust rules and checks: the fast screening of every row and the seven
// checks the trust worker runs on a flagged executable.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// regex compiler at -O1 and above. Clang has no such warning group and
// rejects the name under -Werror.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
#include <system_error>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "Core/platform/base/process.h"
#include "Core/platform/trust/sha256.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// Reads happen in blocks of this size, so a check can notice cancellation between blocks and the
// entropy pass needs no more buffer than this.
constexpr std::size_t kChunkBytes = 8192;
// 16 MiB. Files of this size or larger are not handed to the content scanner and count as clean.
constexpr std::uint64_t kMaxScanBytes = 16u << 20;
// Handle counts above this mark a process as suspicious. Counts above kElevatedHandleCount but not
// above this are only logged.
constexpr std::uint32_t kHighHandleCount = 5000;
constexpr std::uint32_t kElevatedHandleCount = 2000;
// The DNS limits on a whole host name and on one label, which IsValidHostName enforces.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;
// The configuration key that names the domain under which digests are looked up; an empty or
// missing value turns hash lookups off.
constexpr std::string_view kDomainKey = "MALWARE_HASH_DNS_DOMAIN";

// Compared for exact equality with the lower-cased row name, so a name with only extra letters
// around one of these does not count.
constexpr std::array<std::string_view, 11> kSystemProcessNames = {
    "svchost.exe", "csrss.exe",    "winlogon.exe", "lsass.exe",   "services.exe", "smss.exe",
    "wininit.exe", "explorer.exe", "taskhost.exe", "conhost.exe", "spoolsv.exe"};
// Each keyword is searched as a substring of the lower-cased name, and the first one found names
// the reason.
constexpr std::array<std::string_view, 13> kSuspiciousKeywords = {
    "cryptolocker", "ransomware", "trojan",  "keylogger", "backdoor", "rootkit",  "virus",
    "malware",      "exploit",    "payload", "dropper",   "bot.exe",  "miner.exe"};
// Substrings searched in the lower-cased package maintainer; any hit makes CheckFileMetadata
// return true.
constexpr std::array<std::string_view, 7> kVendorWords = {
    "microsoft", "google", "mozilla", "adobe", "nvidia", "intel", "blizzard"};
// Command interpreters whose children are suspicious when they are not
// this service's own.
constexpr std::array<std::string_view, 7> kShellNames = {"cmd.exe", "powershell.exe", "sh",
                                                         "bash",    "dash",           "zsh",
                                                         "pwsh"};

// One folder heuristic. If any of its patterns occurs in the lower-cased path, the row is flagged
// with `reason`.
struct FolderRule {
  std::vector<std::string_view> patterns;  // searched in the lower-case path
  std::string_view reason;
};
// Every folder pattern in its backslash form and its slash form.
const std::vector<FolderRule>& FolderRules() {
  // The rules are tried in this order and the first match wins, so a path under a temporary folder
  // on the desktop gets the temporary-folder reason.
  static const std::vector<FolderRule> rules = {
      {{"\\temp\\", "\\tmp\\", "\\appdata\\local\\temp\\", "/temp/", "/tmp/",
        "/appdata/local/temp/", "/dev/shm/"},
       "Running from temporary folder - commonly used by malware"},
      {{"\\downloads\\", "/downloads/"}, "Running from Downloads folder - potentially untrusted source"},
      {{"\\desktop\\", "/desktop/"}, "Running from Desktop - unusual for legitimate programs"},
      {{"\\users\\public\\", "/users/public/"}, "Running from Public folder - potential security risk"},
  };
  return rules;
}
// A system process name whose path contains none of these substrings is flagged as running from a
// non-system location.
constexpr std::array<std::string_view, 10> kSystemFolders = {
    "\\system32\\", "\\syswow64\\", "\\windows\\", "/system32/", "/syswow64/",
    "/windows/",    "/usr/",        "/bin/",       "/sbin/",     "/lib/"};

std::string ToLowerCopy(std::string_view text) {
  std::string lower(text);
  // Goes through unsigned char because std::tolower is undefined for negative char values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Generic over any range of string_views, so it serves both the rule vectors and the fixed arrays.
// An empty range gives false.
bool ContainsAny(std::string_view text, const auto& patterns) {
  for (const std::string_view pattern : patterns) {
    if (text.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

void LogInfo(const std::string& message) {
  Logger::Instance().Log(LogCategory::sensors, LogLevel::INFO, message);
}

// Opens the file a check reads, under the host root, in the safe form.
std::optional<platform::OpenedFile> Open(const std::string& path, const TrustCheckSources& sources) {
  // An empty path never touches the file system. Every other path is resolved under the host root
  // before it is opened.
  if (path.empty()) return std::nullopt;
  return platform::OpenRegularFile(sources.root.Path(path));
}

bool KeepGoing(const TrustCheckSources& sources) {
  // With no callback set, work never stops early. Otherwise the callback is asked before each
  // block.
  return !sources.keep_going || sources.keep_going();
}

// The analysed path of a row: for a service host, the first listed path.
std::string AnalysedPath(const ProcessInfo& row) {
  const std::string& path = row.executable_path;
  // For a service host the executable path holds the "name: library" lines, so the first library
  // is analysed. For example, "A: /x/a.dll\nB: /y/b.dll" gives "/x/a.dll", and a single line
  // without a line feed gives everything after ": ".
  if (row.name.find("svchost.exe") == std::string::npos) return path;
  const std::size_t colon = path.find(": ");
  if (colon == std::string::npos) return path;
  const std::size_t start = colon + 2;
  const std::size_t line_break = path.find('\n');
  if (line_break != std::string::npos && line_break > colon) {
    return path.substr(start, line_break - start);
  }
  return path.substr(start);
}

void Flag(ProcessInfo& row, SecurityAnalysisWorker* worker, const std::string& path,
          std::string reason) {
  row.trust_reason = std::move(reason);
  // A flagged row shows "CHECKING" until the worker records a verdict for the path. Without a
  // worker, or with an empty path, nothing is queued and the row keeps showing it.
  row.trust_verdict = "CHECKING";
  if (worker != nullptr && !path.empty()) worker->QueueAnalysis(row.pid, path);
}

}  // namespace

TrustCheckSources SystemTrustCheckSources() {
  // Created on the first call and shared by every set of sources built later.
  static platform::PackageDatabase* packages =
      new platform::PackageDatabase(platform::HostRoot::FromEnvironment());
  // Shared by every set of sources, so the invalid-domain warning appears once per process, not
  // once per lookup.
  static const auto reported = std::make_shared<std::atomic<bool>>(false);
  TrustCheckSources sources;
  sources.root = platform::HostRoot::FromEnvironment();
  sources.packages = packages;
  sources.scanner = &platform::NoContentScanner();
  sources.resolver = &platform::SystemHashLookup();
  sources.gate = [](std::string_view host) {
    return platform::OutboundNetworkGate::Instance().CheckHost(host);
  };
  sources.processes = &platform::SystemProcessSource();
  sources.domain = [] { return Kestrune::ConfigManager::Instance().GetString(kDomainKey); };
  sources.invalid_domain_reported = reported;
  // Lets CheckProcessBehavior ignore shells that this program itself started.
  sources.self_pid = static_cast<std::uint32_t>(platform::CurrentProcessId());
  return sources;
}

TrustChecks RealTrustChecks(TrustCheckSources sources) {
  // All seven checks hold the same immutable sources, which live as long as any copy of the
  // returned checks.
  auto shared = std::make_shared<const TrustCheckSources>(std::move(sources));
  return TrustChecks{
      [shared](const std::string& path) { return ScanFileWithAmsi(path, *shared); },
      [shared](const std::string& path) { return VerifyFileSignature(path, *shared); },
      [shared](const std::string& path) { return ComputeFileEntropy(path, *shared); },
      [shared](std::uint32_t pid) { return CheckProcessBehavior(pid, *shared); },
      [shared](const std::string& path) { return CheckFileMetadata(path, *shared); },
      [shared](const std::string& path) { return ComputeFileSha256(path, *shared); },
      [shared](const std::string& digest) { return LookupMalwareHash(digest, *shared); },
  };
}

bool ScanFileWithAmsi(const std::string& path, const TrustCheckSources& sources) {
  // No scanner, or anything that keeps the scan from running, is "nothing
  // found": only a detection is false.
  if (sources.scanner == nullptr || !sources.scanner->Available()) return true;
  auto file = Open(path, sources);
  // A file that cannot be opened, is empty or is too large is not scanned and counts as clean.
  if (!file || file->size == 0 || file->size >= kMaxScanBytes) return true;
  std::vector<std::uint8_t> content(static_cast<std::size_t>(file->size));
  std::size_t done = 0;
  while (done < content.size()) {
    if (!KeepGoing(sources)) return true;
    const std::size_t want = std::min(kChunkBytes, content.size() - done);
    const ssize_t got = ::read(file->fd.get(), content.data() + done, want);
    // A read interrupted by a signal is retried. Any other error, or an early end of file, gives
    // up and reports clean.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    done += static_cast<std::size_t>(got);
  }
  const auto malware = sources.scanner->IsMalware(content, path);
  // Only a definite detection gives false. A scanner that cannot decide counts as clean.
  return !malware.value_or(false);
}

bool VerifyFileSignature(const std::string& path, const TrustCheckSources& sources) {
  if (sources.packages == nullptr) return false;
  const auto owner = sources.packages->FindOwner(path);
  // A file no package owns is unverified. So is one that cannot be opened, or whose digest cannot
  // be computed or is cancelled.
  if (!owner) return false;
  auto file = Open(path, sources);
  if (!file) return false;
  const auto md5 = platform::DigestHex(platform::DigestAlgorithm::kMd5, file->fd.get(), file->size,
                                       sources.keep_going);
  // The file counts as signed only if its MD5 equals the digest the owning package records for it.
  return md5 && *md5 == owner->md5;
}

double ComputeFileEntropy(const std::string& path, const TrustCheckSources& sources) {
  auto file = Open(path, sources);
  if (!file) return 0.0;
  std::array<std::uint64_t, 256> counts{};
  std::array<std::uint8_t, kChunkBytes> buffer{};
  std::uint64_t total = 0;
  // Reading stops at the recorded size, at a short read or error, or on cancellation (which yields
  // 0). The histogram covers only the bytes actually read.
  while (total < file->size) {
    if (!KeepGoing(sources)) return 0.0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, file->size - total));
    const ssize_t got = ::read(file->fd.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) ++counts[buffer[static_cast<std::size_t>(i)]];
    total += static_cast<std::uint64_t>(got);
  }
  if (total == 0) return 0.0;
  double entropy = 0.0;
  for (const std::uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(total);
    // Shannon entropy in bits per byte, from 0 to 8. A file with two byte values in equal shares
    // gives exactly 1.0.
    entropy -= p * std::log2(p);
  }
  return entropy;
}

bool CheckProcessBehavior(std::uint32_t pid, const TrustCheckSources& sources) {
  if (sources.processes == nullptr) return false;
  const auto process = sources.processes->Identify(pid);
  if (!process) return false;
  bool suspicious = false;
  if (process->parent_pid != 0) {
    if (const auto parent = sources.processes->Identify(process->parent_pid)) {
      const std::string name = ToLowerCopy(parent->exe_name);
      const bool shell = std::find(kShellNames.begin(), kShellNames.end(), name) != kShellNames.end();
      // A child of a command interpreter is suspicious unless that interpreter is this program's
      // own process.
      if (shell && process->parent_pid != sources.self_pid) suspicious = true;
    }
  }
  // Checked even when the parent test already marked the process suspicious, so a high count is
  // still logged.
  const std::uint32_t handles = sources.processes->HandleCount(process->token);
  if (handles > kHighHandleCount) {
    LogInfo("[SECURITY API] Unusually high handle count: " + std::to_string(handles));
    suspicious = true;
  } else if (handles > kElevatedHandleCount) {
    LogInfo("[SECURITY API] Elevated handle count: " + std::to_string(handles) + " (monitoring)");
  }
  return suspicious;
}

bool CheckFileMetadata(const std::string& path, const TrustCheckSources& sources) {
  if (path.empty()) return false;
  std::error_code ec;
  // A missing file or a failed existence check gives false and is not logged.
  if (!std::filesystem::exists(sources.root.Path(path), ec)) return false;
  const auto owner = sources.packages ? sources.packages->FindOwner(path) : std::nullopt;
  if (!owner) {
    // No package vouches for the file: the counterpart of a file without a
    // version resource. System folders are not worth a line.
    if (path.find("/usr/") == std::string::npos) {
      LogInfo("[SECURITY API] No version information found for: " + path);
    }
    return false;
  }
  const std::string maintainer = ToLowerCopy(owner->maintainer);
  return ContainsAny(maintainer, kVendorWords);
}

std::string ComputeFileSha256(const std::string& path, const TrustCheckSources& sources) {
  auto file = Open(path, sources);
  if (!file) return {};
  return platform::Sha256(file->fd.get(), file->size, sources.keep_going).value_or(std::string());
}

bool IsValidHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // An empty label, from a leading dot or two dots in a row, is rejected.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    // Letters, digits and hyphens are the only characters allowed. For example, "a_b.org" fails at
    // the underscore.
    if (!allowed || ++label > kMaxLabel) return false;
  }
  // A trailing dot leaves an empty last label and is rejected, so "example.org." fails.
  return label > 0;
}

int LookupMalwareHash(const std::string& hex_digest, const TrustCheckSources& sources) {
  if (hex_digest.empty() || !sources.domain) return -1;
  const std::optional<std::string> domain = sources.domain();
  if (!domain || domain->empty()) return -1;
  if (!IsValidHostName(*domain)) {
    // exchange returns the old value, so only the first invalid lookup logs the warning.
    if (sources.invalid_domain_reported && !sources.invalid_domain_reported->exchange(true)) {
      Logger::Instance().Log(
          LogCategory::sensors, LogLevel::WARN,
          "[SECURITY API] MALWARE_HASH_DNS_DOMAIN is not a valid host name; hash lookups are off");
    }
    return -1;
  }
  // For example, digest "ab12" with domain "d.example" queries "ab12.hash.d.example".
  const std::string name = hex_digest + ".hash." + *domain;
  // The outbound gate is consulted before any query. A refusal, a missing gate or a missing
  // resolver gives -1.
  if (!sources.gate || !sources.gate(name) || sources.resolver == nullptr) return -1;
  // 0 means listed as malware, 1 means known not listed, and -1 means no answer or the lookup was
  // not made.
  switch (sources.resolver->Lookup(name)) {
    case platform::HashLookupAnswer::kListed:
      return 0;
    case platform::HashLookupAnswer::kNotListed:
      return 1;
    case platform::HashLookupAnswer::kNoAnswer:
      break;
  }
  return -1;
}

void AnalyzeProcessPath(ProcessInfo& row, SecurityAnalysisWorker* worker) {
  // Built once: the screening runs for every row of every rebuild.
  static const std::regex kDoubleExtension(
      R"(\.[a-zA-Z]{2,5}\.(exe|scr|bat|cmd|com|pif|msi|vbs|js|jar|dll)$)",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex kDisguisedDocument(
      R"(\.(pdf|doc|docx|xls|xlsx|jpg|jpeg|png|gif|txt|mp3|mp4|avi|zip|rar|ppt|pptx)\.(exe|scr|bat|cmd|com|pif)$)",
      std::regex::ECMAScript | std::regex::icase);

  const std::string path = AnalysedPath(row);
  const std::string lower_path = ToLowerCopy(path);
  const std::string lower_name = ToLowerCopy(row.name);

  // A verdict the worker already holds for this path replaces the whole screening, so a checked
  // file is not flagged again.
  if (worker != nullptr && !path.empty() && worker->HasVerdict(path)) {
    row.trust_verdict = worker->GetVerdict(path);
    return;
  }

  // Both name patterns need two dots; most names have fewer, and skipping
  // the searches for them keeps the screening of a rebuild cheap.
  const bool two_dots = std::count(row.name.begin(), row.name.end(), '.') >= 2;
  // For example, "tool.net.exe" has two dots and matches, and gets the .NET reason because its
  // lower-cased name contains ".net.exe".
  if (two_dots && std::regex_search(row.name, kDoubleExtension)) {
    Flag(row, worker, path,
         lower_name.find(".net.exe") != std::string::npos
             ? "Suspicious .NET.EXE double extension - common malware pattern"
             : "Double file extension detected - common malware disguise");
    return;
  }
  std::smatch document;
  if (two_dots && std::regex_search(row.name, document, kDisguisedDocument)) {
    // Capture group 1 is the document extension as written in the name, such as "pdf" for
    // "a.pdf.scr".
    Flag(row, worker, path, "Executable disguised as " + document[1].str() + " file - likely malware");
    return;
  }
  for (const FolderRule& rule : FolderRules()) {
    if (ContainsAny(lower_path, rule.patterns)) {
      Flag(row, worker, path, std::string(rule.reason));
      return;
    }
  }
  // A system name with a path inside a system folder falls through to the keyword check.
  if (std::find(kSystemProcessNames.begin(), kSystemProcessNames.end(), lower_name) !=
      kSystemProcessNames.end()) {
    // No known path means there is nothing to compare, and the row is marked safe at once,
    // skipping the keyword check.
    if (path.empty()) {
      row.trust_verdict = "SAFE";
      return;
    }
    if (!ContainsAny(lower_path, kSystemFolders)) {
      Flag(row, worker, path, "CRITICAL: System process running from non-system location!");
      return;
    }
  }
  for (const std::string_view keyword : kSuspiciousKeywords) {
    if (lower_name.find(keyword) != std::string::npos) {
      Flag(row, worker, path,
           "Process name contains suspicious keyword: " + std::string(keyword));
      return;
    }
  }
  // Reached only when no rule matched. The row is marked safe without queueing any deeper check.
  row.trust_verdict = "SAFE";
}

}  // namespace kestrune::hardware
