/*
 * Checks that the AVX2 forms of fast_exp_nonpositive and log_add give exactly the same floats as
 * the scalar fast_exp and Scalar::log_add. Each test builds plain input arrays padded to a
 * multiple of eight and runs them through an eight-lane wrapper. It computes the scalar result for
 * every element and compares the two by bit pattern, so a different zero sign or NaN counts as a
 * mismatch. edge_values supplies the threshold and table-boundary inputs both tests share, and
 * random_values adds seeded uniform samples, so every run sees the same inputs. Both tests skip on
 * a processor without AVX2.
 */
#include "hsmm/src/vector_log.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bit patterns is needed because NaN never equals itself and 0.0f == -0.0f, and both
// cases must be judged exactly.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Each vector form run over whole arrays, eight lanes at a time.
__attribute__((target("avx2"))) void vector_fast_exp_nonpositive(const float* x, float* out, std::size_t n) {
  // n must be a multiple of eight, because each step loads and stores eight floats from i with no
  // tail handling, so callers pad their arrays first.
  for (std::size_t i = 0; i < n; i += 8) {
    _mm256_storeu_ps(out + i, vector_log::fast_exp_nonpositive(_mm256_loadu_ps(x + i)));
  }
}
__attribute__((target("avx2"))) void vector_log_add(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    _mm256_storeu_ps(out + i, vector_log::log_add(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
}

// Values around every threshold of the scalar functions, a few ulps on each
// side, with the infinities, NaN, zeros of both signs and the log-domain zero.
std::vector<float> edge_values() {
  // NaN and -NaN differ only in the sign bit, so both signs reach the vector code.
  std::vector<float> values = {0.0f, -0.0f, INF, -INF, NaN, -NaN, LOG_ZERO, -LOG_ZERO,
                               std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  const float thresholds[] = {6.91f,  -6.91f, 13.9f,     -13.9f,    0.001f,  -0.001f, 0.002f, -0.002f,
                              88.72283f, -87.33655f, -126.0f, -1000.0f, 128.0f, 1.0f, -1.0f, 0.5f};
  for (float threshold : thresholds) {
    float below = threshold;
    float above = threshold;
    values.push_back(threshold);
    // Each threshold is added along with its four nearest floats on each side: after the fourth
    // step, below is four ulps under the threshold and above is four ulps over it.
    for (int step = 0; step < 4; ++step) {
      below = std::nextafter(below, -INF);
      above = std::nextafter(above, INF);
      values.push_back(below);
      values.push_back(above);
    }
  }
  // Every table step boundary of log_add's differences and of the negative
  // exponential's arguments, and their neighbours.
  for (int i = 0; i <= 6950; i += 1) {
    // The value is computed in double and then rounded, so d is the float nearest i thousandths (i
    // = 7 gives the float closest to 0.007), and it is tested together with its neighbours on both
    // sides.
    const float d = static_cast<float>(i * 0.001);
    values.push_back(d);
    values.push_back(std::nextafter(d, INF));
    values.push_back(std::nextafter(d, -INF));
    // x runs from 0 down to about -13.9 in steps of 0.002, and only its neighbour further from
    // zero is added.
    const float x = static_cast<float>(i * -0.002);
    values.push_back(x);
    values.push_back(std::nextafter(x, -INF));
  }
  while (values.size() % 8 != 0) values.push_back(0.0f);
  return values;
}

// The same seed and range give the same values on a given standard library, so a failure
// reproduces.
std::vector<float> random_values(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(lo, hi);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(random);
  return values;
}

// a, and b when given, must be at least as long as got. The function reports at most ten
// mismatches, each with its inputs in hex-float form, then stops so that a systematic error does
// not flood the log.
void expect_same(const std::vector<float>& got, const std::vector<float>& expected, const char* name,
                 const std::vector<float>& a, const std::vector<float>* b = nullptr) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (bits(got[i]) == bits(expected[i])) continue;
    ADD_FAILURE() << name << " at " << std::hexfloat << a[i] << (b ? ", " : "") << (b ? (*b)[i] : 0.0f) << ": got "
                  << got[i] << " expected " << expected[i];
    if (++shown == 10) return;
  }
}

TEST(VectorLog, FastExpOfNonpositiveValuesMatchesTheScalarFunction) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  // Its domain only: no NaN, nothing above 0. Every exponent of the float
  // range, each with random significands, and the edges.
  std::vector<float> x;
  for (float v : edge_values()) {
    // The NaN check is needed because !(v > 0.0f) alone would keep NaN. It keeps both zeros and
    // every negative value.
    if (!std::isnan(v) && !(v > 0.0f)) x.push_back(v);
  }
  std::mt19937 random(17);
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (int i = 0; i < 200; ++i) {
      // The pattern has the sign bit set, the loop's exponent field and a random 23-bit
      // significand. With exponent 255 the result is NaN unless the significand happens to be zero
      // (-INF), which is why NaN is checked.
      const std::uint32_t pattern = 0x80000000u | (exponent << 23) | (random() & 0x007FFFFFu);
      if (!std::isnan(std::bit_cast<float>(pattern))) x.push_back(std::bit_cast<float>(pattern));
    }
  }
  const std::vector<float> near = random_values(40000, -130.0f, 0.0f, 19);
  x.insert(x.end(), near.begin(), near.end());
  while (x.size() % 8 != 0) x.push_back(-0.0f);
  std::vector<float> got(x.size());
  std::vector<float> expected(x.size());
  vector_fast_exp_nonpositive(x.data(), got.data(), x.size());
  // The scalar function on the same inputs is the reference, so this checks agreement, not
  // accuracy.
  for (std::size_t i = 0; i < x.size(); ++i) expected[i] = fast_exp(x[i]);
  expect_same(got, expected, "fast_exp_nonpositive", x);
}

TEST(VectorLog, LogAddMatchesTheScalarFunction) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  // Every edge value against 0, 1, -5, the log-domain zero and the
  // infinities, both ways round; equal arguments; random pairs whose
  // differences fall on and beyond the table.
  const std::vector<float> edges = edge_values();
  std::vector<float> a;
  std::vector<float> b;
  // Each edge is paired with each partner three ways: (edge, partner), (partner, -edge) and (edge,
  // edge). This covers both argument orders and equal arguments.
  for (float partner : {0.0f, -0.0f, 1.0f, -5.0f, LOG_ZERO, INF, -INF, NaN}) {
    for (float edge : edges) {
      a.push_back(edge);
      b.push_back(partner);
      a.push_back(partner);
      b.push_back(-edge);
      a.push_back(edge);
      b.push_back(edge);
    }
  }
  // The pairs from these ranges have differences within ±16, up to 1000, and up to 1e15 in size.
  for (const auto& [lo, hi] : {std::pair{-8.0f, 8.0f}, {-1000.0f, 0.0f}, {-1e15f, 0.0f}}) {
    const std::vector<float> x = random_values(40000, lo, hi, 7);
    const std::vector<float> y = random_values(40000, lo, hi, 11);
    a.insert(a.end(), x.begin(), x.end());
    b.insert(b.end(), y.begin(), y.end());
  }
  // Both arrays are padded together so that they stay the same length and split into whole blocks
  // of eight.
  while (a.size() % 8 != 0) {
    a.push_back(0.0f);
    b.push_back(0.0f);
  }
  std::vector<float> got(a.size());
  std::vector<float> expected(a.size());
  vector_log_add(a.data(), b.data(), got.data(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) expected[i] = Scalar::log_add(a[i], b[i]);
  expect_same(got, expected, "log_add", a, &b);
}

}  // namespace
}  // namespace talvo::hsmm
