// The orthonormal DCT-II, computed directly with the fast cosine:
// X[k] = s(k) sum_j x[j] cos(pi (j + 0.5) k / N), s(0) = 1 / sqrt(N),
// s(k) = sqrt(2 / N). N is a filterbank size (tens), so the O(N^2) sum is
// cheaper than any fast transform set-up.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal::cosine {

Result<std::vector<float>, SignalError> dct(std::span<const float> values);

// The first `count` (at most N) coefficients of dct(values), bit for bit,
// without computing the others: cepstra keep only the low coefficients.
Result<std::vector<float>, SignalError> dct_prefix(std::span<const float> values, std::size_t count);

// The fast cosines of dct_prefix for one input size N and one count, computed
// once: feature extraction transforms every frame with the same N, and the
// cosines cost far more than the sums. apply gives dct_prefix's values bit
// for bit. The table holds count x N floats, so it suits filterbank sizes,
// not arbitrary N.
class DctTable {
 public:
  // Fails as dct_prefix does for N outside 1 to 2^31 - 1 or a failed
  // reservation, and with the fast cosine's error.
  static Result<DctTable, SignalError> create(std::size_t n, std::size_t count);

  std::size_t inputs() const { return n_; }
  std::size_t outputs() const { return count_; }  // min(count, N)

  // out[k] = dct_prefix(values, count)[k]; values holds inputs() values and
  // out outputs() values.
  void apply(std::span<const float> values, std::span<float> out) const;

 private:
  std::size_t n_ = 0;
  std::size_t count_ = 0;
  double scale_dc_ = 1.0;  // sqrt(N), divides output 0
  double scale_ = 1.0;     // sqrt(N / 2), divides the others
  // cosines_[j * count_ + k]: input-major, so that one input value meets the
  // cosines of every output side by side.
  std::vector<float> cosines_;
};

}  // namespace talvo::signal::cosine
