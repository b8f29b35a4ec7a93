#include "tools/nab-eval/training_schedule.h"

namespace kestrune::nab_eval {
namespace {

constexpr std::int64_t kCheckEvery = 30;
constexpr std::int64_t kFirstCheck = 100;

std::int64_t Interval(std::int64_t n) {
  if (n < 1000) return 300;
  if (n < 5000) return 500;
  return 800;
}

}  // namespace

bool TrainingSchedule::AttemptAt(std::int64_t n, bool training) {
  if (n <= 0 || n % kCheckEvery != 0 || n < kFirstCheck) return false;
  bool attempt = false;
  if (!first_attempted_) {
    first_attempted_ = true;
    attempt = true;
  } else {
    attempt = n - last_start_ >= Interval(n);
  }
  if (!attempt || training) return false;
  // The engine counts the attempt as a start even when the detector
  // refuses it (too few sequences).
  last_start_ = n;
  return true;
}

}  // namespace kestrune::nab_eval
