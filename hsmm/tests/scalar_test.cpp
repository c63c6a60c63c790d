#include "hsmm/src/scalar.h"

#include <gtest/gtest.h>

namespace talvo::hsmm {
namespace {

TEST(LogZero, IsNearestFloatToMinusOneE15) { EXPECT_EQ(LOG_ZERO, -999999986991104.0f); }

}  // namespace
}  // namespace talvo::hsmm
