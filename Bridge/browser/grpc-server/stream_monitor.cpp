/*
 * Tracks open telemetry streams through two process-wide atomic counters and formats bracketed
 * local timestamps. A StreamSession takes its number from the ever-started counter and raises the
 * active count when it is constructed. LogEnd lowers the active count, or the destructor does when
 * LogEnd never ran; counted_out_ keeps the decrement to one. Elapsed time is measured on the
 * injected clock's steady time, so changes to the wall clock do not affect it.
 */
#include "Bridge/browser/grpc-server/stream_monitor.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "Core/shared-utils/logger.h"

namespace kestrune::monitoring {
namespace {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

void LogInfo(const std::string& text) {
  Logger::Instance().Log(LogCategory::grpc_server, LogLevel::INFO, text);
}

}  // namespace

std::atomic<std::int32_t> StreamMonitor::stream_counter_{0};
std::atomic<std::int32_t> StreamMonitor::active_streams_{0};

// The pre-increment numbers the first stream ever started 1, the second 2, and so on.
StreamMonitor::StreamSession::StreamSession(std::uint32_t interval_ms, const platform::Clock& clock)
    : clock_(clock),
      stream_id_(++stream_counter_),
      interval_ms_(interval_ms),
      started_at_(clock.SteadyNow()) {
  ++active_streams_;
}

StreamMonitor::StreamSession::~StreamSession() {
  if (!counted_out_) --active_streams_;
}

void StreamMonitor::StreamSession::LogStart() const {
  LogInfo(fmt::format("[StreamTelemetry] Stream #{} started with interval: {}ms (Total active streams: {})",
                      stream_id_, interval_ms_, active_streams_.load()));
}

void StreamMonitor::StreamSession::LogEnd() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - started_at_).count();
  // Counted out with its end line rather than when the call's frame goes:
  // another stream ending in between must not count this one as open.
  const std::int32_t remaining = counted_out_ ? active_streams_.load() : --active_streams_;
  counted_out_ = true;
  LogInfo(fmt::format("[StreamTelemetry] Stream #{} ended after {} seconds (Remaining active streams: {})",
                      stream_id_, seconds, remaining));
}

std::string FormatBracketedTime(platform::Clock::WallTime time) {
  // The time is counted in 100-ns ticks. Example: 1.2345678 s past the epoch is 12,345,678 ticks,
  // which gives 1 second and 12,345,678 / 10,000 = 1234, so 234 milliseconds after the modulo
  // 1000.
  const std::int64_t ticks = std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
  const std::int64_t millis = (ticks / 10'000) % 1000;
  const std::tm local = platform::ToLocalTime(seconds);
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900.
  return fmt::format("[{:02}/{:02}/{} {:02}:{:02}:{:02}.{:03}]", local.tm_mday, local.tm_mon + 1,
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string GetBracketedTime() { return FormatBracketedTime(platform::SystemClock().WallNow()); }

}  // namespace kestrune::monitoring
