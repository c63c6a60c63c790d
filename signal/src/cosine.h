// The orthonormal DCT-II, computed directly with the fast cosine:
// X[k] = s(k) sum_j x[j] cos(pi (j + 0.5) k / N), s(0) = 1 / sqrt(N),
// s(k) = sqrt(2 / N). N is a filterbank size (tens), so the O(N^2) sum is
// cheaper than any fast transform set-up.
#pragma once

#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal::cosine {

Result<std::vector<float>, SignalError> dct(std::span<const float> values);

}  // namespace talvo::signal::cosine
