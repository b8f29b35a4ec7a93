#pragma once

#include <filesystem>
#include <vector>

namespace kestrune::platform {
class Clock;
}  // namespace kestrune::platform

namespace Kestrune {

// The targets one update run has replaced, in the order of their first
// replacement, each with whether anything stood there before, so that a
// failed run can put the installation back as it found it.
//
// A run keeps one backup per target: its first replacement of a target
// leaves the old content at "<target>.bak", and a later replacement of the
// same target in the same run (the updater program is put in place first
// and then installed again through its own settings) must leave that
// backup alone, or the run's own first copy would take the original's
// place. Both the service's in-process run and the updater program replace
// through UpdateManager's journal overloads, which ask Holds() and Note().
//
// Targets compare by their folder's weakly canonical form and their name.
//
// Threading: belongs to one run on one thread; not shared.
class ReplacementJournal {
 public:
  // True when this run has already replaced `target`.
  bool Holds(const std::filesystem::path& target) const;

  // Notes that `target` was replaced; `existed_before` tells whether
  // anything stood there before. A target already noted keeps its first
  // note.
  void Note(const std::filesystem::path& target, bool existed_before);

  bool Empty() const { return entries_.empty(); }

  // Puts back every noted target, newest first: the old file or folder
  // from its ".bak", or nothing where nothing stood before. Logs WARN
  // "Restored <target>" for each, or ERROR "Failed to restore <target>:
  // <reason>" and goes on with the next. Forgets every target. The new
  // folder that a folder's restore sets aside is removed with `clock`
  // timing the retries.
  void RestoreAll(const kestrune::platform::Clock& clock);

 private:
  struct Entry {
    std::filesystem::path target;  // as replaced
    std::filesystem::path key;     // as compared
    bool existed_before = false;
  };

  std::vector<Entry> entries_;
};

}  // namespace Kestrune
