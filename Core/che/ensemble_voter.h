#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// The ensemble's model registry and voting settings.
//
// Threading: SetDatabaseHandler runs once at start-up; the rest is read
// only.
class EnsembleVoter {
 public:
  EnsembleVoter();
  EnsembleVoter(const EnsembleVoter&) = delete;
  EnsembleVoter& operator=(const EnsembleVoter&) = delete;

  void SetDatabaseHandler(Database::DbOperationsHandler* db);

 private:
  Database::DbOperationsHandler* db_ = nullptr;
  std::int32_t min_votes_ = 3;
  double agree_threshold_ = 0.6;
  double disagree_threshold_ = 0.4;
  std::unordered_map<std::string, double> model_weights_;
};

}  // namespace Kestrune::CHE
