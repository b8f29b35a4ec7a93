/*
 * Parses the one-value text of sysfs and procfs attribute files, lists folders in natural order,
 * and resolves host paths inside a HostRoot. ReadAttribute reads at most 4096 bytes through
 * ReadTextFile and trims them, and the integer and hex readers parse that trimmed text as a whole.
 * ListFolder sorts its names with NaturalLess. ResolveHostPath walks path components from a queue,
 * checks each prefix under the root with lstat, and splices each link's target into the front of
 * the queue. No state is shared between calls.
 */
#include "Core/platform/files/sysfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <system_error>

#include "Core/platform/base/file_system.h"

namespace kestrune::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxAttributeBytes = 4096;
// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;

// Empty components are dropped, so "//a/" gives ["a"] and "" or "/" give an empty list.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// An empty list gives "/", so resolving "/" or too many ".." still yields the root itself.
std::string JoinHostPath(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a leading '-' but not '+', so "+5" and " 5" give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::uint64_t> ParseNumberFields(std::string_view text, std::size_t max_count) {
  std::vector<std::uint64_t> fields;
  while (fields.size() < max_count) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stops at the first field that is not an unsigned number or that overflows: "12 ab 3" gives
    // [12].
    if (ec != std::errc()) break;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    fields.push_back(value);
  }
  return fields;
}

std::optional<double> ParseDecimal(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadAttribute(const fs::path& path) {
  const auto text = ReadTextFile(path, kMaxAttributeBytes);
  if (!text) return std::nullopt;
  return std::string(TrimSpace(*text));
}

std::optional<std::int64_t> ReadIntegerAttribute(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text) return std::nullopt;
  return ParseInteger(*text);
}

std::optional<std::uint32_t> ReadHexAttribute(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  // A bare "0x" leaves no digits and gives nothing.
  if (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X") digits.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool NaturalLess(std::string_view a, std::string_view b) {
  const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const auto digit_run = [&](std::string_view s, std::size_t& at) {
    const std::size_t start = at;
    while (at < s.size() && is_digit(s[at])) ++at;
    const std::string_view run = s.substr(start, at - start);
    // Leading zeros are cut; an all-zero run becomes empty, so "0" and "00" compare equal as
    // numbers.
    return run.substr(std::min(run.find_first_not_of('0'), run.size()));
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      const std::string_view a_number = digit_run(a, i);
      const std::string_view b_number = digit_run(b, j);
      // Comparing lengths first orders runs of any length without overflow: "2" against "10" gives
      // 1 < 2, so "card2" < "card10".
      if (a_number.size() != b_number.size()) return a_number.size() < b_number.size();
      if (a_number != b_number) return a_number < b_number;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size()) return a < b;  // equal as numbers: "a01" against "a1"
  // When one name ends first, its other part is a prefix of the other name, and it sorts first:
  // "card" < "card1".
  return i == a.size();
}

std::vector<std::string> ListFolder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop, and the names gathered up to then are still sorted and
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  return names;
}

std::optional<std::string> ResolveHostPath(const HostRoot& root, std::string_view host_path) {
  std::vector<std::string> done;
  std::deque<std::string> pending;
  for (auto& part : SplitPath(host_path)) pending.push_back(std::move(part));
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // ".." at the top stays at the root.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    const fs::path real = root.Path(JoinHostPath(done));
    struct stat st {};
    // lstat reports the link itself rather than its target, and a missing component fails the
    // whole resolution.
    if (::lstat(real.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) continue;
    // The count covers every link across the whole path, not only the links of one component.
    if (++hops > kMaxLinkHops) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::read_symlink(real, ec);
    if (ec) return std::nullopt;
    // The link's component is replaced by its target. A relative target counts from the link's
    // parent: with "/sys/class/hwmon/hwmon4" -> "../../devices/x/hwmon4", done becomes
    // [sys,class,hwmon], then [sys], and the result is "/sys/devices/x/hwmon4".
    done.pop_back();
    if (target.is_absolute()) done.clear();
    auto target_parts = SplitPath(target.string());
    // The target's parts go in front, so they resolve before the components still left after the
    // link.
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
  }
  return JoinHostPath(done);
}

std::string_view HostPathName(std::string_view host_path) {
  const auto slash = host_path.rfind('/');
  // A trailing slash gives an empty name.
  return slash == std::string_view::npos ? host_path : host_path.substr(slash + 1);
}

}  // namespace kestrune::platform
