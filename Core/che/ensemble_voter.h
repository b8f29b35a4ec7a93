#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// The ensemble's registry of its five detection models with their voting
// weights and the voting settings. No vote is taken on it: the alert
// pipeline's model-agreement stage takes its counts from the candidate.
//
// Threading: SetDatabaseHandler runs once at start-up; the rest is read
// only.
class EnsembleVoter {
 public:
  EnsembleVoter();
  EnsembleVoter(const EnsembleVoter&) = delete;
  EnsembleVoter& operator=(const EnsembleVoter&) = delete;

  void SetDatabaseHandler(Database::DbOperationsHandler* db);

  // The registry, for the engine's later analyses and for tests.
  std::int32_t min_votes() const { return min_votes_; }
  double agree_threshold() const { return agree_threshold_; }
  double disagree_threshold() const { return disagree_threshold_; }
  const std::unordered_map<std::string, double>& model_weights() const { return model_weights_; }

 private:
  Database::DbOperationsHandler* db_ = nullptr;
  std::int32_t min_votes_ = 3;
  double agree_threshold_ = 0.6;
  double disagree_threshold_ = 0.4;
  std::unordered_map<std::string, double> model_weights_;
};

}  // namespace Kestrune::CHE
