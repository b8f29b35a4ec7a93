#pragma once

#include <filesystem>

// The folder of the web user interface: an "index.html" and the bundles it
// loads from its "assets" subfolder. The start-up tries folders beside the
// executable first and keeps a copy in <data root>/Kestrune/ui, refilled
// from the installation when it is missing or incomplete.
//
// Paths are narrow (UTF-8) paths. Messages go to the service_main log with
// the time stamp prefix.
//
// Threading: free functions without shared state; callers keep two of them
// from working on the same folder at once.
namespace kestrune::service {

// True when `folder` holds a readable "index.html" whose text has at least
// two references "/assets/<name>" (the name ends at a double or single
// quote, "?", a space or the end of the text; empty names are skipped), each
// naming a file in `folder`/assets. A file-system error other than a missing
// file (a symlink loop, a denied folder) is logged and counts as not valid;
// it never escapes.
bool ValidateUiFolder(const std::filesystem::path& folder);

// Copies every file below `source` to the same relative place below
// `destination` (created when missing; existing files are overwritten,
// others kept; empty folders are not created). Failures are logged.
void CopyUiTree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Gives the hashed bundles in `folder`/assets their fixed names, by copying
// the newest file of each rule, unless a file of the fixed name exists:
//   "index.js"        from "index-*.js"
//   "react-vendor.js" from "react-vendor*.js"
//   "index.css"       from "index*.css"
// Nothing happens without an assets folder. Failures are logged.
void NormalizeUiAssets(const std::filesystem::path& folder);

// The data root's UI folder (<data root>/Kestrune/ui). When it is not a
// valid UI folder, the first of `executable_folder`/ui, /../ui and /dist
// that holds an "index.html" is copied into it; then its assets are
// normalised. Returned whether valid or not.
std::filesystem::path ResolveProgramDataUiFolder(const std::filesystem::path& executable_folder);

// The same with the UI folder given.
std::filesystem::path ResolveUiFolderCopy(const std::filesystem::path& executable_folder,
                                          const std::filesystem::path& ui_folder);

}  // namespace kestrune::service
