/*
 * Tests the table-driven scalar log-domain arithmetic (log-add, negative exponential,
 * exponential), its AVX2 vector counterpart, and the fast bit-pattern exponential and logarithm,
 * all by exact float bit pattern. The coefficient tables are first regenerated from their defining
 * formulas. Scalar::log_add and Scalar::negative_exponential are then checked at table entries, at
 * the edge of each table's reach and on special values. One test shows that the table index
 * computed by multiplication steps at the same floats as the index computed by division. The
 * vector log-add is compared with the scalar one lane by lane.
 */
#include "hsmm/src/scalar.h"
#include "hsmm/src/vector_log.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsmm/src/numerics.h"

namespace talvo::hsmm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The raw IEEE bits of a float, used for every exact comparison.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Compares by bit pattern (so -0.0 differs from 0.0) and shows hex floats.
#define EXPECT_BITS(actual, expected, label)                                                      \
  do {                                                                                            \
    const float a_ = (actual);                                                                    \
    const float e_ = (expected);                                                                  \
    EXPECT_EQ(bits(a_), bits(e_)) << (label) << ": got " << std::hexfloat << a_ << " expected " << e_; \
  } while (0)

// The next float toward minus infinity, used to step just past a reach limit.
float next_down(float x) { return std::nextafter(x, -INF); }

// The target attribute enables AVX2 intrinsics in this one function, so callers must first check
// that the processor supports AVX2. It log-adds 8 lanes using unaligned loads and stores.
__attribute__((target("avx2"))) void store_log_add_avx2(const float* a, const float* b, float* out) {
  _mm256_storeu_ps(out, vector_log::log_add(_mm256_loadu_ps(a), _mm256_loadu_ps(b)));
}

// The tables are defined as the 8-significant-digit decimal of a 64-bit
// computation, rounded once to a 32-bit float; recompute every entry that way.
float regenerated(double exact) {
  char text[32];
  // %.7e prints 8 significant digits, and strtof then rounds that decimal once to a float.
  std::snprintf(text, sizeof text, "%.7e", exact);
  return std::strtof(text, nullptr);
}

TEST(Numerics, TablesMatchTheirDefinition) {
  for (std::size_t i = 0; i < COEFFICIENT_COUNT; ++i) {
    const double x = static_cast<double>(i);
    // Entry i of the log-add table is ln(1 + e^(−0.001·i)); entry i of the exponential table is
    // e^(−0.002·i).
    ASSERT_EQ(bits(LOG_ADD_COEFFICIENTS[i]), bits(regenerated(std::log(1.0 + std::exp(-0.001 * x))))) << "log-add " << i;
    ASSERT_EQ(bits(EXPONENTIAL_COEFFICIENTS[i]), bits(regenerated(std::exp(-0.002 * x)))) << "exponential " << i;
  }
}

TEST(Numerics, KnownEntries) {
  // Log-add entry 0 is ln 2, and exponential entry 500 is e^−1 because −0.002 × 500 = −1.
  EXPECT_BITS(LOG_ADD_COEFFICIENTS[0], 0.6931472f, "log-add 0");
  EXPECT_BITS(LOG_ADD_COEFFICIENTS[500], 0.474077f, "log-add 500");
  EXPECT_BITS(LOG_ADD_COEFFICIENTS[6999], 0.00091237796f, "log-add 6999");
  EXPECT_BITS(EXPONENTIAL_COEFFICIENTS[0], 1.0f, "exponential 0");
  EXPECT_BITS(EXPONENTIAL_COEFFICIENTS[1], 0.998002f, "exponential 1");
  EXPECT_BITS(EXPONENTIAL_COEFFICIENTS[500], 0.36787945f, "exponential 500");
  EXPECT_BITS(EXPONENTIAL_COEFFICIENTS[6999], 8.3319344e-07f, "exponential 6999");
}

TEST(LogZero, IsNearestFloatToMinusOneE15) { EXPECT_EQ(LOG_ZERO, -999999986991104.0f); }

