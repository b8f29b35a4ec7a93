/*
 * Checks, fills and tidies the folder the web UI is served from. ValidateUiFolder reads
 * "index.html" and counts its "/assets/" references that name existing files below "assets".
 * ResolveUiFolderCopy keeps a folder that passes as it is. Otherwise it copies into it the first
 * candidate beside the executable that holds an "index.html", and then NormalizeUiAssets copies
 * hashed bundles to fixed names. Each public function catches and logs file-system exceptions, so
 * a bad folder never stops start-up.
 */
#include "Core/service-engine/ui_folder.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::service {

namespace fs = std::filesystem;

namespace {

// An index page larger than this is not a UI page.
constexpr std::size_t kIndexHtmlCap = 16 * 1024 * 1024;

// The marker searched for in the page text; an asset name starts right after it.
constexpr std::string_view kAssetReference = "/assets/";
// Any of these characters ends an asset name. For example, src="/assets/index-a1.js?v=2" yields
// the name "index-a1.js".
constexpr std::string_view kAssetNameEnd = "\"'? ";

// One bundle to normalise: a file in "assets" whose name starts with `prefix` and ends with
// `extension` is copied to `fixed_name`.
struct AssetRule {
  const char* fixed_name;
  std::string_view prefix;
  std::string_view extension;
};

constexpr std::array<AssetRule, 3> kAssetRules = {{
    {"index.js", "index-", ".js"},
    {"react-vendor.js", "react-vendor", ".js"},
    {"index.css", "index", ".css"},
}};

// Prefixes the text with the bracketed log time stamp before it goes to the service_main category.
void Log(LogLevel level, const std::string& text) {
  std::string line = "[";
  line.append(FormatLogTimestamp()).append("] ").append(text);
  Logger::Instance().Log(LogCategory::service_main, level, line);
}

// Whether `folder` holds "index.html"; a failing query other than "not
// found" throws.
bool HoldsIndexHtml(const fs::path& folder) { return fs::exists(folder / "index.html"); }

// The search resumes at the end of each name, so a name is never matched twice in one pass. A name
// referenced twice in the page still counts twice. The first reference whose file is missing makes
// the folder invalid at once. For example, a page that references two existing bundles gives a
// count of 2, which is valid. A page with one reference gives 1, which is not.
bool ValidateOrThrow(const fs::path& folder) {
  if (!HoldsIndexHtml(folder)) return false;
  const auto text = kestrune::platform::ReadTextFile(folder / "index.html", kIndexHtmlCap);
  // No text from the reader, for instance an unreadable page, counts as invalid rather than as an
  // error.
  if (!text) return false;
  const fs::path assets = folder / "assets";
  int count = 0;
  std::size_t position = 0;
  while (true) {
    const std::size_t found = text->find(kAssetReference, position);
    if (found == std::string::npos) break;
    const std::size_t begin = found + kAssetReference.size();
    std::size_t end = text->find_first_of(kAssetNameEnd, begin);
    if (end == std::string::npos) end = text->size();
    position = end;
    // "/assets/" followed directly by an end character names nothing and is skipped without
    // counting.
    if (end == begin) continue;
    if (!fs::exists(assets / text->substr(begin, end - begin))) return false;
    ++count;
  }
  return count >= 2;
}

}  // namespace

// Turns any exception from the check into a logged false.
bool ValidateUiFolder(const fs::path& folder) {
  try {
    return ValidateOrThrow(folder);
  } catch (const std::exception& error) {
    // Not only "not found" can fail here (a symlink loop, a folder we may
    // not enter); start-up must go on with the next candidate.
    Log(LogLevel::ERROR, std::string("UI folder check failed: ") + error.what());
    return false;
  }
}

// An exception part-way through ends the copy. Files copied before it stay in the destination and
// the error is logged.
void CopyUiTree(const fs::path& source, const fs::path& destination) {
  try {
    std::error_code ec;
    if (!kestrune::platform::CreateFolders(destination, ec)) {
      throw fs::filesystem_error("cannot create folder", destination, ec);
    }
    // By default the iterator does not descend into symlinked folders. is_directory follows the
    // link, so such a link is skipped and nothing below it is copied.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (entry.is_directory()) continue;
      // Relative by name: a symlink in the tree must not steer the copy
      // outside the destination.
      const fs::path target = destination / entry.path().lexically_relative(source);
      fs::create_directories(target.parent_path());
      // copy_file follows a symlinked file and writes its target's contents under the link's name.
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
    Log(LogLevel::INFO, "Copied UI files from " + source.string() + " to " + destination.string());
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("Failed to copy UI files: ") + error.what());
  }
}

// The newest matching file wins. For example, with "index-a.js" written before "index-b.js" and no
// "index.js", "index-b.js" is copied to "index.js". On equal times the first one listed is kept.
// One try block covers all rules, so an error in one rule skips the rules after it.
void NormalizeUiAssets(const fs::path& folder) {
  try {
    const fs::path assets = folder / "assets";
    if (!fs::is_directory(assets)) return;
    for (const AssetRule& rule : kAssetRules) {
      if (fs::exists(assets / rule.fixed_name)) continue;
      fs::path chosen;
      // Read only after `chosen` is set, which the empty() test guarantees.
      fs::file_time_type chosen_time;
      for (const auto& entry : fs::directory_iterator(assets)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(rule.prefix) || entry.path().extension() != rule.extension) continue;
        const fs::file_time_type time = entry.last_write_time();
        if (chosen.empty() || time > chosen_time) {
          chosen = entry.path();
          chosen_time = time;
        }
      }
      if (chosen.empty()) continue;
      fs::copy_file(chosen, assets / rule.fixed_name, fs::copy_options::overwrite_existing);
      Log(LogLevel::INFO, "Normalized UI asset: " + chosen.filename().string() + " -> " +
                              rule.fixed_name);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("UI asset normalization failed: ") + error.what());
  }
}

// A folder that already validates is returned at once and its assets are not normalised.
fs::path ResolveUiFolderCopy(const fs::path& executable_folder, const fs::path& ui_folder) {
  if (ValidateUiFolder(ui_folder)) return ui_folder;
  // Candidates are tried in this order: "ui" beside the executable, "ui" one level up, then
  // "dist".
  for (const fs::path& source :
       {executable_folder / "ui", executable_folder / ".." / "ui", executable_folder / "dist"}) {
    bool holds = false;
    try {
      // A candidate needs only an "index.html", not a full validation. A query that throws is
      // logged and the candidate is treated as absent.
      holds = HoldsIndexHtml(source);
    } catch (const std::exception& error) {
      Log(LogLevel::ERROR, std::string("UI folder check failed: ") + error.what());
    }
    if (holds) {
      CopyUiTree(source, ui_folder);
      // Only the first candidate is copied, even when its copy failed.
      break;
    }
  }
  // Runs even when no candidate was found, so fixed names are still supplied to whatever the
  // folder already holds.
  NormalizeUiAssets(ui_folder);
  return ui_folder;
}

fs::path ResolveProgramDataUiFolder(const fs::path& executable_folder) {
  return ResolveUiFolderCopy(executable_folder, ProgramDataPath(L"Kestrune\\ui"));
}

}  // namespace kestrune::service
