#include "Core/service-engine/update/update_replacement_journal.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace {

namespace fs = std::filesystem;

// The target's folder resolved as far as it exists, and its own name: a
// link at the target itself is what gets replaced, so it is not followed.
fs::path JournalKey(const fs::path& target) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(target.parent_path(), ec);
  return (ec ? target.parent_path().lexically_normal() : folder) / target.filename();
}

// Puts the old content back at `target` from `backup`; the error of the
// step that failed, if any.
std::error_code RestoreFromBackup(const fs::path& target, const fs::path& backup,
                                  const kestrune::platform::Clock& clock) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target, ec))) {
    fs::rename(backup, target, ec);  // a file is replaced in one step
    return ec;
  }
  // A folder cannot be renamed over a full one: the new one takes the
  // place of an empty work folder first, and comes back if the old one
  // cannot be moved in.
  const fs::path aside = MakeUniqueTempDirectory(target.parent_path());
  fs::rename(target, aside, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(aside, ignored);
    return ec;
  }
  fs::rename(backup, target, ec);
  if (ec) {
    std::error_code back;
    fs::rename(aside, target, back);
    return ec;
  }
  RemoveDirectoryTree(aside, clock);
  return {};
}

}  // namespace

bool ReplacementJournal::Holds(const fs::path& target) const {
  const fs::path key = JournalKey(target);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&key](const Entry& entry) { return entry.key == key; });
}

void ReplacementJournal::Note(const fs::path& target, bool existed_before) {
  if (Holds(target)) return;
  entries_.push_back({target, JournalKey(target), existed_before});
}

void ReplacementJournal::RestoreAll(const kestrune::platform::Clock& clock) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const fs::path& target = it->target;
    std::string failure;
    try {
      std::error_code ec;
      if (it->existed_before) {
        ec = RestoreFromBackup(target, target.native() + ".bak", clock);
      } else {
        fs::remove_all(target, ec);
      }
      if (ec) failure = ec.message();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure.empty()) {
      Logger::Instance().Log(LogCategory::service_engine, LogLevel::WARN,
                             "Restored " + target.native());
    } else {
      Logger::Instance().Log(LogCategory::service_engine, LogLevel::ERROR,
                             "Failed to restore " + target.native() + ": " + failure);
    }
  }
  entries_.clear();
}

}  // namespace Kestrune
