#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "Core/platform/base/environment.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFeedManifestName = "manifest.pb";
constexpr const char* kFeedRootVariable = "KESTRUNE_FEED_ROOT";
constexpr const char* kFeedDefaultChannel = "stable";
constexpr std::size_t kFeedCopyBlock = 32768;

void FeedLog(LogLevel level, const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, level, text);
}

bool IsFeedHttpUrl(std::string_view text) {
  return StartsWithIgnoreCase(text, "http://") || StartsWithIgnoreCase(text, "https://");
}

// Whoever can alter a plain-http answer chooses the manifest's digests, and
// so the code this service runs: only https, or http that never leaves the
// machine. The host is read conservatively: plain http with user
// information ("@") is refused rather than guessing which host the client
// would contact.
bool IsFeedUrlTrusted(std::string_view url) {
  if (StartsWithIgnoreCase(url, "https://")) return true;
  if (!StartsWithIgnoreCase(url, "http://")) return false;
  std::string_view authority = url.substr(std::string_view("http://").size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return kestrune::platform::OutboundNetworkGate::IsLoopbackHost(host);
}

// The cache name of a downloaded URL: its last segment without query and
// fragment.
std::string FeedFileNameOfUrl(const std::string& url) {
  const std::size_t slash = url.find_last_of("/\\");
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  name = name.substr(0, name.find('?'));
  name = name.substr(0, name.find('#'));
  if (name.empty()) name = "package.bin";
  return name;
}

// A name that would leave the cache folder or name the folder itself.
bool IsUnusableCacheName(const fs::path& name) {
  return name.empty() || name == "." || name == "..";
}

// Reads a whole number from the start of a version field: an optional "-",
// then digits up to the first other character. 0 without a digit or when
// the value does not fit 32 bits.
std::int32_t FeedVersionNumber(std::string_view field) {
  std::size_t at = 0;
  const bool negative = !field.empty() && field.front() == '-';
  if (negative) ++at;
  constexpr std::int64_t kBeyondAnyInt32 = std::int64_t{1} << 31;
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at, ++digits) {
    value = value * 10 + (field[at] - '0');
    if (value > kBeyondAnyInt32) return 0;
  }
  if (digits == 0) return 0;
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

// The temporary file of one transfer, "<name>.<16 hex>.part" beside its
// final name. Each transfer has its own, so two checks or fetches never
// write one file, and a final name only ever holds a complete body: the
// file is renamed there by Commit and removed on every other path.
class FeedPartFile {
 public:
  FeedPartFile() = default;
  FeedPartFile(const FeedPartFile&) = delete;
  FeedPartFile& operator=(const FeedPartFile&) = delete;
  ~FeedPartFile() { Discard(); }

  // Creates the file (O_EXCL, 0600) beside `target`; false when no name
  // could be taken.
  bool Create(const fs::path& target, const std::function<std::uint64_t()>& next_random) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof(suffix), ".%016llx.part",
                    static_cast<unsigned long long>(next_random()));
      fs::path candidate = target;
      candidate += suffix;
      const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int fd() const { return fd_.get(); }

  // The first `size` bytes written; false when they cannot all be read.
  bool ReadBack(std::uint64_t size, std::string& bytes) const {
    bytes.assign(size, '\0');
    std::uint64_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd_.get(), bytes.data() + done, size - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  // Closes the file and renames it to `target`, replacing an older one.
  bool Commit(const fs::path& target) {
    if (::close(fd_.release()) != 0) return false;
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  void Discard() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  kestrune::platform::UniqueFd fd_;
  fs::path path_;
};

using PackageFetch = UpdateManager::PackageFetch;

// Downloads `url` into a fresh part file beside `target`, at most
// `max_bytes` of body (0: no cap). Fetched only for a complete body (2xx,
// and exactly the announced length when one was given); `size` then holds
// its length. Otherwise the part file is discarded by its owner.
PackageFetch FeedDownloadToPart(const kestrune::platform::HttpClient& http, const std::string& url,
                                const fs::path& target, const DownloadProgress& progress,
                                std::uint64_t max_bytes,
                                const std::function<std::uint64_t()>& next_random,
                                FeedPartFile& part, std::uint64_t& size) {
  if (!IsFeedUrlTrusted(url)) {
    FeedLog(LogLevel::WARN,
            "Package URL " + url + " refused: plain http is only allowed for loopback hosts");
    return PackageFetch::kUnavailable;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);  // a failure shows at the create below
  if (!part.Create(target, next_random)) return PackageFetch::kUnavailable;
  kestrune::platform::HttpDownloadRequest request;
  request.url = url;
  request.fd = part.fd();
  request.progress = progress;
  request.max_bytes = max_bytes;
  const kestrune::platform::HttpDownloadResult result = http.Download(request);
  if (result.failure == kestrune::platform::HttpFailure::kTooLarge) return PackageFetch::kOversized;
  if (!result.complete) return PackageFetch::kUnavailable;
  size = result.bytes_written;
  return PackageFetch::kFetched;
}

// Copies a local file into the cache through a part file, as downloads are
// stored, and under the same cap.
PackageFetch FeedCopyLocalFile(const fs::path& source, const fs::path& target,
                               std::uint64_t max_bytes,
                               const std::function<std::uint64_t()>& next_random) {
  kestrune::platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return PackageFetch::kUnavailable;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  FeedPartFile part;
  if (!part.Create(target, next_random)) return PackageFetch::kUnavailable;
  std::string block(kFeedCopyBlock, '\0');
  std::uint64_t copied = 0;
  while (true) {
    const ssize_t got = ::read(in.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return PackageFetch::kUnavailable;
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    if (max_bytes > 0 && copied > max_bytes) return PackageFetch::kOversized;
    if (kestrune::platform::WriteAll(part.fd(), std::string_view(block.data(), static_cast<std::size_t>(got))) != 0) {
      return PackageFetch::kUnavailable;
    }
  }
  return part.Commit(target) ? PackageFetch::kFetched : PackageFetch::kUnavailable;
}

}  // namespace

ParsedVersion ParseVersion(std::string version) {
  ParsedVersion parsed;
  const std::size_t plus = version.find('+');
  if (plus != std::string::npos) {
    const std::string_view build = std::string_view(version).substr(plus + 1);
    if (!build.empty()) parsed.build = FeedVersionNumber(build);
    parsed.core = version.substr(0, plus);
  } else {
    parsed.core = version;
  }
  std::int32_t* const numbers[] = {&parsed.major, &parsed.minor, &parsed.patch};
  std::string_view rest = parsed.core;
  for (std::int32_t* number : numbers) {
    const std::size_t dot = rest.find('.');
    *number = FeedVersionNumber(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  parsed.raw = std::move(version);
  return parsed;
}

bool IsNewerVersion(const std::string& candidate, const std::string& installed) {
  const ParsedVersion a = ParseVersion(candidate);
  const ParsedVersion b = ParseVersion(installed);
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  if (a.core == b.core) return a.build > b.build;
  return a.core > b.core;  // byte-wise: char_traits<char> compares as unsigned char
}

std::string JoinFeedUrl(const std::string& root, const std::string& relative) {
  if (IsFeedHttpUrl(relative) || root.empty() || !IsFeedHttpUrl(root)) return relative;
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  const bool root_ends = is_separator(root.back());
  const bool relative_starts = !relative.empty() && is_separator(relative.front());
  if (!root_ends && !relative_starts) return root + "/" + relative;
  if (root_ends && relative_starts) return root + relative.substr(1);
  return root + relative;
}

std::string AppendCacheBuster(const std::string& url, std::int64_t ticks) {
  try {
    const std::string separator = url.find('?') != std::string::npos ? "&t=" : "?t=";
    return url + separator + std::to_string(ticks / 10'000);
  } catch (...) {
    return url;
  }
}

std::vector<std::string> UpdateManager::FeedRoots(const ConfigSettings& settings) const {
  std::vector<std::string> roots;
  const auto consider = [&roots](std::string root) {
    if (!IsFeedHttpUrl(root)) return;  // a folder path, as the default setting: silently unused
    if (!IsFeedUrlTrusted(root)) {
      FeedLog(LogLevel::WARN, "Update feed root " + root +
                                  " refused: plain http is only allowed for loopback hosts");
      return;
    }
    roots.push_back(std::move(root));
  };
  if (std::optional<std::string> variable = environment_.Get(kFeedRootVariable)) {
    consider(std::move(*variable));
  }
  consider(settings.updateFeedRoot);
  consider(built_in_feed_root_ +
           (settings.updateChannel.empty() ? std::string(kFeedDefaultChannel) : settings.updateChannel));
  return roots;
}

std::optional<kestrune::update::Manifest> UpdateManager::LoadManifest() {
  // The keys are read afresh for every check: a key installed (or removed)
  // counts from the next check on, without a restart.
  const UpdateKeyRing keys = UpdateKeyRing::Load(data_folder_, built_in_update_key_, ::geteuid());
  if (keys.Empty()) {
    FeedLog(LogLevel::ERROR, "No trusted update key: update checks are off");
    return std::nullopt;
  }
  const ConfigSettings settings = settings_();
  for (const std::string& root : FeedRoots(settings)) {
    bool unavailable = false;
    std::optional<kestrune::update::Manifest> manifest = LoadManifestFrom(root, keys, unavailable);
    if (unavailable) continue;
    if (!manifest) return std::nullopt;
    const std::string channel = ToLower(manifest->channel());
    const std::string configured = ToLower(settings.updateChannel);
    if (!channel.empty() && !configured.empty() && channel != configured) {
      FeedLog(LogLevel::WARN, "Manifest channel '" + channel + "' does not match configured channel '" +
                                  configured + "'");
    }
    return manifest;
  }
  FeedLog(LogLevel::ERROR, "Remote manifest not available (no update feed reachable)");
  return std::nullopt;
}

std::optional<kestrune::update::Manifest> UpdateManager::LoadManifestFrom(const std::string& root,
                                                                          const UpdateKeyRing& keys,
                                                                          bool& unavailable) {
  unavailable = false;
  const fs::path cache = GetCacheDir();
  // The file `name` of the root, read whole into `bytes` through a part
  // file of its own: another check may replace the cached copy at any
  // moment, so each check reads the bytes it downloaded itself.
  const auto fetch = [&](const char* name, FeedPartFile& part, std::string& bytes,
                         std::string& url) {
    url = AppendCacheBuster(JoinFeedUrl(root, name), NowTicks());
    std::uint64_t size = 0;
    return FeedDownloadToPart(http_, url, cache / name, {}, kMaxManifestBytes, next_random_, part,
                              size) == PackageFetch::kFetched &&
           part.ReadBack(size, bytes);
  };
  FeedPartFile part;
  std::string bytes;
  std::string url;
  if (!fetch(kFeedManifestName, part, bytes, url)) {
    FeedLog(LogLevel::WARN, "Remote manifest unavailable at " + url + " (trying next)");
    unavailable = true;
    return std::nullopt;
  }

  // The signature comes from the same root, right after the manifest, and
  // is checked before a byte of the manifest is parsed.
  FeedPartFile signature_part;
  std::string signature;
  if (!fetch(kManifestSignatureName, signature_part, signature, url)) {
    FeedLog(LogLevel::ERROR, "Manifest signature missing");
    return std::nullopt;
  }
  if (signature.size() != kestrune::platform::Ed25519PublicKey::kSignatureBytes) {
    FeedLog(LogLevel::ERROR, "Manifest signature malformed");
    return std::nullopt;
  }
  if (!keys.Verifies(bytes, signature)) {
    FeedLog(LogLevel::ERROR, "Manifest signature invalid");
    return std::nullopt;
  }

  kestrune::update::Manifest manifest;
  if (!manifest.ParseFromString(bytes)) {
    FeedLog(LogLevel::ERROR, "Failed to parse manifest protobuf");
    return std::nullopt;
  }
  // A signed manifest stays signed forever: without this, an older one,
  // with the versions and digests of its day, could be served again.
  std::optional<std::int64_t> last;
  if (!ReadLastManifestTimestamp(registry_, last)) return std::nullopt;
  if (last && manifest.timestamp_unix() < *last) {
    FeedLog(LogLevel::ERROR, "Manifest older than the last accepted one");
    return std::nullopt;
  }
  // A manifest without a time (0) has nothing to record.
  if (manifest.timestamp_unix() > last.value_or(0) &&
      !WriteLastManifestTimestamp(registry_, manifest.timestamp_unix())) {
    return std::nullopt;
  }
  part.Commit(cache / kFeedManifestName);  // the copies in the cache are informative only
  signature_part.Commit(cache / kManifestSignatureName);
  return manifest;
}

std::optional<UpdatePlan> UpdateManager::BuildPlan() {
  FeedLog(LogLevel::INFO, "Building update plan...");
  std::optional<kestrune::update::Manifest> manifest = LoadManifest();
  if (!manifest) {
    Publish(UpdateStage::Failed, "Failed to load update manifest", "", 0.0, true);
    return std::nullopt;
  }
  InstalledVersions installed;
  if (!ReadInstalledVersions(registry_, installed)) {
    Publish(UpdateStage::Failed, "Failed to read installed versions", "", 0.0, true);
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    installed_cache_ = installed;
  }

  UpdatePlan plan;
  plan.manifest = std::move(*manifest);
  for (const kestrune::update::Component& entry : plan.manifest.components()) {
    if (entry.name() == kestrune::update::COMPONENT_NAME_UNSPECIFIED) continue;
    const auto found = installed.versions.find(entry.name());
    const std::string installed_text = found == installed.versions.end() ? std::string() : found->second;
    if (!IsNewerVersion(entry.version(), installed_text)) continue;
    ComponentUpdate update;
    update.component = entry;
    update.installed_version = installed_text;
    update.package_source = entry.package_url();
    plan.components.push_back(std::move(update));
  }

  const bool any = plan.HasUpdates();
  Publish(UpdateStage::Checking, any ? "Updates available" : "No updates available", "", 0.0, !any);
  {
    std::lock_guard lock(mutex_);
    last_plan_ = plan;
  }
  FeedLog(LogLevel::INFO, "Update plan built: " + std::to_string(plan.components.size()) + " component(s)");
  return plan;
}

std::optional<UpdatePlan> UpdateManager::CheckForUpdates(bool /*manual*/) {
  UpdaterRunning();  // reaps an updater that has ended
  std::optional<UpdatePlan> plan = BuildPlan();
  if (plan) {
    std::lock_guard lock(mutex_);
    last_plan_ = *plan;
  }
  return plan;
}

bool UpdateManager::FetchToFile(const std::string& source, const fs::path& folder, fs::path& out,
                                const DownloadProgress& progress, std::uint64_t max_bytes) {
  return FetchToFileChecked(source, folder, out, progress, max_bytes) == PackageFetch::kFetched;
}

bool UpdateManager::DownloadToFile(const std::string& url, const fs::path& target,
                                   const DownloadProgress& progress, std::uint64_t max_bytes) {
  return DownloadToFileChecked(url, target, progress, max_bytes) == PackageFetch::kFetched;
}

PackageFetch UpdateManager::FetchToFileChecked(const std::string& source, const fs::path& folder,
                                               fs::path& out, const DownloadProgress& progress,
                                               std::uint64_t max_bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the transfer
  if (IsFeedHttpUrl(source)) {
    const fs::path name = FeedFileNameOfUrl(source);
    if (IsUnusableCacheName(name)) return PackageFetch::kUnavailable;
    const fs::path target = folder / name;
    const PackageFetch fetched = DownloadToFileChecked(source, target, progress, max_bytes);
    if (fetched == PackageFetch::kFetched) out = target;
    return fetched;
  }

  const fs::path local(source);
  std::error_code status_error;
  const fs::file_status status = fs::status(local, status_error);
  if (status_error) {
    const int code = status_error.value();
    if (status_error.category() == std::generic_category() &&
        (code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP)) {
      return PackageFetch::kUnavailable;
    }
    throw fs::filesystem_error("exists", local, status_error);
  }
  if (!fs::is_regular_file(status) || IsUnusableCacheName(local.filename())) {
    return PackageFetch::kUnavailable;
  }
  const fs::path target = folder / local.filename();
  const PackageFetch copied = FeedCopyLocalFile(local, target, max_bytes, next_random_);
  if (copied == PackageFetch::kFetched) out = target;
  return copied;
}

PackageFetch UpdateManager::DownloadToFileChecked(const std::string& url, const fs::path& target,
                                                  const DownloadProgress& progress,
                                                  std::uint64_t max_bytes) {
  try {
    FeedPartFile part;
    std::uint64_t size = 0;
    const PackageFetch fetched =
        FeedDownloadToPart(http_, url, target, progress, max_bytes, next_random_, part, size);
    if (fetched != PackageFetch::kFetched) return fetched;
    return part.Commit(target) ? PackageFetch::kFetched : PackageFetch::kUnavailable;
  } catch (...) {
    return PackageFetch::kUnavailable;
  }
}

bool UpdateManager::EnsureLocalPackage(const kestrune::update::Component& component, fs::path& out) {
  return FetchPackage(component, out) == PackageFetch::kFetched;
}

PackageFetch UpdateManager::FetchPackage(const kestrune::update::Component& component, fs::path& out) {
  const ConfigSettings settings = settings_();
  const std::string id = ComponentLabel(component);
  const std::string& location = component.package_url();
  // A listener that throws must not end the fetch.
  const auto publish = [this, &id](std::string message, double progress) {
    try {
      Publish(UpdateStage::Downloading, std::move(message), id, progress, false);
    } catch (...) {
    }
  };
  const DownloadProgress report = [this, &id](std::uint64_t received, std::uint64_t total) {
    try {
      std::string text = "Downloading...";
      if (total > 0) {
        char sizes[96];
        std::snprintf(sizes, sizeof(sizes), "Downloading (%.1f/%.1f MB)",
                      static_cast<double>(received) / 1048576.0, static_cast<double>(total) / 1048576.0);
        text = sizes;
      }
      const double share = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
      Publish(UpdateStage::Downloading, AttachDetail(text, id), id, share, false);
    } catch (...) {
    }
  };

  const fs::path cache = GetCacheDir();
  const std::uint64_t declared = component.size();
  const auto oversized = [&] {
    FeedLog(LogLevel::ERROR, "Package size mismatch for component " + id);
    return PackageFetch::kOversized;
  };
  fs::path fetched;
  if (IsFeedHttpUrl(location)) {
    publish("Downloading package from " + location, 0.0);
    const PackageFetch result = FetchToFileChecked(location, cache, fetched, report, declared);
    if (result == PackageFetch::kOversized) return oversized();
    if (result != PackageFetch::kFetched) {
      FeedLog(LogLevel::ERROR, "Failed to download package from " + location);
      return PackageFetch::kUnavailable;
    }
  } else {
    bool delivered = false;
    for (const std::string& root : FeedRoots(settings)) {
      const std::string url = AppendCacheBuster(JoinFeedUrl(root, location), NowTicks());
      publish("Downloading package from " + url, 0.0);
      const PackageFetch result = FetchToFileChecked(url, cache, fetched, report, declared);
      // A root that serves more than the signed manifest declares serves
      // something else: refused, as a wrong digest is, not passed over.
      if (result == PackageFetch::kOversized) return oversized();
      if (result == PackageFetch::kFetched) {
        delivered = true;
        break;
      }
      FeedLog(LogLevel::WARN, "Package not available at " + url + " (trying next)");
    }
    if (!delivered) {
      FeedLog(LogLevel::ERROR, "Package '" + location + "' not available from remote feed(s)");
      return PackageFetch::kUnavailable;
    }
  }
  publish("Package fetched: " + fetched.filename().string(), 1.0);
  out = fetched;
  return PackageFetch::kFetched;
}

}  // namespace Kestrune
