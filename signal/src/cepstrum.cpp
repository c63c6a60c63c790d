#include "signal/src/cepstrum.h"

#include <algorithm>
#include <cmath>

#include "signal/src/cosine.h"

namespace talvo::signal {

Result<std::size_t, SignalError> CepstralOptions::coefficient_count(std::uint64_t bands) const {
  if (bands < 1 || bands > 2147483647) {
    return fail(SignalError{"cepstral band count must be positive within the legacy range"});
  }
  const std::uint64_t coefficients = std::min<std::uint64_t>(bands - 1, order);
  return static_cast<std::size_t>(coefficients + (include_dc ? 1 : 0));
}

namespace cepstrum {

Result<std::vector<float>, SignalError> band_to_cepstrum(std::span<const float> values,
                                                          const CepstralOptions& options) {
  auto count = options.coefficient_count(values.size());
  if (!count) return fail(count.error());
  for (float v : values) {
    if (!std::isfinite(v)) return fail(SignalError{"cepstral band features must be finite"});
  }
  const std::size_t m = std::min<std::uint64_t>(values.size() - 1, options.order);
  // The DCT of valid band counts cannot fail (its angles stay far inside the
  // fast cosine's range), so computing only d[0] to d[m] changes nothing.
  auto d = cosine::dct_prefix(values, m + 1);
  if (!d) return fail(d.error());
  std::vector<float> out((*d).begin() + 1, (*d).begin() + 1 + static_cast<std::ptrdiff_t>(m));
  if (options.include_dc) out.push_back((*d)[0]);
  return out;
}

}  // namespace cepstrum
}  // namespace talvo::signal
