/*
 * Tests for the LSTM autoencoder, its training loop and its Adam optimizer. They check layer and
 * dense shapes for the engine and default configurations, how feature scaling, one-sample
 * prediction and the error history feed the adaptive threshold, and how seeds set the weights.
 * Train is checked for which batches it applies and how much error history it leaves. TrainBatch
 * is checked for its size limit, its Adam step count and its cleared caches. A before_update_hook
 * captures batch gradients, and a rebuilt model with the same seed supplies finite-difference
 * checks against them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_network.h"
#include "tests/Core/che/lstm_test_config.h"

namespace Kestrune::CHE {
namespace {

LSTMConfig TinyConfig() { return testing::TinyLstmConfig(); }

// Fills steps × width with 0.5 + 0.4·sin(phase + 0.3t + 0.7k), so every value lies in [0.1, 0.9].
// For example, t = k = 0 with phase 0 gives 0.5.
std::vector<Vector> Sequence(std::size_t steps, std::size_t width, double phase) {
  std::vector<Vector> s(steps, Vector(width, 0.0));
  for (std::size_t t = 0; t < steps; ++t) {
    for (std::size_t k = 0; k < width; ++k) {
      s[t][k] = 0.5 + 0.4 * std::sin(phase + 0.3 * static_cast<double>(t) + 0.7 * static_cast<double>(k));
    }
  }
  return s;
}

// Builds n sequences of the config's sequence_length × input_size. The phase 0.1·i makes each
// sequence differ from the others.
std::vector<std::vector<Vector>> Sequences(std::size_t n, const LSTMConfig& c) {
  std::vector<std::vector<Vector>> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(Sequence(static_cast<std::size_t>(c.sequence_length),
                           static_cast<std::size_t>(c.input_size), 0.1 * static_cast<double>(i)));
  }
  return out;
}

// Expected input width and hidden width of one layer.
struct Shape {
  std::int32_t in, hid;
};

// Checks each layer's declared widths and that W_input has hid rows of in columns, which is the
// matrix shape that maps an input to the hidden state.
void ExpectLayers(const std::vector<std::unique_ptr<LSTMLayer>>& layers,
                  const std::vector<Shape>& expected) {
  ASSERT_EQ(layers.size(), expected.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(layers[i]->input_size, expected[i].in) << i;
    EXPECT_EQ(layers[i]->hidden_size, expected[i].hid) << i;
    EXPECT_EQ(layers[i]->cell->W_input.size(), static_cast<std::size_t>(expected[i].hid));
    EXPECT_EQ(layers[i]->cell->W_input[0].size(), static_cast<std::size_t>(expected[i].in));
  }
}

// The engine encoder narrows 42 → 64 → 32 → 21 and the decoder mirrors it back to 42.
// encoder_dense has 32 rows of 21, so the latent has 32 values in both configurations; only the
// layer widths differ.
TEST(LstmAutoencoderTest, LayerShapesForTheEngineAndTheDefaults) {
  LSTMAutoencoder engine(MakeEngineLstmConfig(), SequentialSeedSource(1));
  ExpectLayers(engine.encoder_layers, {{42, 64}, {64, 32}, {32, 21}});
  ExpectLayers(engine.decoder_layers, {{21, 32}, {32, 64}, {64, 42}});
  EXPECT_EQ(engine.encoder_dense.size(), 32u);
  EXPECT_EQ(engine.encoder_dense[0].size(), 21u);
  EXPECT_EQ(engine.decoder_dense.size(), 21u);
  EXPECT_EQ(engine.decoder_dense[0].size(), 32u);

  LSTMAutoencoder defaults(LSTMConfig{}, SequentialSeedSource(1));
  ExpectLayers(defaults.encoder_layers, {{50, 128}, {128, 64}, {64, 42}});
  ExpectLayers(defaults.decoder_layers, {{42, 64}, {64, 128}, {128, 50}});
  EXPECT_EQ(defaults.encoder_dense.size(), 32u);
  EXPECT_EQ(defaults.encoder_dense[0].size(), 42u);
}

// Input of 20 steps × 42 values, matching the engine configuration.
TEST(LstmAutoencoderTest, EncodeAndDecodeShapesAndNoDropoutOutsideTraining) {
  LSTMAutoencoder model(MakeEngineLstmConfig(), SequentialSeedSource(3));
  const auto input = Sequence(20, 42, 0.0);
  const Vector latent = model.Encode(input, false);
  ASSERT_EQ(latent.size(), 32u);
  for (double v : latent) {
    EXPECT_GT(v, -1.0);
    EXPECT_LT(v, 1.0);
  }
  const auto recon = model.Decode(latent, false);
  ASSERT_EQ(recon.size(), 20u);
  for (const auto& step : recon) EXPECT_EQ(step.size(), 42u);
  // Repeating a non-training pass gives identical results, so Encode and Decode keep no state
  // between calls that changes the output.
  EXPECT_EQ(model.Encode(input, false), latent);
  EXPECT_EQ(model.Decode(latent, false), recon);
  // A training pass drops outputs, so it differs from the plain pass.
  EXPECT_NE(model.Encode(input, true), latent);
}

TEST(LstmAutoencoderTest, ScoringFeaturesAndOneSamplePrediction) {
  LSTMAutoencoder model(MakeEngineLstmConfig(), SequentialSeedSource(3));
  StateMetrics m;
  m.cpu_usage = 150;
  m.disk_io_rate = 50000;
  m.fan_speed = 10000;
  m.process_count = 250;
  // The worked values show each metric divided by a fixed scale: 150 / 100 = 1.5, 50000 → 1.0,
  // 10000 → 2.0 and 250 → 0.5. Positions 14 to 41 are left at 0.
  const Vector f = model.ScoringFeatures(m);
  ASSERT_EQ(f.size(), 42u);
  EXPECT_DOUBLE_EQ(f[0], 1.5);
  EXPECT_DOUBLE_EQ(f[3], 1.0);
  EXPECT_DOUBLE_EQ(f[7], 2.0);
  EXPECT_DOUBLE_EQ(f[9], 0.5);
  for (std::size_t k = 14; k < 42; ++k) EXPECT_EQ(f[k], 0.0);

  // All zero: compared with the first reconstructed step only.
  const StateMetrics zero;
  const double error = model.Predict(zero);
  const auto recon = model.Decode(model.Encode({Vector(42, 0.0)}, false), false);
  EXPECT_DOUBLE_EQ(error, LSTMAutoencoder::CalculateMSE({Vector(42, 0.0)}, {recon[0]}));
  // Predict records its error in the history, one entry per call.
  EXPECT_EQ(model.ErrorHistory().size(), 1u);
}

TEST(LstmAutoencoderTest, ErrorHistoryAndAdaptiveThreshold) {
  LSTMAutoencoder model(TinyConfig(), SequentialSeedSource(5));
  // 0.1 is the threshold before any error is recorded. One error of 7.0 gives 1.2 × 7.0 = 8.4,
  // with a spread of 0.
  EXPECT_DOUBLE_EQ(model.GetAdaptiveThreshold(), 0.1);
  model.UpdateErrorStatistics(7.0);
  EXPECT_DOUBLE_EQ(model.GetAdaptiveThreshold(), 1.2 * 7.0);
  EXPECT_DOUBLE_EQ(model.error_std(), 0.0);

  LSTMAutoencoder twenty(TinyConfig(), SequentialSeedSource(5));
  for (int e = 1; e <= 20; ++e) twenty.UpdateErrorStatistics(e);
  // With errors 1 to 20, 24.0 is 1.2 × 20, the largest error. The spread is the population
  // deviation: (20² − 1) / 12 = 399 / 12.
  EXPECT_DOUBLE_EQ(twenty.GetAdaptiveThreshold(), 24.0);
  EXPECT_DOUBLE_EQ(twenty.error_mean(), 10.5);
  EXPECT_NEAR(twenty.error_std(), std::sqrt(399.0 / 12.0), 1e-12);
  twenty.set_samples_trained(10000);
  // Once samples_trained is large, the threshold switches to mean + 2.5 × spread.
  EXPECT_DOUBLE_EQ(twenty.GetAdaptiveThreshold(), twenty.error_mean() + 2.5 * twenty.error_std());

  // model already holds 7.0, so this makes 1002 entries. Only the newest 1000 are kept, which
  // drops 7.0 and 0 and leaves 1 to 1000.
  for (int e = 0; e < 1001; ++e) model.UpdateErrorStatistics(e);
  const auto history = model.ErrorHistory();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front(), 1.0);
  EXPECT_EQ(history.back(), 1000.0);
}

TEST(LstmAutoencoderTest, DenseWeightsAreFixedAndCellWeightsAreSeeded) {
  // Without a seed source the dense weights still match between models, while the cell weights
  // differ. The same explicit seed reproduces the cell weights.
  LSTMAutoencoder a(MakeEngineLstmConfig()), b(MakeEngineLstmConfig());
  EXPECT_EQ(a.encoder_dense, b.encoder_dense);
  EXPECT_EQ(a.decoder_dense_bias, b.decoder_dense_bias);
  EXPECT_NE(a.encoder_layers[0]->cell->W_input, b.encoder_layers[0]->cell->W_input);
  LSTMAutoencoder c(MakeEngineLstmConfig(), SequentialSeedSource(9));
  LSTMAutoencoder d(MakeEngineLstmConfig(), SequentialSeedSource(9));
  EXPECT_EQ(c.decoder_layers[2]->cell->U_cell, d.decoder_layers[2]->cell->U_cell);
}

// Training -----------------------------------------------------------------

TEST(LstmTrainingTest, BatchesCoverTheFirstFiveBatchSizesOnly) {
  // A sequence count and the batch sizes Train is expected to apply.
  struct Case {
    std::size_t sequences;
    std::vector<std::size_t> batches;
  };
  // 70 sequences split into 32, 32 and 6. 1000 sequences give only five full batches (160
  // sequences), yet samples_trained still counts all 1000.
  for (const Case& c : {Case{70, {32, 32, 6}}, Case{1000, {32, 32, 32, 32, 32}}}) {
    SCOPED_TRACE(c.sequences);
    LSTMAutoencoder model(TinyConfig(), SequentialSeedSource(2));
    std::vector<std::size_t> seen;
    // Called once per applied batch update, so seen counts the updates.
    model.before_update_hook = [&](const LSTMBatchGradients&) { seen.push_back(0); };
    const auto data = Sequences(c.sequences, TinyConfig());
    const std::int32_t applied = model.Train(data);
    EXPECT_EQ(static_cast<std::size_t>(applied), c.batches.size());
    EXPECT_EQ(seen.size(), c.batches.size());
    EXPECT_EQ(model.samples_trained(), static_cast<std::int32_t>(c.sequences));
    // Each trained sequence adds its error twice: once in the batch, once
    // scored after it.
    std::size_t trained = 0;
    for (std::size_t b : c.batches) trained += b;
    // 70 sequences leave 140 entries. 1000 sequences leave 2 × 160 = 320, which is below the 1000
    // cap.
    EXPECT_EQ(model.ErrorHistory().size(), std::min<std::size_t>(2 * trained, 1000));
    EXPECT_EQ(model.anomaly_threshold(), model.GetAdaptiveThreshold());
  }
}

TEST(LstmTrainingTest, ABatchOfMoreThanAHundredChangesNothing) {
  LSTMAutoencoder model(TinyConfig(), SequentialSeedSource(2));
  const auto before = model.encoder_layers[0]->cell->W_input;
  // 101 sequences exceed the batch limit. The call returns false and touches no weights, no
  // history and no optimizer step.
  EXPECT_FALSE(model.TrainBatch(Sequences(101, TinyConfig())));
  EXPECT_EQ(model.encoder_layers[0]->cell->W_input, before);
  EXPECT_TRUE(model.ErrorHistory().empty());
  EXPECT_EQ(model.optimizer().step(), 0);
}

TEST(LstmTrainingTest, OneBatchTrainsEveryCellAndAdvancesAdamBySeventySix) {
  const LSTMConfig config = MakeEngineLstmConfig();
  LSTMAutoencoder model(config, SequentialSeedSource(4));
  std::vector<Matrix> before;
  for (auto* layers : {&model.encoder_layers, &model.decoder_layers}) {
    for (auto& layer : *layers) before.push_back(layer->cell->W_input);
  }
  ASSERT_TRUE(model.TrainBatch({Sequence(20, 42, 0.0)}));
  // One batch advances Adam's shared step counter by 76, and a second batch adds 76 more, giving
  // 152. The single history entry shows that TrainBatch records the batch error once; the second
  // entry per sequence seen in Train comes from the scoring after the batch.
  EXPECT_EQ(model.optimizer().step(), 76);
  EXPECT_EQ(model.ErrorHistory().size(), 1u);
  std::size_t i = 0;
  for (auto* layers : {&model.encoder_layers, &model.decoder_layers}) {
    for (auto& layer : *layers) {
      EXPECT_NE(layer->cell->W_input, before[i++]) << "layer " << i;
      // After the update every cell's forward cache is empty again.
      EXPECT_EQ(layer->cell->CacheSize(), 0u);
    }
  }
  ASSERT_TRUE(model.TrainBatch({Sequence(20, 42, 0.5)}));
  EXPECT_EQ(model.optimizer().step(), 152);
}

TEST(AdamOptimizerTest, MomentsAreRecreatedAfterAShapeChangeAndMismatchesAreSkipped) {
  AdamOptimizer adam(0.001);
  Matrix w(2, Vector(3, 1.0));
  adam.UpdateWeights("w", w, Matrix(2, Vector(3, 0.5)));
  EXPECT_EQ(adam.step(), 1);
  // First step of Adam moves every weight by the learning rate.
  EXPECT_NEAR(w[0][0], 1.0 - 0.001, 1e-9);
  Matrix wider(2, Vector(4, 1.0));
  adam.UpdateWeights("w", wider, Matrix(2, Vector(4, -0.5)));
  EXPECT_EQ(adam.step(), 2);
  // Fresh zero moments at step 2 (old ones would carry the first gradient).
  auto fresh_move = [](double lr, int step) {
    // m and v are one unit gradient folded into zero moments. The ratio m/√v does not depend on
    // the gradient's size, so this also fits the −0.5 and 1.0 gradients used here. At step 2 the
    // move is about 0.000744.
    const double m = 0.1, v = 0.001;  // one gradient of magnitude 1 into zeros
    return lr * (m / (1 - std::pow(0.9, step))) / (std::sqrt(v / (1 - std::pow(0.999, step))) + 1e-8);
  };
  EXPECT_NEAR(wider[1][3], 1.0 + fresh_move(0.001, 2), 1e-9);
  Vector b(3, 0.0);
  adam.UpdateBias("b", b, Vector(3, 1.0));
  Vector longer(5, 0.0);
  // Step 3 came from the first "b" call and step 4 from this call. The step counter is shared
  // across names, while the moments are kept per name and recreated when the shape changes.
  adam.UpdateBias("b", longer, Vector(5, 1.0));
  EXPECT_NEAR(longer[4], -fresh_move(0.001, 4), 1e-9);
  EXPECT_EQ(adam.step(), 4);
  // A gradient whose shape differs from the weights is skipped without advancing the step.
  adam.UpdateWeights("w", wider, Matrix(2, Vector(3, 1.0)));
  adam.UpdateBias("b", b, Vector(2, 1.0));
  EXPECT_EQ(adam.step(), 4);
}

// With dropout 0 the gradient reaching the lowest decoder layer is the true
// gradient of Σ(recon − x)² through the decoder stack (the dense layer below
// is fixed while the decoder's weights vary).
TEST(LstmTrainingTest, LowestDecoderGradientMatchesFiniteDifferences) {
  LSTMConfig config = TinyConfig();
  // With dropout 0 the training pass matches the non-training pass that the probe measures.
  config.dropout = 0.0;
  LSTMAutoencoder model(config, SequentialSeedSource(8));
  const auto x = Sequence(4, 14, 0.2);
  LSTMBatchGradients captured;
  model.before_update_hook = [&](const LSTMBatchGradients& g) { captured = g; };
  ASSERT_TRUE(model.TrainBatch({x}));
  ASSERT_EQ(captured.decoder_layers.size(), 2u);
  // Undo the update: rebuild the same model and measure on it.
  LSTMAutoencoder probe(config, SequentialSeedSource(8));
  LSTMCell& lowest = *probe.decoder_layers[0]->cell;
  // The loss is a plain sum of squares, not a mean, to match the gradient scale the model
  // captures.
  auto loss = [&] {
    const auto recon = probe.Decode(probe.Encode(x, false), false);
    double sum = 0;
    for (std::size_t t = 0; t < recon.size(); ++t)
      for (std::size_t k = 0; k < recon[t].size(); ++k) sum += std::pow(recon[t][k] - x[t][k], 2);
    return sum;
  };
  const double eps = 1e-6;
  for (std::size_t j = 0; j < lowest.W_input.size(); ++j) {
    for (std::size_t k = 0; k < lowest.W_input[j].size(); ++k) {
      const double keep = lowest.W_input[j][k];
      lowest.W_input[j][k] = keep + eps;
      const double up = loss();
      lowest.W_input[j][k] = keep - eps;
      const double down = loss();
      lowest.W_input[j][k] = keep;
      // Central difference, clamped to [−5, 5] so it is compared on the same bounded range as the
      // captured gradient.
      const double numeric = std::clamp((up - down) / (2 * eps), -5.0, 5.0);
      EXPECT_NEAR(captured.decoder_layers[0].dW_input[j][k], numeric, 1e-5) << j << "," << k;
    }
  }
}

}  // namespace
}  // namespace Kestrune::CHE
