/*
 * Provides the Linux implementation of the job-object layer: creating a job only records it,
 * Configure stores the limit flags on the record, and Assign does nothing. Every operation returns
 * success.
 */
#include "Core/platform/process/job_objects.h"

namespace kestrune::platform {
namespace {

class LinuxJobObjects final : public JobObjects {
 public:
  std::unique_ptr<JobObject> Create(std::uint32_t& error) const override {
    error = 0;
    return std::make_unique<JobObject>();
  }
  std::uint32_t Configure(JobObject& job, std::uint32_t limit_flags) const override {
    job.limit_flags = limit_flags;
    return 0;
  }
  // The pid is not recorded and no grouping takes place.
  std::uint32_t Assign(JobObject& /*job*/, int /*pid*/) const override { return 0; }
};

}  // namespace

const JobObjects& SystemJobObjects() {
  static const LinuxJobObjects layer;
  return layer;
}

}  // namespace kestrune::platform