TEST(Scalar, LogAdd) {
  struct Case {
    const char* name;
    float a, b, expected;
  };
  // Equal arguments give the larger one plus table entry 0 (ln 2). For (1, 0.5) the difference of
  // 0.5 indexes entry 500, giving 1 + 0.474077. A difference beyond the reach returns the larger
  // argument unchanged, and an infinite argument decides the result.
  const Case cases[] = {
      {"equal zeros", 0.0f, 0.0f, 0.6931472f},
      {"entry 500", 1.0f, 0.5f, 1.474077f},
      {"entry 500 swapped", 0.5f, 1.0f, 1.474077f},
      {"log zero twice", LOG_ZERO, LOG_ZERO, LOG_ZERO},
      {"minus infinity", 0.0f, -INF, 0.0f},
      {"plus infinity twice", INF, INF, INF},
      {"minus infinity twice", -INF, -INF, -INF},
      {"plus infinity", -3.0f, INF, INF},
      {"32-bit -6.91 is within reach", 0.0f, -6.91f, 0.00099825766f},
      {"next float below is not", 0.0f, next_down(-6.91f), 0.0f},
      {"far apart", 5.0f, -100.0f, 5.0f},
  };
  for (const auto& c : cases) EXPECT_BITS(Scalar::log_add(c.a, c.b), c.expected, c.name);
  // Pins the float that next_down(−6.91f) yields, so the case above really tests the first value
  // past the reach.
  EXPECT_EQ(next_down(-6.91f), -6.9100003f);
  // NaN propagates in either position, even beside an infinity.
  EXPECT_TRUE(std::isnan(Scalar::log_add(1.0f, NaN)));
  EXPECT_TRUE(std::isnan(Scalar::log_add(NaN, 1.0f)));
  EXPECT_TRUE(std::isnan(Scalar::log_add(INF, NaN)));
}

// The log-sum and the negative exponential find their table index by a
// product instead of the 64-bit quotient. Both ways truncate a correctly
// rounded, monotone function of the argument, so they agree everywhere when
// they step to each index at the same float: check a window of floats around
// every step, and that each window starts below its index and ends on it.
TEST(Scalar, TableIndexProductsStepWithTheQuotients) {
  struct Map {
    const char* name;
    double divisor;
    double factor;
    std::size_t steps;  // indices reached within the argument range
  };
  // Log-sum divides by 0.001 over differences up to 6.91 and reaches 6910 indices. The negative
  // exponential divides by −0.002 and reaches 6949.
  const Map maps[] = {{"log-sum", 0.001, LOG_ADD_STEPS_PER_UNIT, 6910},
                      {"negative exponential", -0.002, EXPONENTIAL_STEPS_PER_UNIT, 6949}};
  constexpr int WINDOW = 24;  // floats on each side of the step
  for (const Map& m : maps) {
    const auto quotient = [&](float x) { return static_cast<std::int64_t>(static_cast<double>(x) / m.divisor); };
    const auto product = [&](float x) { return static_cast<std::int64_t>(static_cast<double>(x) * m.factor); };
    // The direction of increasing index: upward for a positive divisor, downward for −0.002,
    // because the negative exponential takes negative arguments.
    const float away = m.divisor > 0 ? INF : -INF;
    for (std::size_t k = 1; k <= m.steps; ++k) {
      // k·divisor rounded to float lands near step k. Backing off WINDOW floats toward zero makes
      // both maps start at index k − 1.
      float x = static_cast<float>(static_cast<double>(k) * m.divisor);
      for (int i = 0; i < WINDOW; ++i) x = std::nextafter(x, -away);
      const auto start = static_cast<std::int64_t>(k) - 1;
      ASSERT_EQ(quotient(x), start) << m.name << " step " << k;
      ASSERT_EQ(product(x), start) << m.name << " step " << k;
      // Walks 2·WINDOW floats across the step and requires the quotient and the product to agree
      // at each one.
      for (int i = 0; i < 2 * WINDOW; ++i, x = std::nextafter(x, away)) {
        ASSERT_EQ(quotient(x), product(x)) << m.name << " at " << std::hexfloat << x;
      }
      // After the walk the quotient has reached k, proving the window straddled the step.
      ASSERT_EQ(quotient(x), static_cast<std::int64_t>(k)) << m.name << " step " << k;
    }
  }
  // LOG_ADD_REACH is the largest float not above 6.91.
  EXPECT_LE(static_cast<double>(LOG_ADD_REACH), 6.91);
  EXPECT_GT(static_cast<double>(std::nextafter(LOG_ADD_REACH, INF)), 6.91);
}

TEST(Scalar, LogAddInVectorLanesGivesTheScalarBits) {
  // Every pair of special values and ordinary values close enough to index
  // the table, differences exactly at the reach and one float past it.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  // 14 special and boundary values, then 200 values spread over about ±7.5 in steps of 0.0107.
  // Every ordered pair of these values is tried.
  std::vector<float> values = {0.0f,  -0.0f, 1.0f, 0.5f, LOG_ZERO, INF,        -INF,
                               NaN,   -1.0f, 6.9099998f, -6.9099998f, -6.9100003f, 1e30f, -1e-40f};
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<float>(i * 37 % 1400 - 700) * 0.0107f);
  std::vector<float> a, b;
  for (const float x : values) {
    for (const float y : values) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  // Pairs go through the vector path 8 at a time.
  for (std::size_t i = 0; i + 8 <= a.size(); i += 8) {
    float got[8];
    store_log_add_avx2(a.data() + i, b.data() + i, got);
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_BITS(got[k], Scalar::log_add(a[i + k], b[i + k]), "pair " + std::to_string(i + k));
    }
  }
}

