// An eight-lane AVX2 form of fast_exp (scalar.h) for capped log-probabilities,
// for kernels that run independent cells (frames, segments) side by side;
// the log-sum's own eight-lane form, log_add_avx2, sits beside the scalar one
// in scalar.h. Each lane gives exactly the bits of the scalar function on its
// own value: the same constants, comparisons and operation order. Division
// and conversions are correctly rounded in AVX as in scalar code, and nothing
// here fuses a multiply and an add.
//
// Callers must themselves be compiled for AVX2 (target("avx2")) and reach
// them only where the processor has it (__builtin_cpu_supports("avx2")).
#pragma once

#include <immintrin.h>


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

}  // namespace talvo::hsmm::vector_log
