/*
 * Holds fourteen built-in default scores for process names in two maps, one for trusted names and
 * one for suspicious ones, both filled by the constructor. Lookups are exact and case-sensitive
 * and return no value for an unknown name.
 */
#include "Core/che/process_trust_table.h"

namespace Kestrune::CHE {

namespace {

// Returns a copy of the score, so it stays valid after the lock is released.
std::optional<double> Find(const std::unordered_map<std::string, double>& map,
                           const std::string& name) {
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ProcessTrustTable::ProcessTrustTable() { InitializeTrustTable(); }

void ProcessTrustTable::InitializeTrustTable() {
  std::lock_guard lock(mutex_);
  // Assignment replaces the whole map, so calling this again leaves exactly the built-in entries.
  trusted_ = {{"System", 1.0},       {"svchost.exe", 0.9},  {"csrss.exe", 1.0},
              {"winlogon.exe", 1.0}, {"services.exe", 1.0}, {"lsass.exe", 1.0},
              {"explorer.exe", 0.9}, {"dwm.exe", 0.9},      {"chrome.exe", 0.8},
              {"firefox.exe", 0.8},  {"msedge.exe", 0.8}};
  suspicious_ = {{"miner.exe", 0.1}, {"cryptominer.exe", 0.05}, {"xmrig.exe", 0.05}};
}

std::size_t ProcessTrustTable::Size() const {
  std::lock_guard lock(mutex_);
  return trusted_.size() + suspicious_.size();
}

std::optional<double> ProcessTrustTable::TrustedScore(const std::string& process_name) const {
  std::lock_guard lock(mutex_);
  return Find(trusted_, process_name);
}

std::optional<double> ProcessTrustTable::SuspiciousScore(const std::string& process_name) const {
  std::lock_guard lock(mutex_);
  return Find(suspicious_, process_name);
}

}  // namespace Kestrune::CHE
