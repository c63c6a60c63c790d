// Eight-lane AVX2 forms of the log-domain primitives of scalar.h, for kernels
// that run independent cells (frames, segments) side by side. Each lane gives
// exactly the bits of the scalar function on its own value: the same
// constants, comparisons and operation order, the 64-bit steps in 64-bit
// lanes, the same table entries. Division and conversions are correctly
// rounded in AVX as in scalar code, and nothing here fuses a multiply and an
// add.
//
// Callers must themselves be compiled for AVX2 (target("avx2")) and reach
// them only where the processor has it (__builtin_cpu_supports("avx2")).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "hsmm/src/numerics.h"
#include "hsmm/src/scalar.h"

namespace talvo::hsmm::vector_log {

// Two halves of 64-bit lanes compared, as one mask of eight 32-bit lanes.
__attribute__((target("avx2"))) inline __m256 join_masks(__m256d low, __m256d high) {
  // A mask lane is all ones (a NaN) or zero; anding with 1.0 turns it into
  // 1.0 or 0.0, which narrows exactly.
  const __m256d one = _mm256_set1_pd(1.0);
  const __m128 low_ones = _mm256_cvtpd_ps(_mm256_and_pd(low, one));
  const __m128 high_ones = _mm256_cvtpd_ps(_mm256_and_pd(high, one));
  const __m256 ones = _mm256_insertf128_ps(_mm256_castps128_ps256(low_ones), high_ones, 1);
  return _mm256_cmp_ps(ones, _mm256_setzero_ps(), _CMP_NEQ_OQ);
}

// The table indices of eight 32-bit values, as scalar.h forms them: the
// widened value times the 64-bit steps per unit, truncated toward zero to
// 32-bit integers; `above` gets the lanes whose
// widened value exceeds `limit`. Lanes whose index does not fit give
// 0x80000000 and must be masked by the caller.
__attribute__((target("avx2"))) inline __m256i table_indices(__m256 values, double steps_per_unit, double limit,
                                                               bool greater, __m256& beyond) {
  const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(values));
  const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1));
  const __m256d steps = _mm256_set1_pd(steps_per_unit);
  const __m256d l = _mm256_set1_pd(limit);
  const __m128i low_index = _mm256_cvttpd_epi32(_mm256_mul_pd(low, steps));
  const __m128i high_index = _mm256_cvttpd_epi32(_mm256_mul_pd(high, steps));
  beyond = greater ? join_masks(_mm256_cmp_pd(low, l, _CMP_GT_OQ), _mm256_cmp_pd(high, l, _CMP_GT_OQ))
                   : join_masks(_mm256_cmp_pd(low, l, _CMP_LT_OQ), _mm256_cmp_pd(high, l, _CMP_LT_OQ));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low_index), high_index, 1);
}

// fast_pow2 in every lane (p not a NaN and below 128 where the result is
// used).
__attribute__((target("avx2"))) inline __m256 fast_pow2(__m256 p) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 offset = _mm256_and_ps(_mm256_cmp_ps(p, zero, _CMP_LT_OQ), _mm256_set1_ps(1.0f));
  const __m256 floor = _mm256_set1_ps(-126.0f);
  const __m256 u = _mm256_blendv_ps(floor, p, _mm256_cmp_ps(p, floor, _CMP_GT_OQ));
  const __m256i w = _mm256_cvttps_epi32(u);
  const __m256 z = _mm256_add_ps(_mm256_sub_ps(u, _mm256_cvtepi32_ps(w)), offset);
  const __m256 ratio = _mm256_div_ps(_mm256_set1_ps(27.728024f), _mm256_sub_ps(_mm256_set1_ps(4.8425255f), z));
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(u, _mm256_set1_ps(121.274055f)), ratio),
                                   _mm256_mul_ps(_mm256_set1_ps(-1.4901291f), z));
  const __m256 v = _mm256_mul_ps(sum, _mm256_set1_ps(8388608.0f));
  // Unsigned truncation: below 2^31 the signed conversion is exact; from 2^31
  // to 2^32 subtracting 2^31 is exact and the top bit goes back in. Negative
  // or NaN gives 0, 2^32 and above the largest pattern.
  const __m256 half_range = _mm256_set1_ps(2147483648.0f);
  const __m256i low = _mm256_cvttps_epi32(v);
  const __m256i high =
      _mm256_xor_si256(_mm256_cvttps_epi32(_mm256_sub_ps(v, half_range)), _mm256_set1_epi32(INT32_MIN));
  const __m256 large = _mm256_cmp_ps(v, half_range, _CMP_GE_OQ);
  __m256i bits = _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high), large));
  bits = _mm256_and_si256(bits, _mm256_castps_si256(_mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
  bits = _mm256_or_si256(bits, _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(4294967296.0f), _CMP_GE_OQ)));
  return _mm256_castsi256_ps(bits);
}

// fast_exp for lanes that hold no NaN and no value above 0 (-0 and -inf
// included), as a capped log-probability does. There p = x log2(e) is at most
// 0, so the result is never +inf, and the pattern v of fast_pow2 lies in
// (0, 2^31) (about 2^23 at p = -126, about 127 x 2^23 at p = 0): the signed
// conversion alone truncates it exactly.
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

// fast_exp in every lane.
__attribute__((target("avx2"))) inline __m256 fast_exp(__m256 x) {
  const __m256 p = _mm256_mul_ps(x, _mm256_set1_ps(1.442695f));
  __m256 result = fast_pow2(p);
  result = _mm256_blendv_ps(result, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                            _mm256_cmp_ps(p, _mm256_set1_ps(128.0f), _CMP_GE_OQ));
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// Scalar::log_add in every lane is log_add_avx2 of scalar.h.

// Scalar::negative_exponential in every lane.
__attribute__((target("avx2"))) inline __m256 negative_exponential(__m256 x) {
  __m256 below;
  const __m256i index = table_indices(x, EXPONENTIAL_STEPS_PER_UNIT, -13.9, false, below);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 nonnegative = _mm256_cmp_ps(x, zero, _CMP_GE_OQ);
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  // Lanes that read the table: not a NaN, not below -13.9, below 0.
  const __m256 reads = _mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(below, nonnegative), nan),
                                        _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  __m256 result = _mm256_mask_i32gather_ps(zero, EXPONENTIAL_COEFFICIENTS.data(), index, reads, 4);
  result = _mm256_blendv_ps(result, _mm256_set1_ps(1.0f), _mm256_andnot_ps(below, nonnegative));
  return _mm256_blendv_ps(result, x, nan);
}

}  // namespace talvo::hsmm::vector_log
