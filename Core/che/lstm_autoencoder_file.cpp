/*
 * Moves an LSTMAutoencoder's weights and statistics to and from an LSTMModelImage, and from there
 * to disk or to another model. SaveModel turns ToImage into bytes with LSTMModelFile::Write and
 * puts them in place through an atomic replace; LoadModel reads at most one byte beyond a full
 * file, has LSTMModelFile::Read validate it against this configuration, and only then calls
 * ApplyImage. AdoptWeights and CopyWeightsFrom move weights and samples_trained alone.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Core/che/lstm_autoencoder.h"
#include "Core/platform/base/file_system.h"

namespace Kestrune::CHE {
namespace {

// Copies the twelve weight fields by name; TakeWeights must list the same fields, or a saved or
// copied model loses the one left out.
LSTMCellWeights WeightsOf(const LSTMCell& cell) {
  return LSTMCellWeights{cell.W_input, cell.W_forget, cell.W_output, cell.W_cell,
                         cell.U_input, cell.U_forget, cell.U_output, cell.U_cell,
                         cell.b_input, cell.b_forget, cell.b_output, cell.b_cell};
}

void TakeWeights(LSTMCell& cell, const LSTMCellWeights& w) {
  cell.W_input = w.W_input;
  cell.W_forget = w.W_forget;
  cell.W_output = w.W_output;
  cell.W_cell = w.W_cell;
  cell.U_input = w.U_input;
  cell.U_forget = w.U_forget;
  cell.U_output = w.U_output;
  cell.U_cell = w.U_cell;
  cell.b_input = w.b_input;
  cell.b_forget = w.b_forget;
  cell.b_output = w.b_output;
  cell.b_cell = w.b_cell;
}

}  // namespace

LSTMModelImage LSTMAutoencoder::ToImage() const {
  LSTMModelImage image;
  image.content = LSTMModelImage::Content::full;
  image.config = config_;
  // The statistics are read first under the owner's statistics mutex and the weights afterwards
  // under model_mutex_, so the two locks are not held together.
  image.anomaly_threshold = anomaly_threshold();
  image.error_mean = error_mean();
  image.error_std = error_std();
  image.samples_trained = samples_trained();
  std::lock_guard<std::mutex> lock(model_mutex_);
  image.encoder_dense = encoder_dense;
  image.encoder_dense_bias = encoder_dense_bias;
  image.decoder_dense = decoder_dense;
  image.decoder_dense_bias = decoder_dense_bias;
  for (const auto& layer : encoder_layers) image.encoder_cells.push_back(WeightsOf(*layer->cell));
  for (const auto& layer : decoder_layers) image.decoder_cells.push_back(WeightsOf(*layer->cell));
  return image;
}

void LSTMAutoencoder::ApplyImage(const LSTMModelImage& image) {
  // The statistics and samples_trained are taken whatever the content, a header-only image
  // included.
  set_anomaly_threshold(image.anomaly_threshold);
  SetErrorMoments(image.error_mean, image.error_std);
  set_samples_trained(image.samples_trained);
  std::lock_guard<std::mutex> lock(model_mutex_);
  // A header-only image carries no weights, so the model gets fixed-seed dense weights and freshly
  // initialised cells.
  if (image.content == LSTMModelImage::Content::header_only) {
    InitializeWeights();
    return;
  }
  TakeImageWeightsLocked(image);
}

void LSTMAutoencoder::AdoptWeights(const LSTMModelImage& image) {
  set_samples_trained(image.samples_trained);
  std::lock_guard<std::mutex> lock(model_mutex_);
  TakeImageWeightsLocked(image);
}

void LSTMAutoencoder::TakeImageWeightsLocked(const LSTMModelImage& image) {
  encoder_dense = image.encoder_dense;
  encoder_dense_bias = image.encoder_dense_bias;
  decoder_dense = image.decoder_dense;
  decoder_dense_bias = image.decoder_dense_bias;
  // Cells come only from a full image, layer k from image cell k, for as many as both have.
  if (image.content != LSTMModelImage::Content::full) return;
  for (std::size_t k = 0; k < encoder_layers.size() && k < image.encoder_cells.size(); ++k) {
    TakeWeights(*encoder_layers[k]->cell, image.encoder_cells[k]);
  }
  for (std::size_t k = 0; k < decoder_layers.size() && k < image.decoder_cells.size(); ++k) {
    TakeWeights(*decoder_layers[k]->cell, image.decoder_cells[k]);
  }
}

void LSTMAutoencoder::CopyWeightsFrom(const LSTMAutoencoder& other) {
  // scoped_lock on one mutex twice is not allowed, so copying from itself returns at once.
  if (&other == this) return;
  // scoped_lock takes both mutexes without deadlock whichever order two threads name them in.
  std::scoped_lock lock(model_mutex_, other.model_mutex_);
  encoder_dense = other.encoder_dense;
  encoder_dense_bias = other.encoder_dense_bias;
  decoder_dense = other.decoder_dense;
  decoder_dense_bias = other.decoder_dense_bias;
  for (std::size_t k = 0; k < encoder_layers.size() && k < other.encoder_layers.size(); ++k) {
    TakeWeights(*encoder_layers[k]->cell, WeightsOf(*other.encoder_layers[k]->cell));
  }
  for (std::size_t k = 0; k < decoder_layers.size() && k < other.decoder_layers.size(); ++k) {
    TakeWeights(*decoder_layers[k]->cell, WeightsOf(*other.decoder_layers[k]->cell));
  }
  samples_trained_.store(other.samples_trained());
}

bool LSTMAutoencoder::SaveModel(const std::string& path) const {
  std::string reason;
  return SaveModel(path, reason);
}

bool LSTMAutoencoder::SaveModel(const std::string& path, std::string& reason) const {
  reason.clear();
  const std::string bytes = LSTMModelFile::Write(ToImage());
  // Mode 0600: only the file's owner may read and write it.
  const int error_number =
      kestrune::platform::ReplaceFileAtomically(std::filesystem::path(path), bytes, 0600);
  if (error_number != 0) reason = std::strerror(error_number);
  return error_number == 0;
}

bool LSTMAutoencoder::LoadModel(const std::string& path, std::string& reason) {
  reason.clear();
  int error_number = 0;
  // One byte more than a full file, so a longer file shows as another length.
  const auto bytes = kestrune::platform::ReadTextFile(
      std::filesystem::path(path), LSTMModelFile::FullLength(config_) + 1, error_number);
  if (!bytes) {
    // A missing file gives false with reason left empty.
    if (error_number != ENOENT) reason = std::string("cannot read: ") + std::strerror(error_number);
    return false;
  }
  LSTMModelFileRead read = LSTMModelFile::Read(*bytes, config_);
  if (!read.image) {
    reason = read.reason;
    return false;
  }
  // Reached only after Read accepted the bytes, so a refused file leaves the model unchanged.
  ApplyImage(*read.image);
  return true;
}

}  // namespace Kestrune::CHE
