#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/firmware/management_data.h"

namespace kestrune::testing {

// A management-data source with scripted answers: a connect code, and query
// results handed out in order (the last one repeats; none: no rows). It
// records the classes queried.
//
// Threading: safe from any thread.
class FakeManagementData final : public platform::ManagementDataSource {
 public:
  FakeManagementData& SetConnectCode(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    connect_code_ = code;
    return *this;
  }
  FakeManagementData& AddResult(platform::ManagementQueryResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    return *this;
  }
  FakeManagementData& AddRows(std::vector<platform::ManagementRow> rows) {
    platform::ManagementQueryResult result;
    result.rows = std::move(rows);
    return AddResult(std::move(result));
  }

  std::uint32_t Connect() override {
    std::lock_guard lock(mutex_);
    ++connects_;
    return connect_code_;
  }

  platform::ManagementQueryResult Query(std::string_view class_name) override {
    std::lock_guard lock(mutex_);
    queries_.emplace_back(class_name);
    if (results_.empty()) return {};
    platform::ManagementQueryResult result = results_.front();
    if (results_.size() > 1) results_.pop_front();
    return result;
  }

  int connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t connect_code_ = 0;
  std::deque<platform::ManagementQueryResult> results_;
  int connects_ = 0;
  std::vector<std::string> queries_;
};

}  // namespace kestrune::testing
