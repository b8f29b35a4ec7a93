/*
 * Lists the IPv4 TCP and UDP socket inodes and maps them to the processes that hold them, through
 * a cache filled by walking every /proc/<pid>/fd. CountEndpoints and OwnersOf take the same path
 * under mutex_: WalkIfMissing may rebuild the cache, then the caller records its own last set of
 * inodes, and Prune drops anything outside the union of both sets. The TCP lister runs under
 * list_mutex_ before mutex_ is taken, so a slow sweep does not block OwnersOf. Inodes a walk could
 * not place go into unowned_, so they start no further walks.
 */
#include "Core/platform/net/socket_owner_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/text_fields.h"
#include "Core/platform/net/sock_diag_source.h"
#include "Core/platform/net/tcp_socket_sweeper.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Zero-based index, so this is the tenth whitespace-separated field of a row.
constexpr std::size_t kInodeColumn = 9;
constexpr std::size_t kTableMaxBytes = 64u << 20;
constexpr std::string_view kSocketPrefix = "socket:[";
constexpr auto kWalkInterval = std::chrono::seconds(1);

// A missing or unreadable table yields no inodes rather than an error.
std::vector<std::uint64_t> ReadInodes(const HostRoot& root, std::string_view table) {
  const auto text = ReadTextFile(root.Path(table), kTableMaxBytes);
  return text ? ParseSocketInodes(*text) : std::vector<std::uint64_t>{};
}

}  // namespace

