#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval {

std::string InputError::ToString() const {
  return file + ":" + std::to_string(line) + ": " + reason;
}

std::variant<DataSet, InputError> ReadDataSet(const std::filesystem::path& dir) {
  return InputError{(dir / "combined_windows.json").string(), 0, "not read yet"};
}

}  // namespace kestrune::nab_eval
