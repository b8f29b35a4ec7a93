#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "Core/platform/files/host_root.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {

// A writable host tree: a copy of a fixture tree (or an empty one) that a
// test can rewrite between two collections.
class HostTreeCopy {
 public:
  // `fixture` names a tree under tests/fixtures/host; empty for none.
  explicit HostTreeCopy(const std::string& fixture = {}) {
    if (!fixture.empty()) {
      std::filesystem::copy(FixturePath("host/" + fixture), dir_.path(),
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::copy_symlinks);
    }
  }

  platform::HostRoot Root() const { return platform::HostRoot(dir_.path()); }
  void Write(const std::string& host_path, const std::string& text) const {
    WriteFile(Root().Path(host_path), text);
  }
  void Remove(const std::string& host_path) const { std::filesystem::remove_all(Root().Path(host_path)); }

 private:
  TempDir dir_{"kestrune-host"};
};

// Ticks of one cpu line of <proc>/stat: all busy time is "user".
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
};

// A <proc>/stat text with a "cpu" line and one "cpu<k>" line per entry.
inline std::string ProcStatText(CpuTicks total, const std::map<int, CpuTicks>& cpus) {
  auto line = [](const std::string& label, CpuTicks t) {
    return label + " " + std::to_string(t.busy) + " 0 0 " + std::to_string(t.idle) + " 0 0 0 0 0 0\n";
  };
  std::string text = line("cpu ", total);
  for (const auto& [cpu, t] : cpus) text += line("cpu" + std::to_string(cpu), t);
  return text + "intr 1 0\nctxt 5\n";
}

}  // namespace kestrune::testing
