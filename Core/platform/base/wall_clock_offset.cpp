#include "Core/platform/base/wall_clock_offset.h"

#include <string>
#include <utility>
#include <string_view>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

// A number, its sign and the blanks around it fit easily; a larger file is
// not an offset.
constexpr std::size_t kWallClockOffsetMaxBytes = 64;
// 100 years: far beyond any test's need, and far from the range where the
// shifted nanosecond time would overflow.
constexpr std::uint64_t kWallClockOffsetLimitSeconds = 100ULL * 366 * 24 * 3600;

// The offset in a file's text: one whole number, optionally signed.
std::optional<std::int64_t> ParseWallClockOffsetSeconds(std::string_view text) {
  const auto fields = SplitFields(text);
  if (fields.size() != 1) return std::nullopt;
  std::string_view number = fields.front();
  const bool negative = number.front() == '-';
  if (negative || number.front() == '+') number.remove_prefix(1);
  const auto magnitude = ParseUnsigned(number);
  if (!magnitude || *magnitude > kWallClockOffsetLimitSeconds) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

std::int64_t SteadyNanoseconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock.SteadyNow().time_since_epoch())
      .count();
}

}  // namespace

WallClockOffset::WallClockOffset(const Environment& env, const Clock& steady) : steady_(steady) {
  if (auto value = env.Get(kVariable); value && !value->empty()) file_ = std::move(*value);
  if (!file_) return;
  next_read_ns_.store(SteadyNanoseconds(steady_) +
                      std::chrono::nanoseconds(kRereadInterval).count());
  Read();
}

std::chrono::seconds WallClockOffset::Current() const {
  if (!file_) return std::chrono::seconds(0);
  const std::int64_t now = SteadyNanoseconds(steady_);
  std::int64_t due = next_read_ns_.load(std::memory_order_acquire);
  // Whoever moves the due time on reads; the others keep the last value.
  if (now >= due &&
      next_read_ns_.compare_exchange_strong(
          due, now + std::chrono::nanoseconds(kRereadInterval).count(),
          std::memory_order_acq_rel)) {
    Read();
  }
  return std::chrono::seconds(offset_seconds_.load(std::memory_order_acquire));
}

void WallClockOffset::Read() const {
  const auto text = ReadTextFile(*file_, kWallClockOffsetMaxBytes + 1);
  if (!text || text->size() > kWallClockOffsetMaxBytes) return;
  if (const auto seconds = ParseWallClockOffsetSeconds(*text)) {
    offset_seconds_.store(*seconds, std::memory_order_release);
  }
}

}  // namespace kestrune::platform
