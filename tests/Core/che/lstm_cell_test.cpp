/*
 * Tests for a single LSTM cell and its gradient record. They check gate values with all weights
 * zero, Backward's shaped-zero result and log line for steps outside the cache or damaged records,
 * and how Clip, Add and Clear treat weight gradients differently from state and input gradients.
 * Seeded weight initialisation is checked for its spread. Backward over three cached steps is
 * compared with central finite differences of a loss built from hidden and cell states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_gradients.h"
#include "tests/Core/che/che_test_support.h"

namespace Kestrune::CHE {
namespace {

// Zeroes all eight matrices and four biases, so every gate's pre-activation is 0 whatever the
// input.
void ZeroWeights(LSTMCell& cell) {
  for (Matrix* m : {&cell.W_input, &cell.W_forget, &cell.W_output, &cell.W_cell, &cell.U_input,
                    &cell.U_forget, &cell.U_output, &cell.U_cell}) {
    for (auto& row : *m) std::fill(row.begin(), row.end(), 0.0);
  }
  for (Vector* b : {&cell.b_input, &cell.b_forget, &cell.b_output, &cell.b_cell}) {
    std::fill(b->begin(), b->end(), 0.0);
  }
}

// True only when every entry is exactly 0, including dh_prev, dc_prev and dx.
bool AllZero(const LSTMGradients& g) {
  auto zero_m = [](const Matrix& m) {
    for (const auto& r : m)
      for (double v : r)
        if (v != 0.0) return false;
    return true;
  };
  auto zero_v = [](const Vector& v) {
    for (double x : v)
      if (x != 0.0) return false;
    return true;
  };
  return zero_m(g.dW_input) && zero_m(g.dW_forget) && zero_m(g.dW_output) && zero_m(g.dW_cell) &&
         zero_m(g.dU_input) && zero_m(g.dU_forget) && zero_m(g.dU_output) && zero_m(g.dU_cell) &&
         zero_v(g.db_input) && zero_v(g.db_forget) && zero_v(g.db_output) && zero_v(g.db_cell) &&
         zero_v(g.dh_prev) && zero_v(g.dc_prev) && zero_v(g.dx);
}

// W gradients are hid × in, U gradients hid × hid, bias and state gradients hid long, and dx is in
// long.
void ExpectShape(const LSTMGradients& g, std::size_t in, std::size_t hid) {
  for (const Matrix* m : {&g.dW_input, &g.dW_forget, &g.dW_output, &g.dW_cell}) {
    ASSERT_EQ(m->size(), hid);
    for (const auto& row : *m) ASSERT_EQ(row.size(), in);
  }
  for (const Matrix* m : {&g.dU_input, &g.dU_forget, &g.dU_output, &g.dU_cell}) {
    ASSERT_EQ(m->size(), hid);
    for (const auto& row : *m) ASSERT_EQ(row.size(), hid);
  }
  for (const Vector* v : {&g.db_input, &g.db_forget, &g.db_output, &g.db_cell, &g.dh_prev,
                          &g.dc_prev}) {
    ASSERT_EQ(v->size(), hid);
  }
  ASSERT_EQ(g.dx.size(), in);
}

TEST(LstmCellTest, ZeroWeightsGiveHalfOpenGatesAndNoState) {
  LSTMCell cell(3, 2, SequentialSeedSource(1));
  ZeroWeights(cell);
  // Every pre-activation is 0, so the gates read 0.5 and the candidate reads 0. Starting from zero
  // state, the cell and hidden states stay 0.
  cell.ForwardWithCache({0.5, -1.0, 2.0}, true);
  ASSERT_EQ(cell.CacheSize(), 1u);
  const LSTMCache& r = cell.cache[0];
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_DOUBLE_EQ(r.input_gate[j], 0.5);
    EXPECT_DOUBLE_EQ(r.forget_gate[j], 0.5);
    EXPECT_DOUBLE_EQ(r.output_gate[j], 0.5);
    EXPECT_DOUBLE_EQ(r.cell_candidate[j], 0.0);
    EXPECT_DOUBLE_EQ(cell.hidden_state[j], 0.0);
    EXPECT_DOUBLE_EQ(cell.cell_state[j], 0.0);
  }
}

TEST(LstmCellTest, BackwardOutsideTheCacheOrOnADamagedRecordGivesShapedZeros) {
  testing::CheLogCapture log;
  LSTMCell cell(3, 2, SequentialSeedSource(1));
  cell.ForwardWithCache({0.1, 0.2, 0.3}, true);
  cell.ForwardWithCache({0.4, 0.5, 0.6}, true);
  const Vector ones(2, 1.0);
  // Two steps are cached, so −1 and 2 fall outside it. Both return zeros of full shape and log
  // nothing.
  for (std::int32_t t : {-1, 2}) {
    SCOPED_TRACE(t);
    LSTMGradients g = cell.Backward(ones, ones, t);
    ExpectShape(g, 3, 2);
    EXPECT_TRUE(AllZero(g));
  }
  EXPECT_TRUE(log.Lines().empty());

  // Damaging a record's prev_cell is reported: the result is zeros plus exactly one error line
  // naming every size.
  cell.cache[1].prev_cell.clear();
  LSTMGradients g = cell.Backward(ones, ones, 1);
  ExpectShape(g, 3, 2);
  EXPECT_TRUE(AllZero(g));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "[LSTM ERROR] Invalid cache at timestep 1 - input size: 3, prev_hidden size: 2, "
            "prev_cell size: 0");

  // After a reset the cache is empty again.
  cell.ResetState();
  EXPECT_EQ(cell.CacheSize(), 0u);
  EXPECT_TRUE(AllZero(cell.Backward(ones, ones, 0)));
}

TEST(LstmGradientsTest, ClipBoundsWeightGradientsAndAddLeavesStateGradientsAlone) {
  LSTMGradients g;
  g.Initialize(2, 2);
  g.dW_input[0][0] = 7.5;
  g.dU_cell[1][1] = -12.0;
  g.db_forget[0] = 3.0;
  g.dW_output[1][0] = std::numeric_limits<double>::quiet_NaN();
  g.dx[0] = 40.0;
  g.dh_prev[1] = -40.0;
  // Weight and bias gradients are bounded to ±5: 7.5 becomes 5, −12 becomes −5, 3.0 is kept and
  // NaN becomes 5. dx and dh_prev pass through unclipped.
  g.Clip(5.0);
  EXPECT_EQ(g.dW_input[0][0], 5.0);
  EXPECT_EQ(g.dU_cell[1][1], -5.0);
  EXPECT_EQ(g.db_forget[0], 3.0);
  EXPECT_EQ(g.dW_output[1][0], 5.0);
  EXPECT_EQ(g.dx[0], 40.0);
  EXPECT_EQ(g.dh_prev[1], -40.0);

  LSTMGradients other;
  other.Initialize(2, 2);
  other.dW_input[0][1] = 1.5;
  other.db_cell[1] = -2.0;
  other.dx[1] = 9.0;
  other.dh_prev[0] = 9.0;
  other.dc_prev[0] = 9.0;
  // Add sums only the weight and bias gradients. g's dx, dh_prev and dc_prev keep their 0 rather
  // than taking the 9s.
  g.Add(other);
  EXPECT_EQ(g.dW_input[0][1], 1.5);
  EXPECT_EQ(g.db_cell[1], -2.0);
  EXPECT_EQ(g.dx[1], 0.0);
  EXPECT_EQ(g.dh_prev[0], 0.0);
  EXPECT_EQ(g.dc_prev[0], 0.0);

  // Clear zeroes the values but keeps every shape.
  g.Clear();
  EXPECT_TRUE(AllZero(g));
  ExpectShape(g, 2, 2);
}

TEST(LstmCellTest, WeightsFollowTheirDeviationAndDifferPerSeed) {
  LSTMCell cell(42, 64, SequentialSeedSource(7));
  // Population standard deviation over every value in the given rows.
  auto deviation = [](const std::vector<const Vector*>& rows) {
    double sum = 0, sq = 0;
    std::size_t n = 0;
    for (const Vector* r : rows) {
      for (double v : *r) {
        sum += v;
        sq += v * v;
        ++n;
      }
    }
    const double mean = sum / static_cast<double>(n);
    return std::sqrt(sq / static_cast<double>(n) - mean * mean);
  };
  std::vector<const Vector*> weight_rows;
  for (const Matrix* m : {&cell.W_input, &cell.W_forget, &cell.W_output, &cell.W_cell,
                          &cell.U_input, &cell.U_forget, &cell.U_output, &cell.U_cell}) {
    for (const auto& r : *m) weight_rows.push_back(&r);
  }
  const double w_std = deviation(weight_rows);
  // 106 is 42 + 64, so the weight spread is √(2 / (in + hid)) ≈ 0.137. The biases use a hundredth
  // of that, about 0.00137.
  const double expected = std::sqrt(2.0 / 106.0);
  EXPECT_NEAR(w_std, expected, 0.005);
  const double b_std = deviation({&cell.b_input, &cell.b_forget, &cell.b_output, &cell.b_cell});
  EXPECT_NEAR(b_std, expected / 100.0, 0.0002);

  // The same seed gives the same weights; a different one does not.
  LSTMCell same(42, 64, SequentialSeedSource(7));
  LSTMCell other(42, 64, SequentialSeedSource(8));
  EXPECT_EQ(same.W_input, cell.W_input);
  EXPECT_EQ(same.b_cell, cell.b_cell);
  EXPECT_NE(other.W_input, cell.W_input);
  // The default seed source is the random device.
  LSTMCell random_a(4, 3), random_b(4, 3);
  EXPECT_NE(random_a.U_forget, random_b.U_forget);
}

// Loss over a three-step pass: L = Σ_t a_t · h_t + b · c_T, so dL/dh_t = a_t
// flows in at every step and dL/dc_T at the last one.
struct FiniteDifferenceProbe {
  std::vector<Vector> xs;
  std::vector<Vector> a;
  Vector b;

  // Resets first so each evaluation starts from zero state. It uses Forward, so only the weights
  // and the inputs decide the result.
  double Loss(LSTMCell& cell) const {
    cell.ResetState();
    double loss = 0;
    for (std::size_t t = 0; t < xs.size(); ++t) {
      Vector h = cell.Forward(xs[t]);
      for (std::size_t j = 0; j < h.size(); ++j) loss += a[t][j] * h[j];
    }
    for (std::size_t j = 0; j < b.size(); ++j) loss += b[j] * cell.cell_state[j];
    return loss;
  }
};

TEST(LstmCellTest, BackwardMatchesFiniteDifferencesOverThreeSteps) {
  constexpr std::int32_t kIn = 3, kHid = 2;
  LSTMCell cell(kIn, kHid, SequentialSeedSource(11));
  FiniteDifferenceProbe probe;
  probe.xs = {{0.3, -0.2, 0.5}, {0.1, 0.4, -0.6}, {-0.3, 0.2, 0.9}};
  probe.a = {{0.2, -0.5}, {0.7, 0.1}, {-0.4, 0.6}};
  probe.b = {0.3, -0.8};
  // Analytic gradients by back-propagation through time.
  cell.ResetState();
  for (const Vector& x : probe.xs) cell.ForwardWithCache(x, true);
  LSTMGradients total;
  total.Initialize(kIn, kHid);
  // At the last step dL/dh is a₂ and dL/dc is b.
  Vector dh = probe.a[2], dc = probe.b;
  LSTMGradients first_step;
  // Back-propagation runs from the last step down. Add does not carry dx, so the first step's
  // record is kept whole for the dx check.
  for (std::int32_t t = 2; t >= 0; --t) {
    LSTMGradients g = cell.Backward(dh, dc, t);
    total.Add(g);
    if (t > 0) {
      // The hidden gradient entering step t−1 is that step's own loss weight plus what flowed back
      // from step t. The cell gradient comes only from step t.
      for (std::size_t j = 0; j < dh.size(); ++j) dh[j] = g.dh_prev[j] + probe.a[t - 1][j];
      dc = g.dc_prev;
    } else {
      first_step = g;
    }
  }
  const double eps = 1e-6;
  // Nudges the referenced value by ±eps, reruns the whole three-step loss and restores the value,
  // giving a central-difference estimate.
  auto numeric = [&](double& w) {
    const double keep = w;
    w = keep + eps;
    const double up = probe.Loss(cell);
    w = keep - eps;
    const double down = probe.Loss(cell);
    w = keep;
    return (up - down) / (2 * eps);
  };
  struct Pair {
    const char* name;
    Matrix* weights;
    const Matrix* grads;
  };
  for (const Pair& p : {Pair{"W_input", &cell.W_input, &total.dW_input},
                        Pair{"W_forget", &cell.W_forget, &total.dW_forget},
                        Pair{"W_output", &cell.W_output, &total.dW_output},
                        Pair{"W_cell", &cell.W_cell, &total.dW_cell},
                        Pair{"U_input", &cell.U_input, &total.dU_input},
                        Pair{"U_forget", &cell.U_forget, &total.dU_forget},
                        Pair{"U_output", &cell.U_output, &total.dU_output},
                        Pair{"U_cell", &cell.U_cell, &total.dU_cell}}) {
    SCOPED_TRACE(p.name);
    for (std::size_t j = 0; j < p.weights->size(); ++j) {
      for (std::size_t k = 0; k < (*p.weights)[j].size(); ++k) {
        EXPECT_NEAR((*p.grads)[j][k], numeric((*p.weights)[j][k]), 1e-6);
      }
    }
  }
  for (auto [bias, grad] : {std::pair{&cell.b_input, &total.db_input},
                            std::pair{&cell.b_forget, &total.db_forget},
                            std::pair{&cell.b_output, &total.db_output},
                            std::pair{&cell.b_cell, &total.db_cell}}) {
    for (std::size_t j = 0; j < bias->size(); ++j) {
      EXPECT_NEAR((*grad)[j], numeric((*bias)[j]), 1e-6);
    }
  }
  // dx of the first step against a change of that step's input.
  for (std::size_t k = 0; k < static_cast<std::size_t>(kIn); ++k) {
    // Perturbing the first input itself gives dL/dx₀, which is checked against the first step's
    // dx.
    EXPECT_NEAR(first_step.dx[k], numeric(probe.xs[0][k]), 1e-6);
  }
  // dh_prev of the last step against a change of the hidden state it started
  // from: replay the first two steps, perturb h, then run the last step.
  cell.ResetState();
  cell.ForwardWithCache(probe.xs[0], true);
  cell.ForwardWithCache(probe.xs[1], true);
  cell.ForwardWithCache(probe.xs[2], true);
  LSTMGradients last = cell.Backward(probe.a[2], probe.b, 2);
  for (std::size_t m = 0; m < static_cast<std::size_t>(kHid); ++m) {
    // Shifts the hidden state that enters the third step by delta, then scores only that step's
    // terms, which isolates dh_prev of step 2.
    auto tail_loss = [&](double delta) {
      cell.ResetState();
      cell.Forward(probe.xs[0]);
      cell.Forward(probe.xs[1]);
      cell.hidden_state[m] += delta;
      Vector h = cell.Forward(probe.xs[2]);
      double loss = 0;
      for (std::size_t j = 0; j < h.size(); ++j) loss += probe.a[2][j] * h[j];
      for (std::size_t j = 0; j < probe.b.size(); ++j) loss += probe.b[j] * cell.cell_state[j];
      return loss;
    };
    EXPECT_NEAR(last.dh_prev[m], (tail_loss(eps) - tail_loss(-eps)) / (2 * eps), 1e-6);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
