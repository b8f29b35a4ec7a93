#include "tools/nab-eval/check_model.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "Core/che/lstm_network.h"

namespace kestrune::nab_eval {
namespace {

// The detector's refusal line starts with this; what follows is the reason
// and the path.
constexpr std::string_view kRefusalPrefix = "[LSTM] Model file refused: ";

}  // namespace

int CheckModel(const std::filesystem::path& file, const ToolLogging& logging, std::ostream& out) {
  Kestrune::CHE::LSTMNetwork network;
  network.Initialize(Kestrune::CHE::MakeEngineLstmConfig());
  if (network.LoadModel(file.string())) {
    out << "loaded\n";
    return 0;
  }
  for (const std::string& line : logging.Lines()) {
    if (line.starts_with(kRefusalPrefix)) {
      out << "refused: " << line.substr(kRefusalPrefix.size()) << "\n";
      return 1;
    }
  }
  // The detector refuses a missing file without a word.
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  out << "refused: " << (exists ? "not loaded" : std::strerror(ENOENT)) << " (" << file.string()
      << ")\n";
  return 1;
}

}  // namespace kestrune::nab_eval
