/*
 * Builds a mirror of this machine's filesystem in which a few chosen files belong to the caller,
 * and reads process, socket and database state for the end-to-end checks. MirrorHostRoot lays out
 * real folders filled with symlinks to the machine's entries. MirrorNewProcesses is called
 * afterwards to link process folders that appeared since. The socket probes join the listening
 * rows of /proc/net/tcp and tcp6 with the socket inodes among a process's open descriptors.
 * QueryDatabase opens an existing SQLite file and returns every cell as text, and QueryText takes
 * its first cell.
 */
#include "tests/e2e/host_probes.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "Core/platform/files/host_root.h"
#include "Core/platform/storage/physical_disks.h"
#include "Core/platform/storage/volume_table.h"
#include "tests/fakes/host_tree_copy.h"

namespace kestrune::e2e {

std::unique_ptr<testing::HostTreeCopy> MirrorHostRoot(const std::string& meminfo_text,
                                                      const std::set<std::string>& own_proc_entries,
                                                      const std::vector<std::string>& own_folders) {
  namespace fs = std::filesystem;
  auto tree = std::make_unique<testing::HostTreeCopy>();
  // The mirror's own root folder on disk, found as the parent of the place where it keeps "/proc".
  const fs::path root = tree->Root().Path("/proc").parent_path();
  // Real folders of the mirror (relative to its root) -> the names in them
  // that get no link to the machine's entry.
  std::map<fs::path, std::set<std::string>> unlinked{{fs::path(), {"proc"}}, {"proc", {"meminfo"}}};
  unlinked["proc"].insert(own_proc_entries.begin(), own_proc_entries.end());
  std::set<fs::path> emptied;
  // For "var/lib/dpkg", "var" is excluded from linking in the root, "lib" in "var" and "dpkg" in
  // "var/lib", and "var/lib/dpkg" is marked as emptied. relative_path drops a leading "/", so
  // "/var/lib/dpkg" gives the same result.
  for (const std::string& folder : own_folders) {
    fs::path at;
    for (const fs::path& part : fs::path(folder).relative_path()) {
      unlinked[at].insert(part.string());
      at /= part;
      // Creating the key makes sure this folder gets made even when it excludes nothing itself.
      unlinked[at];
    }
    emptied.insert(at);
  }
  // Failures go into `error` and are not checked, so an entry that cannot be made is simply absent
  // from the mirror.
  std::error_code error;
  for (const auto& [folder, names] : unlinked) {
    fs::create_directories(root / folder, error);
    // A folder the caller fills gets no links at all.
    if (emptied.count(folder) > 0) continue;
    // The machine's folder at the same relative place; for the empty root key this is "/" itself.
    for (const auto& entry : fs::directory_iterator(fs::path("/") / folder, error)) {
      const std::string name = entry.path().filename().string();
      if (names.count(name) > 0) continue;
      fs::create_symlink(entry.path(), root / folder / name, error);
    }
  }
  // Written last as a real file; "meminfo" was excluded from linking, so nothing sits in its
  // place.
  tree->Write("/proc/meminfo", meminfo_text);
  return tree;
}

void MirrorNewProcesses(const testing::HostTreeCopy& tree) {
  namespace fs = std::filesystem;
  const fs::path proc = tree.Root().Path("/proc");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only numeric names are process folders.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code exists;
    // symlink_status looks at the link itself, so a dangling link left by an ended process still
    // counts as present and is not made again.
    if (!fs::exists(fs::symlink_status(proc / name, exists))) {
      fs::create_symlink(entry.path(), proc / name, exists);
    }
  }
}
namespace {

namespace fs = std::filesystem;

// The state column's hex value for a listening socket (TCP_LISTEN, 10).
constexpr const char* kListenState = "0A";

// Socket inodes held open by `pid`.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  // A descriptor folder that cannot be read, for a process that is gone or not ours, gives an
  // empty set.
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).string();
    if (!link_error && target.rfind("socket:[", 0) == 0) {
      // "socket:[12345]" minus its 8-character prefix and the closing bracket gives "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// "0100007F:1FBB" (IPv4) or the 32-digit IPv6 form, as printable text.
std::string PrintAddress(const std::string& raw, bool ipv6) {
  const auto colon = raw.find(':');
  const std::string address = raw.substr(0, colon);
  // The port is hex after the colon, so "1FBB" gives 8123.
  const int port = static_cast<int>(std::strtol(raw.c_str() + colon + 1, nullptr, 16));
  char text[INET6_ADDRSTRLEN] = {};
  if (!ipv6) {
    in_addr value{};
    // The kernel prints the 32-bit value in host order, so storing it back in s_addr on the same
    // machine restores the address: "0100007F" gives 127.0.0.1.
    value.s_addr = static_cast<std::uint32_t>(std::strtoul(address.c_str(), nullptr, 16));
    inet_ntop(AF_INET, &value, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  in6_addr value{};
  // The IPv6 form is four 8-digit words, each printed the same way, so copying each word's bytes
  // in place rebuilds the address.
  for (int word = 0; word < 4; ++word) {
    const std::uint32_t part =
        static_cast<std::uint32_t>(std::strtoul(address.substr(word * 8, 8).c_str(), nullptr, 16));
    std::memcpy(&value.s6_addr[word * 4], &part, 4);
  }
  // An IPv4 address on a dual-stack socket (gRPC binds them so) is that
  // IPv4 address.
  if (IN6_IS_ADDR_V4MAPPED(&value)) {
    inet_ntop(AF_INET, &value.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &value, text, sizeof text);
  std::string printed = "[";
  printed.append(text).append("]:").append(std::to_string(port));
  return printed;
}

// Listening (address, inode) pairs of one /proc/net table.
std::vector<std::pair<std::string, std::string>> Listeners(const char* table) {
  std::vector<std::pair<std::string, std::string>> found;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The tenth column is the socket inode, which is the number that SocketInodes extracts.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == kListenState) found.emplace_back(local, inode);
  }
  return found;
}

}  // namespace

bool AllThreadsExiting(pid_t pid) {
  // The kernel sets PF_EXITING as a thread enters its exit.
  constexpr unsigned long kExiting = 0x4;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the thread is gone
    // "tid (comm) state ppid pgrp session tty_nr tpgid flags ...": the
    // name may hold spaces and parentheses, so count from its last ")".
    const std::size_t close = line.rfind(')');
    // A stat line with no ")" is read as a thread that is not exiting.
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    std::string skipped;
    unsigned long flags = 0;
    fields >> state;
    // Skips ppid, pgrp, session, tty_nr and tpgid to reach flags.
    for (int i = 0; i < 5; ++i) fields >> skipped;
    if (!(fields >> flags)) return false;
    // A single live thread without the flag makes the whole process not exiting.
    if (state != 'Z' && state != 'X' && (flags & kExiting) == 0) return false;
  }
  // A task folder that cannot be read, as when the process is gone, leaves the loop empty and
  // counts as exiting.
  return true;
}

