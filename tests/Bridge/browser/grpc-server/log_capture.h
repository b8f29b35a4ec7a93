#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::service::testing {

// Records the grpc_server lines of the process-wide logger, all levels
// included, while it lives.
//
// Threading: the accessors are safe from any thread.
class GrpcLogCapture {
 public:
  GrpcLogCapture();
  ~GrpcLogCapture();
  GrpcLogCapture(const GrpcLogCapture&) = delete;
  GrpcLogCapture& operator=(const GrpcLogCapture&) = delete;

  // The texts (caller stamp stripped) in order.
  std::vector<std::string> Texts() const;
  // Texts of one level.
  std::vector<std::string> Texts(LogLevel level) const;
  // Lines that contain `part`.
  int Count(std::string_view part) const;
  bool Contains(std::string_view part) const { return Count(part) > 0; }
  // Waits in real time until at least `count` lines contain `part`.
  bool WaitFor(std::string_view part, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear() { sink_.Clear(); }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

}  // namespace kestrune::service::testing