TEST(Scalar, NegativeExponential) {
  struct Case {
    const char* name;
    float x, expected;
  };
  // The index is the argument divided by −0.002 and truncated, so −0.001 gives 0.5 and thus index
  // 0, which is 1.0. Non-negative input, including +∞, gives 1, and −∞ gives 0.
  const Case cases[] = {
      {"minus one", -1.0f, 0.36787945f},
      {"-0.001 rounds to index 0", -0.001f, 1.0f},
      {"-0.002 is entry 1", -0.002f, EXPONENTIAL_COEFFICIENTS[1]},
      {"32-bit -13.9 is within reach", -13.9f, 9.2082115e-07f},
      {"next float below is not", next_down(-13.9f), 0.0f},
      {"zero", 0.0f, 1.0f},
      {"negative zero", -0.0f, 1.0f},
      {"positive", 5.0f, 1.0f},
      {"plus infinity", INF, 1.0f},
      {"minus infinity", -INF, 0.0f},
  };
  for (const auto& c : cases) EXPECT_BITS(Scalar::negative_exponential(c.x), c.expected, c.name);
  EXPECT_TRUE(std::isnan(Scalar::negative_exponential(NaN)));
}

TEST(Scalar, Exponential) {
  EXPECT_BITS(Scalar::exponential(0.0f), 1.0f, "zero is exact");
  // These are the exact bits of 1.0f.
  EXPECT_EQ(bits(Scalar::exponential(0.0f)), 1065353216u);
  // Positive arguments are not exact: 1 gives 2.7182922, not e rounded to a float.
  EXPECT_BITS(Scalar::exponential(1.0f), 2.7182922f, "one");
  EXPECT_BITS(Scalar::exponential(-1.0f), 0.36787945f, "negative uses the table");
  // −20 lies past the table's reach, so the result is 0.
  EXPECT_BITS(Scalar::exponential(-20.0f), 0.0f, "below the table");
  EXPECT_BITS(Scalar::exponential(INF), INF, "plus infinity");
  EXPECT_TRUE(std::isnan(Scalar::exponential(NaN)));
}

TEST(FastApproximations, Exp) {
  struct Case {
    const char* name;
    float x, expected;
  };
  // The floor that fast_exp clips to for very negative input, including −∞.
  const float tiny = 1.1755178e-38f;
  const Case cases[] = {
      {"minus one", -1.0f, 0.36787987f},
      {"just below overflow is already infinite", 88.72283f, INF},
      {"overflow", 89.0f, INF},
      {"plus infinity", INF, INF},
      {"minus infinity is clipped, not zero", -INF, tiny},
      {"far negative is clipped", -1000.0f, tiny},
  };
  for (const auto& c : cases) EXPECT_BITS(fast_exp(c.x), c.expected, c.name);
  EXPECT_TRUE(std::isnan(fast_exp(NaN)));
}

TEST(FastApproximations, Pow2AndLog) {
  EXPECT_BITS(fast_pow2(1.0f), 2.0f, "pow2 one");
  // fast_pow2 is exact at 0 and 1 but not at −1.
  EXPECT_BITS(fast_pow2(-1.0f), 0.50001144f, "pow2 minus one");
  EXPECT_BITS(fast_pow2(0.0f), 1.0f, "pow2 zero");
  // fast_log(1) is slightly negative rather than 0, and fast_log(0) and fast_log(∞) are finite, at
  // about −88.03 and 88.72.
  EXPECT_BITS(fast_log(1.0f), -1.6525917e-06f, "log one");
  EXPECT_BITS(fast_log(2.0f), 0.6931455f, "log two");
  EXPECT_BITS(fast_log(0.0f), -88.029694f, "log zero");
  EXPECT_BITS(fast_log(INF), 88.72284f, "log infinity");
  // fast_log is fast_log2 scaled by the float nearest ln 2, bit for bit.
  EXPECT_BITS(fast_log2(1.0f) * 0.6931472f, fast_log(1.0f), "log is log2 times ln 2");
}

}  // namespace
}  // namespace talvo::hsmm
