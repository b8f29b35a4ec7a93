/*
 * Checks the on-disk model file of the LSTM autoencoder: the exact byte layout SaveModel writes,
 * which truncated or altered files LoadModel refuses, and which shorter lengths it accepts. Models
 * are built from MakeEngineLstmConfig with SequentialSeedSource, so their weights can be
 * reproduced. Whole models are compared by the bytes LSTMModelFile::Write produces from ToImage.
 * Files live in a TempDir, and the raw-byte helpers read and patch single fields at fixed offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_model_file.h"
#include "Core/che/lstm_network.h"
#include "tests/Core/che/lstm_test_config.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

// Copies the bytes rather than casting a pointer, so it can read a field at an offset that is not
// aligned for T, such as the uint64 at offset 76.
template <typename T>
T ValueAt(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));  // the test host is little-endian
  return value;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites sizeof(T) bytes in place. The string must already reach offset + sizeof(T), because
// memcpy does not grow it.
template <typename T>
void Put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TEST(LstmModelFileTest, EngineFileHasTheExactLayoutAndRoundTripsBitForBit) {
  kestrune::testing::TempDir dir;
  const std::string path = (dir / "lstm_model.dat").string();
  LSTMAutoencoder model(MakeEngineLstmConfig(), SequentialSeedSource(1));
  model.UpdateErrorStatistics(0.25);
  model.UpdateErrorStatistics(0.75);
  model.set_anomaly_threshold(0.6125);
  model.set_samples_trained(321);
  ASSERT_TRUE(model.SaveModel(path));
  const std::string bytes = ReadAll(path);
  // Loads are shown to accept three lengths: the full engine file, the dense-only prefix of 11300
  // bytes and the 100-byte header used in a later test. FullLength and DenseLayersLength compute
  // the first two from the config alone.
  ASSERT_EQ(bytes.size(), 763876u);
  EXPECT_EQ(LSTMModelFile::FullLength(MakeEngineLstmConfig()), 763876u);
  EXPECT_EQ(LSTMModelFile::DenseLayersLength(MakeEngineLstmConfig()), 11300u);
  EXPECT_EQ(LSTMModelFile::FullLength(testing::TinyLstmConfig()), 16740u);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 0), 42);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 4), 64);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 8), 32);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 12), 3);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 16), 20);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 20), 0);
  EXPECT_EQ(ValueAt<double>(bytes, 24), 0.2);
  EXPECT_EQ(ValueAt<double>(bytes, 32), 0.001);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 40), 32);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 44), 1);
  EXPECT_EQ(ValueAt<std::uint64_t>(bytes, 76), 32u);
  EXPECT_EQ(ValueAt<std::uint64_t>(bytes, 84), 21u);
  // Offsets 11300 (the first byte after the dense layers) and 366084 each start a section with a
  // uint64 count of 3 followed by two int32 values. The loop below compares three encoder layers
  // and three decoder layers.
  EXPECT_EQ(ValueAt<std::uint64_t>(bytes, 11300), 3u);
  EXPECT_EQ(ValueAt<std::uint64_t>(bytes, 366084), 3u);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 11308), 64);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 11312), 42);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 366092), 32);
  EXPECT_EQ(ValueAt<std::int32_t>(bytes, 366096), 21);

  // The loaded model uses a different seed, so its cells only equal the saved ones if they were
  // read from the file.
  LSTMAutoencoder loaded(MakeEngineLstmConfig(), SequentialSeedSource(2));
  std::string reason;
  ASSERT_TRUE(loaded.LoadModel(path, reason)) << reason;
  EXPECT_EQ(loaded.anomaly_threshold(), 0.6125);
  // The two errors 0.25 and 0.75 give a mean of 0.5 and a population deviation of 0.25. Both
  // values survive the round trip exactly.
  EXPECT_EQ(loaded.error_mean(), 0.5);
  EXPECT_EQ(loaded.error_std(), 0.25);
  EXPECT_EQ(loaded.samples_trained(), 321);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(loaded.encoder_layers[k]->cell->U_output, model.encoder_layers[k]->cell->U_output);
    EXPECT_EQ(loaded.decoder_layers[k]->cell->b_cell, model.decoder_layers[k]->cell->b_cell);
  }
  // Saving the loaded model again reproduces the file byte for byte, so no field is lost or
  // rounded in either direction.
  const std::string again = (dir / "again.dat").string();
  ASSERT_TRUE(loaded.SaveModel(again));
  EXPECT_EQ(ReadAll(again), bytes);
}

TEST(LstmModelFileTest, RefusedFilesChangeNothing) {
  kestrune::testing::TempDir dir;
  const LSTMConfig engine = MakeEngineLstmConfig();
  LSTMAutoencoder source(engine, SequentialSeedSource(1));
  const std::string good = LSTMModelFile::Write(source.ToImage());
  ASSERT_EQ(good.size(), 763876u);

  // Builds a file from the source weights but with a config changed by change, so only the config
  // fields differ from good.
  auto with_config = [&](auto change) {
    LSTMConfig other = engine;
    change(other);
    LSTMModelImage image = source.ToImage();
    image.config = other;
    return LSTMModelFile::Write(image);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Each length is either one byte on either side of an accepted length (100, 11300, 763876) or
  // short of the header. When the string grows, resize pads it with zero bytes.
  for (std::size_t length : {0u, 75u, 101u, 11299u, 11301u, 763875u, 763877u}) {
    std::string bytes = good;
    bytes.resize(length, '\0');
    cases.push_back({"length", bytes});
  }
  // A model built from the default config writes a complete file of its own shape, and the
  // engine-config model is expected to refuse it.
  cases.push_back({"defaults", [&] {
                     LSTMAutoencoder defaults(LSTMConfig{}, SequentialSeedSource(3));
                     return LSTMModelFile::Write(defaults.ToImage());
                   }()});
  cases.push_back({"batch 16", with_config([](LSTMConfig& c) { c.batch_size = 16; })});
  std::string rows = good;
  // A row count of 2^62 at offset 76 is expected to be refused like any other mismatch.
  Put<std::uint64_t>(rows, 76, std::uint64_t{1} << 62);
  cases.push_back({"rows 2^62", rows});
  std::string e4 = good;
  Put<std::uint64_t>(e4, 11300, 4);
  cases.push_back({"E = 4", e4});
  std::string h32 = good;
  Put<std::int32_t>(h32, 11308, 32);
  cases.push_back({"first cell H = 32", h32});

  // In every case the load must fail with a reason. The model must be unchanged, which is checked
  // by comparing the bytes written from ToImage before and after. The file on disk must also be
  // untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes.size()));
    const auto path = dir / "lstm_model.dat";
    WriteAll(path, c.bytes);
    LSTMAutoencoder model(engine, SequentialSeedSource(5));
    const auto before = model.ToImage();
    std::string reason;
    EXPECT_FALSE(model.LoadModel(path.string(), reason));
    EXPECT_FALSE(reason.empty());
    const auto after = model.ToImage();
    EXPECT_EQ(LSTMModelFile::Write(after), LSTMModelFile::Write(before));
    EXPECT_EQ(ReadAll(path), c.bytes);
  }
}

TEST(LstmModelFileTest, HeaderOnlyAndDenseOnlyFilesAreAccepted) {
  kestrune::testing::TempDir dir;
  const LSTMConfig engine = MakeEngineLstmConfig();
  LSTMAutoencoder source(engine, SequentialSeedSource(1));
  source.set_anomaly_threshold(3.5);
  source.encoder_dense[0][0] = 0.75;
  const std::string good = LSTMModelFile::Write(source.ToImage());
  const auto path = (dir / "m.dat").string();

  // A 100-byte header-only file sets the threshold. It keeps neither the model's own cell weights
  // nor good's dense 0.75, so the load puts in new weights.
  WriteAll(path, good.substr(0, 100));
  LSTMAutoencoder header(engine, SequentialSeedSource(7));
  const auto cell_before = header.encoder_layers[0]->cell->W_input;
  std::string reason;
  ASSERT_TRUE(header.LoadModel(path, reason)) << reason;
  EXPECT_EQ(header.anomaly_threshold(), 3.5);
  EXPECT_NE(header.encoder_layers[0]->cell->W_input, cell_before);  // fresh weights
  EXPECT_NE(header.encoder_dense[0][0], 0.75);

  // An 11300-byte file carries the dense layers, so their 0.75 is read, while the LSTM cells keep
  // the values they had before the load.
  WriteAll(path, good.substr(0, 11300));
  LSTMAutoencoder dense(engine, SequentialSeedSource(7));
  const auto kept = dense.decoder_layers[1]->cell->U_input;
  ASSERT_TRUE(dense.LoadModel(path, reason)) << reason;
  EXPECT_EQ(dense.encoder_dense[0][0], 0.75);
  EXPECT_EQ(dense.decoder_layers[1]->cell->U_input, kept);

  // A missing file is no refusal.
  EXPECT_FALSE(dense.LoadModel((dir / "none.dat").string(), reason));
  // The empty reason is how a caller tells a missing file apart from a refused one.
  EXPECT_TRUE(reason.empty());
}

TEST(LstmModelFileTest, AFolderAtTheTargetFailsTheSave) {
  kestrune::testing::TempDir dir;
  std::filesystem::create_directory(dir / "lstm_model.dat");
  LSTMAutoencoder model(MakeEngineLstmConfig(), SequentialSeedSource(1));
  EXPECT_FALSE(model.SaveModel((dir / "lstm_model.dat").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "lstm_model.dat"));
  // Counting the entries shows that the failed save left no temporary file: only the folder itself
  // remains.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace Kestrune::CHE
