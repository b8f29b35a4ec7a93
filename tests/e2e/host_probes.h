#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune::testing {
class HostTreeCopy;
}

namespace kestrune::e2e {

// A host root that is this machine but for a few files: a link for every
// top-level entry of "/" except "proc", and a real "proc" folder with a
// link for every entry of "/proc" except "meminfo", which holds
// `meminfo_text`, and the entries named in `own_proc_entries` ("stat"),
// which the caller writes. Point the service's KESTRUNE_HOST_ROOT at its
// Root() to give it a chosen memory reading.
//
// Each host path of `own_folders` ("var/lib/dpkg") is an empty real folder
// that the caller fills. Every folder on the way to it ("var", "var/lib")
// is a real folder too, whose other entries stay links to the machine's.
std::unique_ptr<testing::HostTreeCopy> MirrorHostRoot(
    const std::string& meminfo_text, const std::set<std::string>& own_proc_entries = {},
    const std::vector<std::string>& own_folders = {});

// Links into the mirror's "proc" the process folders of "/proc" that
// appeared after MirrorHostRoot made it, so the service also sees processes
// started later. Those of processes that have ended stay as dangling links,
// which the service skips as it skips any process that ends while it reads.
void MirrorNewProcesses(const testing::HostTreeCopy& tree);

// Whether process `pid` can run none of its own code any more: every one of
// its threads has begun to exit (the kernel's PF_EXITING flag) or is a
// zombie, or the process is gone.
bool AllThreadsExiting(pid_t pid);

// The TCP sockets listening on this machine (IPv4 and IPv6) as
// "address:port" ("127.0.0.1:8123", "0.0.0.0:50051", "[::]:80"), only
// those of process `pid` when it is given. An IPv4-mapped IPv6 address
// (a dual-stack socket bound to an IPv4 address) is written as that IPv4
// address.
std::set<std::string> ListeningSockets(std::optional<pid_t> pid = std::nullopt);

// The listening entries of /proc/net/tcp as its raw "ADDR:PORT" texts
// ("0100007F:C383").
std::set<std::string> RawIpv4Listeners();

// Rows of a query on a database file, opened without creating it; each cell as text,
// NULL as "<null>". Empty when the file cannot be opened or the query
// fails (the error is put in `error` when given).
std::vector<std::vector<std::string>> QueryDatabase(const std::filesystem::path& file,
                                                    const std::string& sql,
                                                    std::string* error = nullptr);

// The first cell of the first row, or "" when there is none.
std::string QueryText(const std::filesystem::path& file, const std::string& sql);

// The kernel name of the disk behind "/" ("vda", "nvme0n1") when "/" is
// C: on one block device, or "" (a container, an overlay root).
std::string RootDiskName();

}  // namespace kestrune::e2e
