/*
 * Wraps a capture sink that stays attached to the process-wide logger for the capture's lifetime,
 * with the grpc_server category raised to TRACE so that every level reaches it. Each accessor
 * re-reads the sink's entries and keeps only grpc_server lines, so Count, Contains and WaitFor see
 * the lines logged up to the moment of the call.
 */
#include "tests/Bridge/browser/grpc-server/log_capture.h"

#include <thread>

namespace kestrune::service::testing {

GrpcLogCapture::GrpcLogCapture() {
  Logger::Instance().SetComponentLevel(LogCategory::grpc_server, LogLevel::TRACE);
  Logger::Instance().AttachSink(&sink_);
}

GrpcLogCapture::~GrpcLogCapture() { Logger::Instance().DetachSink(&sink_); }

std::vector<std::string> GrpcLogCapture::Texts() const {
  std::vector<std::string> out;
  for (const auto& entry : sink_.Entries()) {
    if (entry.category == LogCategory::grpc_server) out.push_back(entry.text);
  }
  return out;
}

std::vector<std::string> GrpcLogCapture::Texts(LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& entry : sink_.Entries()) {
    if (entry.category == LogCategory::grpc_server && entry.level == level) out.push_back(entry.text);
  }
  return out;
}

int GrpcLogCapture::Count(std::string_view part) const {
  int count = 0;
  for (const auto& text : Texts()) {
    // A line counts once, however often part occurs in it.
    if (text.find(part) != std::string::npos) ++count;
  }
  return count;
}

bool GrpcLogCapture::WaitFor(std::string_view part, int count,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(part) < count) {
    // The count is tested before the deadline, so a condition that is already met returns true at
    // once; otherwise it polls every millisecond.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestrune::service::testing
