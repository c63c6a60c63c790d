// Eight-lane AVX2 forms of the log-sum and of fast_exp for capped
// log-probabilities (scalar.h), for kernels that run independent cells
// (frames, segments) side by side. Each lane gives exactly the bits of the
// scalar function on its own value: the same constants, comparisons and
// operation order, the same table entries. Division and conversions are
// correctly rounded in AVX as in scalar code, and nothing here fuses a
// multiply and an add.
//
// Callers must themselves be compiled for AVX2 (target("avx2")) and reach
// them only where the processor has it (__builtin_cpu_supports("avx2")).
#pragma once

#include <immintrin.h>

#include "hsmm/src/numerics.h"
#include "hsmm/src/scalar.h"


namespace talvo::hsmm::vector_log {

// fast_exp for lanes that hold no NaN and no value above 0 (-0 and -inf
// included), as a capped log-probability does. There p = x log2(e) is at most
// 0, so the result is never +inf, and the pattern v of fast_pow2 (scalar.h) lies in
// (0, 2^31) (about 2^23 at p = -126, about 127 x 2^23 at p = 0): the signed
// conversion alone truncates it exactly. Emission scoring has its own vector
// fast_exp (Lanes::exp in emission.cpp), generic over 4 and 8 lanes; this
// one leaves out the NaN and overflow lanes a capped value cannot hold.
__attribute__((target("avx2"))) inline __m256 fast_exp_nonpositive(__m256 x) {
  const __m256 p = _mm256_mul_ps(x, _mm256_set1_ps(1.442695f));
  const __m256 offset = _mm256_and_ps(_mm256_cmp_ps(p, _mm256_setzero_ps(), _CMP_LT_OQ), _mm256_set1_ps(1.0f));
  const __m256 floor = _mm256_set1_ps(-126.0f);
  const __m256 u = _mm256_blendv_ps(floor, p, _mm256_cmp_ps(p, floor, _CMP_GT_OQ));
  const __m256 z = _mm256_add_ps(_mm256_sub_ps(u, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(u))), offset);
  const __m256 ratio = _mm256_div_ps(_mm256_set1_ps(27.728024f), _mm256_sub_ps(_mm256_set1_ps(4.8425255f), z));
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(u, _mm256_set1_ps(121.274055f)), ratio),
                                   _mm256_mul_ps(_mm256_set1_ps(-1.4901291f), z));
  return _mm256_castsi256_ps(_mm256_cvttps_epi32(_mm256_mul_ps(sum, _mm256_set1_ps(8388608.0f))));
}

// Scalar::log_add in every lane, bit for bit: the larger and smaller
// arguments come from max and min (max(a, b) is a > b ? a : b and min(b, a)
// is a > b ? b : a, as the scalar code picks them); a difference within reach
// indexes the table by the same 64-bit product and truncation; a NaN argument
// gives the quiet NaN.
__attribute__((target("avx2"))) inline __m256 log_add(__m256 a, __m256 b) {
  const __m256 unordered = _mm256_cmp_ps(a, b, _CMP_UNORD_Q);
  const __m256 hi = _mm256_max_ps(a, b);
  const __m256 lo = _mm256_min_ps(b, a);
  const __m256 d = _mm256_sub_ps(hi, lo);
  // Infinite and NaN differences are out of reach as well.
  const __m256 near = _mm256_cmp_ps(d, _mm256_set1_ps(LOG_ADD_REACH), _CMP_LE_OQ);
  const __m256 within = _mm256_and_ps(d, near);  // 0 out of reach: index 0, discarded below
  const __m256d steps = _mm256_set1_pd(LOG_ADD_STEPS_PER_UNIT);
  const __m128i low = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(within)), steps));
  const __m128i high = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(within, 1)), steps));
  const __m256 coefficient =
      _mm256_i32gather_ps(LOG_ADD_COEFFICIENTS.data(), _mm256_set_m128i(high, low), sizeof(float));
  const __m256 sum = _mm256_blendv_ps(hi, _mm256_add_ps(hi, coefficient), near);
  const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000));  // std::numeric_limits<float>::quiet_NaN()
  return _mm256_blendv_ps(sum, nan, unordered);
}

}  // namespace talvo::hsmm::vector_log
