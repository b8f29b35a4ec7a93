#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "Core/che/lstm_gradients.h"
#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

// The detector's training data: the feature vectors of the latest samples
// and the overlapping training sequences they form. From the
// sequence_length-th sample on, every sample adds one sequence: the newest
// sequence_length vectors, oldest first. At most 10000 samples and 10000
// sequences are kept, the oldest dropped.
//
// Each vector is stored once and a sequence is a window over them, so a full
// buffer holds about 10000 vectors instead of 10000 copied windows.
//
// Threading: every member may be called from any thread; mutex_ guards the
// stored vectors and the count.
class LSTMSequenceBuffer {
 public:
  static constexpr std::size_t kMaxSamples = 10000;
  static constexpr std::size_t kMaxSequences = 10000;
  // Sequences needed before a training run starts.
  static constexpr std::size_t kEnoughSequences = 100;

  // The leading sequences of the buffer and how many it holds in all.
  struct Leading {
    std::vector<std::vector<Vector>> sequences;
    std::size_t total = 0;
  };

  LSTMSequenceBuffer(std::int32_t sequence_length, std::int32_t input_size);
  LSTMSequenceBuffer(const LSTMSequenceBuffer&) = delete;
  LSTMSequenceBuffer& operator=(const LSTMSequenceBuffer&) = delete;

  void AddSample(const StateMetrics& metrics);
  // Every sequence, oldest first.
  std::vector<std::vector<Vector>> GetSequences() const;
  // The oldest `limit` sequences, with the total count taken at the same time.
  Leading GetLeadingSequences(std::size_t limit) const;
  bool HasEnoughData() const;
  std::size_t SampleCount() const;
  std::size_t SequenceCount() const;

  // The training encoding of one sample: fourteen readings scaled to
  // [-1, 1], then zeros up to input_size values.
  Vector MetricsToFeatures(const StateMetrics& metrics) const;
  // The scaling of one reading at a position of the feature vector.
  static double NormalizeFeature(double value, std::size_t position);

 private:
  std::size_t SequenceCountLocked() const;
  std::vector<Vector> SequenceAtLocked(std::size_t index) const;

  const std::size_t sequence_length_;
  const std::size_t input_size_;
  mutable std::mutex mutex_;
  // The latest vectors, oldest first: up to kMaxSamples, plus the
  // sequence_length - 1 before them that the oldest kept sequence still reads.
  std::deque<Vector> vectors_;  // guarded by mutex_
  std::uint64_t added_ = 0;     // guarded by mutex_; samples ever added
};

}  // namespace Kestrune::CHE
