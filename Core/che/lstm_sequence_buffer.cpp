/*
 * Turns each sample into a scaled feature vector and keeps the latest vectors in a deque, from
 * which the overlapping training sequences are cut as windows only when asked for. AddSample
 * encodes the sample outside the lock, then appends it and trims the oldest vectors. The sequence
 * count comes from added_, not from the deque's size, so it grows by one per sample until capped.
 * GetLeadingSequences takes the count and copies the windows under one lock, so the two always
 * agree.
 */
#include "Core/che/lstm_sequence_buffer.h"

#include <algorithm>
#include <cmath>

namespace Kestrune::CHE {
namespace {

// A finite reading is first clamped to ±1e9, so an infinite one reaches the log branch as 1e9 and
// gives log10(1e9 + 1) / 10, about 0.9.
constexpr double kReadingLimit = 1e9;

// Limits a reading to [0, high] and scales it to [0, 1]; an unreadable value
// counts as the top of the range.
double Scaled(double value, double high) {
  // std::clamp gives no meaningful result for NaN, so NaN is mapped to the top of the range here.
  // For example, 150 against a high of 100 gives 1.0, and -5 gives 0.
  if (std::isnan(value)) return 1.0;
  return std::clamp(value, 0.0, high) / high;
}

}  // namespace

// A sequence length of at least 1 keeps the count and window arithmetic from wrapping; a negative
// input size gives empty vectors.
LSTMSequenceBuffer::LSTMSequenceBuffer(std::int32_t sequence_length, std::int32_t input_size)
    : sequence_length_(static_cast<std::size_t>(std::max(sequence_length, 1))),
      input_size_(static_cast<std::size_t>(std::max(input_size, 0))) {}

double LSTMSequenceBuffer::NormalizeFeature(double value, std::size_t position) {
  double v = value;
  if (!std::isnan(v)) v = std::clamp(v, -kReadingLimit, kReadingLimit);
  double scaled = 0.0;
  if (position <= 4) {
    scaled = Scaled(v, 100.0);  // usage percentages and the two rates
  } else if (position <= 6) {
    scaled = Scaled(v, 120.0);  // temperatures
  } else if (position <= 8) {
    scaled = Scaled(v, 5000.0);  // fan speed, power
  } else if (position <= 10) {
    scaled = Scaled(v, 1000.0);  // process count, first extra counter
  } else {
    // Positions 11 on grow without a fixed top and are log-scaled: 999 gives log10(1000) / 10 =
    // 0.3. Zero, negative and NaN values give 0, because v > 0.0 is false for them.
    scaled = v > 0.0 ? std::log10(v + 1.0) / 10.0 : 0.0;
  }
  return std::clamp(scaled, -1.0, 1.0);
}

Vector LSTMSequenceBuffer::MetricsToFeatures(const StateMetrics& m) const {
  const double readings[] = {
      m.cpu_usage,
      m.gpu_usage,
      m.memory_usage,
      m.disk_io_rate,
      m.network_io_rate,
      m.cpu_temperature,
      m.gpu_temperature,
      m.fan_speed,
      m.power_watts,
      static_cast<double>(m.process_count),
      static_cast<double>(m.aux_count_1),
      static_cast<double>(m.aux_count_2),
      m.aux_value_1,
      m.aux_value_2,
  };
  Vector features(input_size_, 0.0);
  // An input size below fourteen drops the later readings. Padding positions get
  // NormalizeFeature(0.0), which is 0.
  const std::size_t n = std::min(input_size_, std::size(readings));
  for (std::size_t p = 0; p < n; ++p) features[p] = NormalizeFeature(readings[p], p);
  for (std::size_t p = n; p < input_size_; ++p) features[p] = NormalizeFeature(0.0, p);
  return features;
}

void LSTMSequenceBuffer::AddSample(const StateMetrics& metrics) {
  Vector features = MetricsToFeatures(metrics);
  std::lock_guard<std::mutex> lock(mutex_);
  vectors_.push_back(std::move(features));
  // The trim keeps kMaxSamples + sequence_length - 1 vectors. For example, 10059 vectors at length
  // 60, so the oldest of 10000 sequences still has its full window.
  ++added_;
  while (vectors_.size() > kMaxSamples + sequence_length_ - 1) vectors_.pop_front();
}

std::size_t LSTMSequenceBuffer::SequenceCountLocked() const {
  // For example, with length 60, the 60th sample gives 1 sequence and the 20000th gives the cap of
  // 10000.
  if (added_ < sequence_length_) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(added_ - sequence_length_ + 1, kMaxSequences));
}

// Sequence `index` (0 = oldest kept) ends at the vector that lies
// (count - 1 - index) places before the newest one.
std::vector<Vector> LSTMSequenceBuffer::SequenceAtLocked(std::size_t index) const {
  const std::size_t count = SequenceCountLocked();
  // Worked example with a full buffer: size 10059 and count 10000. Index 0 gives last = 59 and
  // first = 0; index 9999 gives last = 10058, the newest vector. With 100 samples at length 60:
  // size 100 and count 41, so index 0 gives last = 59.
  const std::size_t last = vectors_.size() - (count - index);
  const auto first = vectors_.begin() + static_cast<std::ptrdiff_t>(last + 1 - sequence_length_);
  return std::vector<Vector>(first, first + static_cast<std::ptrdiff_t>(sequence_length_));
}

std::vector<std::vector<Vector>> LSTMSequenceBuffer::GetSequences() const {
  // kMaxSequences is the cap itself, so this limit takes every sequence.
  return GetLeadingSequences(kMaxSequences).sequences;
}

LSTMSequenceBuffer::Leading LSTMSequenceBuffer::GetLeadingSequences(std::size_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Leading leading;
  leading.total = SequenceCountLocked();
  const std::size_t n = std::min(limit, leading.total);
  leading.sequences.reserve(n);
  for (std::size_t i = 0; i < n; ++i) leading.sequences.push_back(SequenceAtLocked(i));
  return leading;
}

bool LSTMSequenceBuffer::HasEnoughData() const { return SequenceCount() >= kEnoughSequences; }

std::size_t LSTMSequenceBuffer::SampleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The deque may hold up to sequence_length - 1 vectors more than this reports.
  return std::min(vectors_.size(), kMaxSamples);
}

std::size_t LSTMSequenceBuffer::SequenceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return SequenceCountLocked();
}

}  // namespace Kestrune::CHE