std::set<std::string> ListeningSockets(std::optional<pid_t> pid) {
  // With no pid every listener is kept. With a pid, only listeners whose inode is among its
  // descriptors are kept.
  const std::set<std::string> owned = pid ? SocketInodes(*pid) : std::set<std::string>{};
  std::set<std::string> sockets;
  for (const auto& [table, ipv6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    for (const auto& [local, inode] : Listeners(table)) {
      if (pid && owned.count(inode) == 0) continue;
      sockets.insert(PrintAddress(local, ipv6));
    }
  }
  return sockets;
}

std::set<std::string> RawIpv4Listeners() {
  std::set<std::string> raw;
  for (const auto& [local, inode] : Listeners("/proc/net/tcp")) raw.insert(local);
  return raw;
}

std::vector<std::vector<std::string>> QueryDatabase(const fs::path& file, const std::string& sql,
                                                    std::string* error) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE, a missing file fails instead of creating an empty database. db is
  // closed even on failure.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 5 s on a lock held by the service's writer before a step gives up as busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // Stops at the first result that is not a row, so an error partway through returns the rows read
  // so far and leaves `error` untouched.
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const auto* text = sqlite3_column_text(statement, column);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::string QueryText(const fs::path& file, const std::string& sql) {
  const auto rows = QueryDatabase(file, sql);
  // Cannot tell a failed query from one that returned no rows, since both give "".
  return rows.empty() || rows.front().empty() ? "" : rows.front().front();
}

std::string RootDiskName() {
  // Only answers when the volume named "C:" is mounted at "/". Its device is mapped to a disk
  // number and then to that disk's name.
  const std::optional<platform::Volume> c = platform::VolumeTable().Find("C:");
  if (!c || c->mount_path != "/") return "";
  const platform::HostRoot host;
  const platform::PhysicalDisks disks(host);
  return disks.NameOf(disks.DiskNumberFor(c->device));
}

}  // namespace kestrune::e2e