std::vector<std::uint64_t> ParseSocketInodes(std::string_view table) {
  std::vector<std::uint64_t> inodes;
  const std::vector<std::string_view> lines = SplitLines(table);
  for (std::size_t i = 1; i < lines.size(); ++i) {  // line 0 is the header
    const std::vector<std::string_view> fields = SplitFields(lines[i]);
    // Rows with fewer than ten fields are skipped.
    if (fields.size() <= kInodeColumn) continue;
    const auto inode = ParseUnsigned(fields[kInodeColumn]);
    if (inode && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

std::function<std::optional<std::vector<std::uint64_t>>()> KernelTcpInodeLister() {
  // The sweeper reads the source from the lister's calls, which the table
  // serialises.
  struct Lister {
    LinuxSockDiagSource source;
    TcpSocketSweeper sweeper{source};
    bool opened = false;
  };
  // Shared so that every copy of the returned function uses one source, one sweeper and one opened
  // flag.
  auto lister = std::make_shared<Lister>();
  return [lister]() -> std::optional<std::vector<std::uint64_t>> {
    if (!lister->opened) {
      // opened stays false on failure, so the next call tries to open again.
      if (lister->source.Open() != 0) return std::nullopt;
      lister->opened = true;
    }
    const TcpSocketDump dump = lister->sweeper.Sweep();
    if (dump.error != 0) return std::nullopt;
    std::vector<std::uint64_t> inodes;
    inodes.reserve(dump.sockets.size());
    for (const TcpSocketCounters& socket : dump.sockets) {
      // Only IPv4 sockets are kept, matching the IPv4-only /proc/net/tcp fallback.
      if (socket.family == AF_INET && socket.inode != 0) inodes.push_back(socket.inode);
    }
    return inodes;
  };
}

SocketOwnerTable::SocketOwnerTable(HostRoot root, const Clock& clock, TcpInodeLister list_tcp)
    : root_(std::move(root)), clock_(clock), list_tcp_(std::move(list_tcp)) {}

void SocketOwnerTable::WalkIfMissing(const std::vector<std::uint64_t>& inodes) {
  const auto unknown = [&](std::uint64_t inode) {
    return !owners_.contains(inode) && !unowned_.contains(inode);
  };
  // When every inode is cached or already known to be unowned, there is no walk and the clock is
  // not read.
  if (std::none_of(inodes.begin(), inodes.end(), unknown)) return;
  const Clock::SteadyTime now = clock_.SteadyNow();
  // A throttled call leaves its unknown inodes unknown, so a later call retries them once the
  // second has passed.
  if (last_walk_ && now - *last_walk_ < kWalkInterval) return;
  last_walk_ = now;
  ++walks_;
  // The cache is rebuilt from scratch, so owners of closed sockets do not survive a walk.
  owners_.clear();
  Walk();
  std::erase_if(unowned_, [&](std::uint64_t inode) { return owners_.contains(inode); });
  // Example: with 7 requested and no process showing socket:[7], 7 joins unowned_ and stops
  // causing walks until Prune forgets it.
  for (const std::uint64_t inode : inodes) {
    if (!owners_.contains(inode)) unowned_.insert(inode);
  }
}

void SocketOwnerTable::Walk() {
  std::error_code ec;
  fs::directory_iterator processes(root_.Path("/proc"), ec);
  for (; !ec && processes != fs::directory_iterator(); processes.increment(ec)) {
    const auto pid = ParseUnsigned(processes->path().filename().native());
    // Entries such as "self" do not parse as numbers and are skipped, as are pid 0 and values too
    // large for uint32.
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    std::error_code fd_ec;
    // An unreadable fd folder (another user's process, or one that exited) skips only that
    // process.
    fs::directory_iterator fds(processes->path() / "fd", fd_ec);
    for (; !fd_ec && fds != fs::directory_iterator(); fds.increment(fd_ec)) {
      std::error_code link_ec;
      // A descriptor closed during the walk has no link any more: skipped.
      const std::string link = fs::read_symlink(fds->path(), link_ec).native();
      if (link_ec || !link.starts_with(kSocketPrefix) || !link.ends_with(']')) continue;
      // For "socket:[4242]" the substring starts after the 8-character prefix and drops the
      // closing bracket, giving "4242".
      const auto inode = ParseUnsigned(std::string_view(link).substr(
          kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1));
      // One entry per descriptor, so a process holding a socket on two descriptors is listed
      // twice.
      if (inode) owners_[*inode].push_back(static_cast<std::uint32_t>(*pid));
    }
  }
}

std::map<std::uint32_t, std::uint32_t> SocketOwnerTable::CountEndpoints() {
  std::optional<std::vector<std::uint64_t>> listed;
  if (list_tcp_) {
    std::lock_guard lock(list_mutex_);
    listed = list_tcp_();
  }
  std::vector<std::uint64_t> inodes =
      listed ? std::move(*listed) : ReadInodes(root_, "/proc/net/tcp");
  const std::vector<std::uint64_t> udp = ReadInodes(root_, "/proc/net/udp");
  inodes.insert(inodes.end(), udp.begin(), udp.end());

  std::lock_guard lock(mutex_);
  WalkIfMissing(inodes);
  endpoint_inodes_ = std::unordered_set<std::uint64_t>(inodes.begin(), inodes.end());
  Prune();

  std::map<std::uint32_t, std::uint32_t> counts;
  // Example: inode 9 held by pids 100 and 200, and inode 11 held by 100, give {100: 2, 200: 1}.
  for (const std::uint64_t inode : inodes) {
    const auto found = owners_.find(inode);
    if (found == owners_.end()) continue;
    for (const std::uint32_t pid : found->second) ++counts[pid];
  }
  return counts;
}

std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> SocketOwnerTable::OwnersOf(
    const std::vector<std::uint64_t>& inodes) {
  std::lock_guard lock(mutex_);
  WalkIfMissing(inodes);
  // This replaces the previous sample set, so Prune keeps only the inodes of this call and of the
  // last CountEndpoints.
  sampled_inodes_ = std::unordered_set<std::uint64_t>(inodes.begin(), inodes.end());
  Prune();
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners;
  for (const std::uint64_t inode : inodes) {
    const auto found = owners_.find(inode);
    if (found != owners_.end()) owners.emplace(inode, found->second);
  }
  return owners;
}

std::uint64_t SocketOwnerTable::WalkCount() const {
  std::lock_guard lock(mutex_);
  return walks_;
}

void SocketOwnerTable::Prune() {
  const auto gone = [&](std::uint64_t inode) {
    return !endpoint_inodes_.contains(inode) && !sampled_inodes_.contains(inode);
  };
  // Runs after WalkIfMissing, so a freshly walked cache is trimmed to the inodes that either
  // caller still watches.
  std::erase_if(owners_, [&](const auto& item) { return gone(item.first); });
  std::erase_if(unowned_, gone);
}

}  // namespace kestrune::platform
