// Serving the web user interface's files from the UI folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"

namespace kestrune::service {

namespace fs = std::filesystem;
using kestrune::platform::UniqueFd;

namespace {

// Files are sent in pieces of this size, so serving a large bundle to many
// clients keeps memory bounded.
constexpr std::size_t kFilePiece = 64 * 1024;

// A requested path that may not be looked up at all: a NUL byte, a
// backslash, or a ".." segment that would climb out of the UI folder.
bool IsSafeRequestPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether `inner` lies inside `outer` (both canonical).
bool IsInside(const fs::path& inner, const fs::path& outer) {
  auto outer_it = outer.begin();
  auto inner_it = inner.begin();
  for (; outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

// The stem and the extension (from the last ".", or empty) of a file name.
std::pair<std::string, std::string> SplitName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::optional<fs::path> HttpServer::ResolveStaticFile(const std::string& web_root,
                                                      std::string_view relative) {
  if (web_root.empty() || !IsSafeRequestPath(relative)) return std::nullopt;
  std::error_code error;
  const fs::path root = fs::canonical(web_root, error);
  if (error) return std::nullopt;
  const std::size_t first = relative.find_first_not_of('/');
  const fs::path joined =
      fs::path(web_root) / (first == std::string_view::npos ? "" : relative.substr(first));
  const fs::path resolved = fs::canonical(joined, error);
  if (error) return std::nullopt;  // absent, or a link that leads nowhere
  if (!fs::is_regular_file(resolved, error) || error) return std::nullopt;  // a folder is absent
  if (!IsInside(resolved, root)) return std::nullopt;  // a link pointing out of the folder
  return resolved;
}

std::optional<fs::path> HttpServer::FindHashedAsset(const std::string& web_root,
                                                    std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const auto [stem, extension] = SplitName(name);
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string prefix = stem.substr(0, dash) + "-";
  try {
    const fs::path assets = fs::path(web_root) / "assets";
    if (!fs::is_directory(assets)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(assets)) {
      const std::string candidate = entry.path().filename().string();
      if (candidate.rfind(prefix, 0) != 0 || SplitName(candidate).second != extension) continue;
      if (!entry.is_regular_file()) continue;
      if (auto found = ResolveStaticFile(web_root, "/assets/" + candidate)) return found;
    }
  } catch (const fs::filesystem_error&) {
    // A folder that cannot be walked holds nothing to serve.
  }
  return std::nullopt;
}

std::optional<fs::path> HttpServer::FindStaticFile(const std::string& root,
                                                   const std::string& path) {
  std::optional<fs::path> file = ResolveStaticFile(root, path);
  if (!file) {
    std::string alias;
    if (path == "/index.js" || path == "/index.css" || path == "/react-vendor.js") {
      alias = "/assets" + path;
    } else if (path == "/kestrune-icon.png") {
      alias = "/favicon.ico";
    } else if (path == "/kestrune-logo.png") {
      alias = "/Kestrune.png";
    }
    if (!alias.empty()) file = ResolveStaticFile(root, alias);
  }
  if (!file) {
    const bool has_dot = path.find('.') != std::string::npos;
    const bool in_assets = path.find("/assets/") != std::string::npos;
    if (in_assets) {
      file = FindHashedAsset(root, path);
    } else if (!has_dot) {
      file = ResolveStaticFile(root, "/index.html");  // a page of the single-page UI
    }
  }
  return file;
}

void HttpServer::ServeStaticPath(int client, const std::string& requested) {
  const std::string path = requested.empty() || requested == "/" ? "/index.html" : requested;
  const auto open_file = [](const std::optional<fs::path>& file) {
    return file ? UniqueFd(::open(file->c_str(), O_RDONLY | O_CLOEXEC)) : UniqueFd();
  };
  const std::string root = CurrentUiRoot();
  std::optional<fs::path> file = FindStaticFile(root, path);
  UniqueFd opened = open_file(file);
  if (!opened) {
    // An update may have moved the folder away since it was chosen; the
    // request then follows the folder chosen in its place.
    if (const std::string again = CurrentUiRoot(); again != root) {
      file = FindStaticFile(again, path);
      opened = open_file(file);
    }
  }
  if (!file) {
    SendResponse(client, 404, "text/plain", "Not Found");
    return;
  }
  ServeStaticFile(client, *file, std::move(opened));
}

void HttpServer::ServeStaticFile(int client, const fs::path& file_path) {
  ServeStaticFile(client, file_path, UniqueFd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC)));
}

void HttpServer::ServeStaticFile(int client, const fs::path& file_path, UniqueFd file) {
  const std::string content_type = GetMimeType(file_path.native());
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) {
    std::error_code error;
    const auto size = fs::file_size(file_path, error);
    if (error || size != 0) {
      SendResponse(client, 500, "text/plain", "Internal Server Error");
    } else {
      SendResponse(client, 200, content_type, "");
    }
    return;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::string piece = FormatResponseHead(200, content_type, size);
  std::uint64_t sent = 0;
  std::string buffer(kFilePiece, '\0');
  while (sent < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, size - sent));
    const ssize_t got = ::pread(file.get(), buffer.data(), want, static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    // The file shrank or broke while being sent: the announced length
    // cannot be kept any more, so the connection ends here.
    if (got <= 0) return;
    piece.append(buffer.data(), static_cast<std::size_t>(got));
    if (!SendRaw(client, piece)) return;
    piece.clear();
    sent += static_cast<std::uint64_t>(got);
  }
  if (!piece.empty()) SendRaw(client, piece);  // the head of an empty file
}

}  // namespace kestrune::service
