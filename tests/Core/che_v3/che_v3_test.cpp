#include <gtest/gtest.h>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/id_generator.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/che_v3/neural_network.h"

namespace Kestrune::CHE {
namespace {

TEST(IdGeneratorTest, CountsFromZeroBehindItsPrefix) {
  IdGenerator ids("P");
  EXPECT_EQ(ids.Generate(), "P_0");
  EXPECT_EQ(ids.Generate(), "P_1");
}

TEST(IdGeneratorTest, AdvancePastOnlyMovesForward) {
  IdGenerator ids("P");
  ids.AdvancePast(41);
  EXPECT_EQ(ids.Generate(), "P_42");
  ids.AdvancePast(7);  // never back
  EXPECT_EQ(ids.Generate(), "P_43");
  ids.AdvancePast(43);
  EXPECT_EQ(ids.Generate(), "P_44");
}

TEST(EvolvingNetworkTest, StartsAsTheEngineNeedsIt) {
  V3::EvolvingNeuralNetwork network;
  EXPECT_EQ(network.name(), "CHE_Evolved");
  EXPECT_TRUE(network.evolution_active());
  EXPECT_FALSE(network.growth_enabled());
  EXPECT_EQ(network.warmup_predictions(), 1000);
  EXPECT_EQ(network.steps_before_growth_check(), 10);
  EXPECT_EQ(network.GetSamplesSinceGrowth(), 0);
  EXPECT_EQ(network.GetCumulativeError(), 0.0);
  EXPECT_EQ(network.Predict(std::vector<double>(20, 0.5)), std::vector<double>(5, 0.0));
  EXPECT_FALSE(network.LoadWeights("neural_network.dat"));
}

TEST(NeuralMigrationTest, SizesTheOldNetworkAndNamesTheNewOne) {
  NeuralNetwork v2;
  v2.InitializeWeights();
  EXPECT_EQ(v2.weightsInputHidden.size(), 20u);
  EXPECT_EQ(v2.weightsInputHidden[0].size(), 20u);
  EXPECT_EQ(v2.weightsHiddenOutput.size(), 20u);
  EXPECT_EQ(v2.weightsHiddenOutput[0].size(), 5u);
  EXPECT_EQ(v2.outputBias.size(), 5u);
  EXPECT_EQ(V3::NeuralMigration::MigrateFromV2(v2)->name(), "CHE_Main");
}

}  // namespace
}  // namespace Kestrune::CHE
