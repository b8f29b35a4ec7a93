/*
 * Maps a pipe name, made of kPipeNamePrefix followed by NAME, to a local socket path under the
 * product data folder's pipes folder. It also checks or creates that pipes folder. The name is
 * checked so the path cannot leave the pipes folder, and the whole path must fit a local socket
 * address. The folder checks require a real directory, not a link, owned by the effective user,
 * with no access for group or others. Each failure returns readable error text.
 */
#include "Core/platform/net/pipe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/net/socket_io.h"

namespace kestrune::platform {
namespace fs = std::filesystem;

PipePathResult PipeSocketPath(std::string_view pipe_name, const fs::path& product_folder) {
  PipePathResult result;
  // The prefix must match exactly, case included; substr clamps, so shorter input simply fails the
  // comparison.
  if (pipe_name.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix) {
    result.error = "not a pipe name (expected \\\\.\\pipe\\NAME): " + std::string(pipe_name);
    return result;
  }
  const std::string_view name = pipe_name.substr(kPipeNamePrefix.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    result.error = "invalid pipe name: " + std::string(pipe_name);
    return result;
  }
  fs::path path = product_folder / kPipesFolderName / fs::path(std::string(name));
  // Compares the path's byte length with the limit.
  if (path.native().size() > kMaxUnixSocketPathLength) {
    result.error = "socket path is " + std::to_string(path.native().size()) +
                   " bytes, longer than the " + std::to_string(kMaxUnixSocketPathLength) +
                   " bytes a local socket address holds: " + path.string();
    return result;
  }
  result.path = std::move(path);
  return result;
}

PipePathResult PipeSocketPath(std::string_view pipe_name, const Environment& env,
                              const ElevationProbe& elevation) {
  // No product folder means no path can be built.
  const auto product = ProductFolder(env, elevation);
  if (!product) {
    PipePathResult result;
    result.error = "no data folder (ProgramData, HOME and XDG_DATA_HOME are unset)";
    return result;
  }
  return PipeSocketPath(pipe_name, *product);
}

bool CheckPipesFolder(const fs::path& folder, std::string& error) {
  struct stat st {};
  // lstat reports a symbolic link instead of following it, so the link check below can see it.
  if (::lstat(folder.c_str(), &st) != 0) {
    error = "cannot inspect " + folder.string() + ": " + SystemErrorText(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    error = folder.string() + " is a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = folder.string() + " is not a directory";
    return false;
  }
  // The folder must belong to the effective user.
  if (st.st_uid != ::geteuid()) {
    error = folder.string() + " is owned by uid " + std::to_string(st.st_uid) +
            ", not by uid " + std::to_string(::geteuid());
    return false;
  }
  // Any group or other permission bit fails: mode 0750 is rejected and reported as "0750".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = folder.string() + " has mode " + mode + "; group and others must have no access";
    return false;
  }
  // Cleared so a caller sees empty error text on success.
  error.clear();
  return true;
}

bool EnsurePipesFolder(const fs::path& folder, std::string& error) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only a missing folder is created; an existing entry of any kind goes straight to the checks.
    if (errno != ENOENT) {
      error = "cannot inspect " + folder.string() + ": " + SystemErrorText(errno);
      return false;
    }
    std::error_code ec;
    if (!CreateFolders(folder, folder.parent_path(), ec)) {
      error = "cannot create " + folder.string() + ": " + ec.message();
      return false;
    }
  }
  // A folder just created must still pass the same checks as one that already existed.
  return CheckPipesFolder(folder, error);
}

}  // namespace kestrune::platform
