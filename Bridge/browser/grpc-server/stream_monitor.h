#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Core/platform/base/clock.h"

namespace kestrune::monitoring {

// Counts the telemetry streams that gRPC clients hold open and writes one
// INFO line (category grpc_server) when a stream starts and one when it
// ends. Also offers the bracketed local time text of the on-demand
// collection's debug line.
//
// Threading: the two process-wide counters are atomics changed only by
// increments and decrements; sessions live on the gRPC threads that run the
// streams, several at once, and take no lock.
class StreamMonitor {
 public:
  // One open stream. Constructing it numbers the stream and counts it as
  // active; its end line counts it out again (or, without one, its
  // destruction). Not copyable; the streaming call keeps it on its own
  // stack.
  class StreamSession {
   public:
    explicit StreamSession(std::uint32_t interval_ms,
                           const platform::Clock& clock = platform::SystemClock());
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    // "[StreamTelemetry] Stream #<id> started with interval: <ms>ms (Total
    // active streams: <n>)".
    void LogStart() const;
    // "[StreamTelemetry] Stream #<id> ended after <s> seconds (Remaining
    // active streams: <n - 1>)", counting the stream out at once.
    void LogEnd();

    std::int32_t stream_id() const { return stream_id_; }

   private:
    const platform::Clock& clock_;
    const std::int32_t stream_id_;
    const std::uint32_t interval_ms_;
    const platform::Clock::SteadyTime started_at_;
    bool counted_out_ = false;
  };

  // Streams ever started and streams open now, for the whole process.
  static std::int32_t StreamCounter() { return stream_counter_.load(); }
  static std::int32_t ActiveStreams() { return active_streams_.load(); }

 private:
  static std::atomic<std::int32_t> stream_counter_;
  static std::atomic<std::int32_t> active_streams_;
};

// "[dd/mm/yyyy HH:MM:SS.mmm]" in local time, the milliseconds taken from
// the time point's 100-ns ticks.
std::string FormatBracketedTime(platform::Clock::WallTime time);

// FormatBracketedTime of the current wall-clock time.
std::string GetBracketedTime();

}  // namespace kestrune::monitoring
