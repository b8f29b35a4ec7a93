#include "tools/nab-eval/data_set.h"

#include <gtest/gtest.h>

namespace kestrune::nab_eval {
namespace {

TEST(InputErrorTest, PrintsFileLineAndReason) {
  EXPECT_EQ((InputError{"d/x.csv", 3, "bad"}).ToString(), "d/x.csv:3: bad");
}

}  // namespace
}  // namespace kestrune::nab_eval
