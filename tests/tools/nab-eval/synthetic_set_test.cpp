#include "tools/nab-eval/data_set.h"

#include <gtest/gtest.h>

namespace kestrune::nab_eval {
namespace {}  // namespace
}  // namespace kestrune::nab_eval
