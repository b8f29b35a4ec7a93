/*
 * Tests LSTMSequenceBuffer, which turns StateMetrics samples into feature vectors and keeps
 * overlapping fixed-length windows of the newest samples as training sequences. Each sample
 * carries its own number in cpu_usage, so the contents of every window can be checked step by
 * step. The tests show the buffer's limits of 10000 samples and 10000 sequences. They also check
 * NormalizeFeature and MetricsToFeatures case by case for clamping and NaN handling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "Core/che/lstm_sequence_buffer.h"

namespace Kestrune::CHE {
namespace {

StateMetrics Cpu(double cpu) {
  StateMetrics m;
  m.cpu_usage = cpu;
  return m;
}

// Position 0 of a buffered vector is cpu / 100, so cpu = the sample's number
// (kept below 100 by a modulus) identifies it.
double SampleNumberAt(const Vector& v) { return std::round(v[0] * 100.0); }

TEST(LstmSequenceBufferTest, SequencesAreOverlappingWindowsOfTheNewestSamples) {
  // Windows are 20 steps of 42 features. A window needs 20 samples, so n samples give n − 19
  // sequences, and 119 samples give the 100 that count as enough data.
  LSTMSequenceBuffer buffer(20, 42);
  for (int i = 1; i <= 19; ++i) buffer.AddSample(Cpu(i));
  EXPECT_EQ(buffer.SequenceCount(), 0u) << "the 19th sample makes no sequence";
  buffer.AddSample(Cpu(20));
  ASSERT_EQ(buffer.SequenceCount(), 1u) << "the 20th makes the first";
  for (int i = 21; i <= 118; ++i) buffer.AddSample(Cpu(i % 100));
  EXPECT_EQ(buffer.SequenceCount(), 99u);
  EXPECT_FALSE(buffer.HasEnoughData());
  buffer.AddSample(Cpu(119 % 100));
  EXPECT_TRUE(buffer.HasEnoughData()) << "the 119th sample makes 100 sequences";

  const auto sequences = buffer.GetSequences();
  ASSERT_EQ(sequences.size(), 100u);
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    ASSERT_EQ(sequences[s].size(), 20u);
    for (std::size_t t = 0; t < 20; ++t) {
      ASSERT_EQ(sequences[s][t].size(), 42u);
      // Sequence s (oldest first) holds samples s + 1 .. s + 20, oldest first.
      EXPECT_EQ(SampleNumberAt(sequences[s][t]), static_cast<double>((s + t + 1) % 100))
          << "sequence " << s << " step " << t;
    }
  }
}

TEST(LstmSequenceBufferTest, AFullBufferDropsTheOldestSamplesAndSequences) {
  LSTMSequenceBuffer buffer(20, 42);
  // 10038 samples exceed the limits, so samples and sequences both stop at 10000 and the oldest
  // are dropped.
  const int added = 10001 + 37;
  for (int i = 1; i <= added; ++i) buffer.AddSample(Cpu(i % 100));
  EXPECT_EQ(buffer.SampleCount(), 10000u);
  EXPECT_EQ(buffer.SequenceCount(), 10000u);

  // Returns the oldest 3 sequences together with the total number held.
  const auto leading = buffer.GetLeadingSequences(3);
  EXPECT_EQ(leading.total, 10000u);
  ASSERT_EQ(leading.sequences.size(), 3u);
  // The oldest kept sequence ends 9999 samples before the newest one.
  const int oldest_end = added - 9999;
  for (std::size_t s = 0; s < 3; ++s) {
    const int end = oldest_end + static_cast<int>(s);
    EXPECT_EQ(SampleNumberAt(leading.sequences[s].front()), static_cast<double>((end - 19) % 100));
    EXPECT_EQ(SampleNumberAt(leading.sequences[s].back()), static_cast<double>(end % 100));
  }
  EXPECT_EQ(SampleNumberAt(buffer.GetSequences().back().back()), static_cast<double>(added % 100));
}

TEST(LstmSequenceBufferTest, TrainingEncodingOfEachPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    std::size_t position;
    double expected;
  };
  const Case cases[] = {
      {150.0, 0, 1.0},       // usage above 100 % is cut (scoring keeps 1.5)
      {50.0, 2, 0.5},        {5000.0, 3, 1.0},  // disk rate: 0.5 when scoring
      {-20.0, 4, 0.0},       {60.0, 5, 0.5},    {500.0, 6, 1.0},
      {2500.0, 7, 0.5},      {250.0, 9, 0.25},  {2000.0, 10, 1.0},
      {99.0, 11, 0.2},       {1e12, 12, 0.9},   {-3.0, 13, 0.0},
      {nan, 0, 1.0},         {nan, 6, 1.0},     {nan, 8, 1.0},
      {nan, 10, 1.0},        {nan, 11, 0.0},    {nan, 13, 0.0},
  };
  // Values outside the range are clamped to 0 to 1. NaN maps to 1.0 at some positions and to 0.0
  // at others, as the table lists.
  for (const Case& c : cases) {
    EXPECT_NEAR(LSTMSequenceBuffer::NormalizeFeature(c.value, c.position), c.expected, 1e-9)
        << c.value << " at " << c.position;
  }

  LSTMSequenceBuffer buffer(20, 42);
  StateMetrics m;
  m.cpu_usage = 150.0;
  m.network_io_rate = 25.0;
  m.aux_value_2 = 9.0;
  // The 150 percent CPU is cut to 1.0 at position 0, network_io_rate 25 becomes 0.25 at position 4
  // and aux_value_2 9 becomes about 0.1 at position 13. Positions 14 to 41 stay 0.
  const Vector f = buffer.MetricsToFeatures(m);
  ASSERT_EQ(f.size(), 42u);
  EXPECT_EQ(f[0], 1.0);
  EXPECT_EQ(f[4], 0.25);
  EXPECT_NEAR(f[13], 0.1, 1e-12);
  for (std::size_t p = 14; p < 42; ++p) EXPECT_EQ(f[p], 0.0) << p;
}

}  // namespace
}  // namespace Kestrune::CHE
