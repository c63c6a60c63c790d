#include "signal/src/cosine.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "signal/src/approximation.h"

namespace talvo::signal::cosine {

Result<std::vector<float>, SignalError> dct(std::span<const float> values) {
  return dct_prefix(values, values.size());
}

Result<std::vector<float>, SignalError> dct_prefix(std::span<const float> values, std::size_t count) {
  const std::size_t n = values.size();
  if (n < 1 || n > 2147483647) return fail(SignalError{"DCT input must be nonempty within the legacy range"});
  std::vector<float> out;
  try {
    out.assign(std::min(count, n), 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(SignalError{"DCT buffer allocation failed"});
  }
  const double q = std::numbers::pi / static_cast<double>(n);
  const double scale_dc = std::sqrt(static_cast<double>(n));
  const double scale = std::sqrt(static_cast<double>(n) * 0.5);
  for (std::size_t k = 0; k < out.size(); ++k) {
    // acc = sum_j values[j] * cos(((j + 0.5) * q) * k), in j order
    float acc = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const auto theta = static_cast<float>(((static_cast<double>(j) + 0.5) * q) * static_cast<double>(k));
      auto g = approximation::cosine(theta);
      if (!g) return fail(g.error());
      acc = (values[j] * *g) + acc;
    }
    out[k] = static_cast<float>(static_cast<double>(acc) / (k == 0 ? scale_dc : scale));
  }
  return out;
}

}  // namespace talvo::signal::cosine
