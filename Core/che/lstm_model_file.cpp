/*
 * Serialises an LSTMModelImage to bytes and reads it back against the running configuration. A
 * file holds a header (configuration, error statistics and sample count), then optionally the two
 * dense layers, then optionally every encoder and decoder cell. Read infers which of these three
 * contents it has from the byte length alone, using DenseLayersLength and FullLength. It then
 * checks the stored configuration and every declared shape against the running one, allocating
 * only from the running configuration's sizes, and accepts a file only when every byte is
 * consumed.
 */
#include "Core/che/lstm_model_file.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "Core/che/lstm_autoencoder.h"
#include "Core/shared-utils/byte_reader.h"
#include "Core/shared-utils/byte_writer.h"

namespace Kestrune::CHE {
namespace {

using kestrune::ByteReader;
using kestrune::ByteWriter;

std::size_t NonNegativeSize(std::int32_t n) { return static_cast<std::size_t>(std::max(n, 0)); }

// Two u64 counts followed by 8-byte doubles. For example, 32 x 32 takes 16 + 8192 = 8208 bytes.
std::size_t MatrixBytes(std::size_t rows, std::size_t cols) { return 16 + 8 * rows * cols; }
// One u64 count then the values; 32 values take 264 bytes.
std::size_t VectorBytes(std::size_t n) { return 8 + 8 * n; }

std::size_t CellBytes(const LSTMLayerShape& shape) {
  const std::size_t h = NonNegativeSize(shape.hidden), i = NonNegativeSize(shape.input);
  return 8 + 8 * (4 * h * i + 4 * h * h + 4 * h);
}

std::array<Matrix*, 8> CellMatrices(LSTMCellWeights& c) {
  return {&c.W_input, &c.W_forget, &c.W_output, &c.W_cell,
          &c.U_input, &c.U_forget, &c.U_output, &c.U_cell};
}
std::array<const Matrix*, 8> CellMatrices(const LSTMCellWeights& c) {
  return {&c.W_input, &c.W_forget, &c.W_output, &c.W_cell,
          &c.U_input, &c.U_forget, &c.U_output, &c.U_cell};
}
std::array<Vector*, 4> CellBiases(LSTMCellWeights& c) {
  return {&c.b_input, &c.b_forget, &c.b_output, &c.b_cell};
}
std::array<const Vector*, 4> CellBiases(const LSTMCellWeights& c) {
  return {&c.b_input, &c.b_forget, &c.b_output, &c.b_cell};
}

void WriteConfig(ByteWriter& out, const LSTMConfig& c) {
  out.WriteI32(c.input_size);
  out.WriteI32(c.hidden_size);
  out.WriteI32(c.latent_size);
  out.WriteI32(c.num_layers);
  out.WriteI32(c.sequence_length);
  // A zero placeholder that keeps the following doubles at the layout Read expects; ReadConfig
  // reads and ignores it.
  out.WriteI32(0);  // reserved
  out.WriteDouble(c.dropout);
  out.WriteDouble(c.learning_rate);
  out.WriteI32(c.batch_size);
  out.WriteI32(c.epochs);
}

bool ReadConfig(ByteReader& in, LSTMConfig& c) {
  std::int32_t reserved = 0;
  in.ReadI32(c.input_size);
  in.ReadI32(c.hidden_size);
  in.ReadI32(c.latent_size);
  in.ReadI32(c.num_layers);
  in.ReadI32(c.sequence_length);
  in.ReadI32(reserved);
  in.ReadDouble(c.dropout);
  in.ReadDouble(c.learning_rate);
  in.ReadI32(c.batch_size);
  in.ReadI32(c.epochs);
  // The individual reads are not checked; the reader's final state decides.
  return in.ok();
}

std::string Describe(const LSTMConfig& c) {
  return fmt::format("input {}, hidden {}, latent {}, layers {}, sequence {}, dropout {}, "
                     "learning rate {}, batch {}, epochs {}",
                     c.input_size, c.hidden_size, c.latent_size, c.num_layers, c.sequence_length,
                     c.dropout, c.learning_rate, c.batch_size, c.epochs);
}

void WriteValues(ByteWriter& out, const Vector& row) {
  for (double v : row) out.WriteDouble(v);
}

void WriteMatrix(ByteWriter& out, const Matrix& m) {
  out.WriteU64(m.size());
  // Columns come from the first row only, so every row is taken to have that length.
  out.WriteU64(m.empty() ? 0 : m.front().size());
  for (const Vector& row : m) WriteValues(out, row);
}

void WriteVector(ByteWriter& out, const Vector& v) {
  out.WriteU64(v.size());
  WriteValues(out, v);
}

// Reads rows × cols values after checking the declared counts; the sizes
// come from the model, so nothing is allocated from the file's counts.
bool ReadMatrix(ByteReader& in, std::size_t rows, std::size_t cols, Matrix& m,
                const char* name, std::string& reason) {
  std::uint64_t file_rows = 0, file_cols = 0;
  if (!in.ReadU64(file_rows) || !in.ReadU64(file_cols)) return false;
  // The declared counts must equal the model's shape, so a file cannot size the allocation below.
  if (file_rows != rows || file_cols != cols) {
    reason = fmt::format("{} declares {} x {}, the model has {} x {}", name, file_rows, file_cols,
                         rows, cols);
    return false;
  }
  m.assign(rows, Vector(cols, 0.0));
  for (auto& row : m)
    for (double& v : row) in.ReadDouble(v);
  return in.ok();
}

bool ReadVector(ByteReader& in, std::size_t n, Vector& v, const char* name, std::string& reason) {
  std::uint64_t file_n = 0;
  if (!in.ReadU64(file_n)) return false;
  if (file_n != n) {
    reason = fmt::format("{} declares {} values, the model has {}", name, file_n, n);
    return false;
  }
  v.assign(n, 0.0);
  for (double& x : v) in.ReadDouble(x);
  return in.ok();
}

void WriteCell(ByteWriter& out, const LSTMCellWeights& c) {
  out.WriteI32(static_cast<std::int32_t>(c.W_input.size()));
  out.WriteI32(static_cast<std::int32_t>(c.W_input.empty() ? 0 : c.W_input.front().size()));
  for (const Matrix* m : CellMatrices(c))
    for (const Vector& row : *m) WriteValues(out, row);
  for (const Vector* b : CellBiases(c)) WriteValues(out, *b);
}

bool ReadCell(ByteReader& in, const LSTMLayerShape& shape, const std::string& name,
              LSTMCellWeights& c, std::string& reason) {
  std::int32_t h = 0, i = 0;
  if (!in.ReadI32(h) || !in.ReadI32(i)) return false;
  if (h != shape.hidden || i != shape.input) {
    reason = fmt::format("{} declares H {} and I {}, the model has H {} and I {}", name, h, i,
                         shape.hidden, shape.input);
    return false;
  }
  const std::size_t hid = NonNegativeSize(h), in_size = NonNegativeSize(i);
  auto mats = CellMatrices(c);
  for (std::size_t m = 0; m < mats.size(); ++m) {
    // The first four matrices are W (H x I), the last four U (H x H).
    mats[m]->assign(hid, Vector(m < 4 ? in_size : hid, 0.0));
    for (auto& row : *mats[m])
      for (double& v : row) in.ReadDouble(v);
  }
  for (Vector* b : CellBiases(c)) {
    b->assign(hid, 0.0);
    for (double& v : *b) in.ReadDouble(v);
  }
  return in.ok();
}

bool ReadCells(ByteReader& in, const std::vector<LSTMLayerShape>& shapes, const char* kind,
               std::vector<LSTMCellWeights>& cells, std::string& reason) {
  std::uint64_t count = 0;
  if (!in.ReadU64(count)) return false;
  if (count != shapes.size()) {
    reason = fmt::format("{} layer count {} differs from the model's {}", kind, count,
                         shapes.size());
    return false;
  }
  // Sized from the model's shapes after the count check, never from the file alone.
  cells.resize(shapes.size());
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    if (!ReadCell(in, shapes[k], fmt::format("{} cell {}", kind, k), cells[k], reason)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Header plus encoder dense (latent x width) and its bias, then decoder dense (width x latent) and
// its bias. This length must match what Write emits for dense_layers content.
std::size_t LSTMModelFile::DenseLayersLength(const LSTMConfig& config) {
  const std::size_t latent = NonNegativeSize(config.latent_size);
  const std::size_t width = NonNegativeSize(LSTMAutoencoder::DenseWidth(config));
  return kHeaderLength + MatrixBytes(latent, width) + VectorBytes(latent) +
         MatrixBytes(width, latent) + VectorBytes(width);
}

std::size_t LSTMModelFile::FullLength(const LSTMConfig& config) {
  // The 16 extra bytes are the two u64 layer counts that precede the encoder and decoder cells.
  std::size_t length = DenseLayersLength(config) + 16;
  for (const auto& shape : LSTMAutoencoder::EncoderShapes(config)) length += CellBytes(shape);
  for (const auto& shape : LSTMAutoencoder::DecoderShapes(config)) length += CellBytes(shape);
  return length;
}

std::string LSTMModelFile::Write(const LSTMModelImage& image) {
  ByteWriter out;
  WriteConfig(out, image.config);
  out.WriteDouble(image.anomaly_threshold);
  out.WriteDouble(image.error_mean);
  out.WriteDouble(image.error_std);
  out.WriteI32(image.samples_trained);
  // The content field decides where output stops, so a shorter image never writes the later
  // sections.
  if (image.content == LSTMModelImage::Content::header_only) return out.Take();
  WriteMatrix(out, image.encoder_dense);
  WriteVector(out, image.encoder_dense_bias);
  WriteMatrix(out, image.decoder_dense);
  WriteVector(out, image.decoder_dense_bias);
  if (image.content == LSTMModelImage::Content::dense_layers) return out.Take();
  out.WriteU64(image.encoder_cells.size());
  for (const auto& cell : image.encoder_cells) WriteCell(out, cell);
  out.WriteU64(image.decoder_cells.size());
  for (const auto& cell : image.decoder_cells) WriteCell(out, cell);
  return out.Take();
}

LSTMModelFileRead LSTMModelFile::Read(std::string_view bytes, const LSTMConfig& running) {
  LSTMModelFileRead result;
  const std::size_t length = bytes.size();
  const std::size_t dense_length = DenseLayersLength(running);
  const std::size_t full_length = FullLength(running);
  LSTMModelImage image;
  // The header-only range is tested first, so a length in that range counts as header only even
  // when it also equals a longer layout's length.
  if (length >= kHeaderLength && length <= kHeaderOnlyMaxLength) {
    image.content = LSTMModelImage::Content::header_only;
  } else if (length == dense_length) {
    image.content = LSTMModelImage::Content::dense_layers;
  } else if (length == full_length) {
    image.content = LSTMModelImage::Content::full;
  } else {
    result.reason = fmt::format("unexpected length {} bytes (expected {} to {}, {} or {})", length,
                                kHeaderLength, kHeaderOnlyMaxLength, dense_length, full_length);
    return result;
  }
  ByteReader in(bytes);
  if (!ReadConfig(in, image.config)) {
    result.reason = "cut header";
    return result;
  }
  // A file from a different configuration is refused whole; its settings go into the reason text.
  if (!(image.config == running)) {
    result.reason = "another configuration (" + Describe(image.config) + ")";
    return result;
  }
  in.ReadDouble(image.anomaly_threshold);
  in.ReadDouble(image.error_mean);
  in.ReadDouble(image.error_std);
  in.ReadI32(image.samples_trained);
  if (!in.ok()) {
    result.reason = "cut header";
    return result;
  }
  // Dense layers are read for both dense_layers and full content; cells are read only for full.
  if (image.content != LSTMModelImage::Content::header_only) {
    const std::size_t latent = NonNegativeSize(running.latent_size);
    const std::size_t width = NonNegativeSize(LSTMAutoencoder::DenseWidth(running));
    std::string reason;
    const bool dense_ok =
        ReadMatrix(in, latent, width, image.encoder_dense, "encoder dense layer", reason) &&
        ReadVector(in, latent, image.encoder_dense_bias, "encoder dense bias", reason) &&
        ReadMatrix(in, width, latent, image.decoder_dense, "decoder dense layer", reason) &&
        ReadVector(in, width, image.decoder_dense_bias, "decoder dense bias", reason);
    // The chain stops at the first failure, so reason holds the earliest shape mismatch.
    const bool cells_ok =
        dense_ok && (image.content != LSTMModelImage::Content::full ||
                     (ReadCells(in, LSTMAutoencoder::EncoderShapes(running), "encoder",
                                image.encoder_cells, reason) &&
                      ReadCells(in, LSTMAutoencoder::DecoderShapes(running), "decoder",
                                image.decoder_cells, reason)));
    // Leftover bytes are an error as well as a short read, so the file must be consumed exactly.
    if (!cells_ok || !in.ok() || in.Remaining() != 0) {
      // An empty reason means a read ran short rather than a shape differing.
      result.reason = reason.empty() ? "damaged layers" : reason;
      return result;
    }
  }
  result.image = std::move(image);
  return result;
}

}  // namespace Kestrune::CHE
