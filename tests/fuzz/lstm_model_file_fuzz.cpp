// A whole "lstm_model.dat" through the model file's reader, against the
// engine's configuration and a tiny one whose full file is 16,740 bytes, so
// that mutations reach the cell blocks. An accepted image is written back,
// read again and written again: the two writes must be byte-identical.
// Invariant: no crash, no sanitizer report, no exception, and no allocation
// sized from the input (campaigns run with -malloc_limit_mb=32).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Core/che/lstm_model_file.h"
#include "Core/che/lstm_network.h"
#include "tests/Core/che/lstm_test_config.h"

namespace {

using Kestrune::CHE::LSTMConfig;
using Kestrune::CHE::LSTMModelFile;

void Check(std::string_view bytes, const LSTMConfig& config) {
  const auto read = LSTMModelFile::Read(bytes, config);
  if (!read.image) {
    if (read.reason.empty()) std::abort();  // a refusal always says why
    return;
  }
  const std::string first = LSTMModelFile::Write(*read.image);
  const auto again = LSTMModelFile::Read(first, config);
  if (!again.image) std::abort();
  if (LSTMModelFile::Write(*again.image) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes, Kestrune::CHE::MakeEngineLstmConfig());
  Check(bytes, Kestrune::CHE::testing::TinyLstmConfig());
  return 0;
}
