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

}  // namespace talvo::signal::cosine
