#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval {

std::optional<std::string> GenerateSyntheticSet(const std::filesystem::path& dir, std::uint64_t seed,
                                                int days) {
  (void)dir;
  (void)seed;
  (void)days;
  return std::string("not generated yet");
}

}  // namespace kestrune::nab_eval
