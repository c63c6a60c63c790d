// Cepstra from band values (log mel energies or compressed PLP energies):
// the orthonormal DCT of the bands, coefficients c1 to c(order), then c0 at
// the end when asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal {

struct CepstralOptions {
  std::size_t order = 0;    // coefficients wanted after the zeroth
  bool include_dc = false;  // append the zeroth coefficient

  // min(bands - 1, order) + (1 when include_dc).
  Result<std::size_t, SignalError> coefficient_count(std::uint64_t bands) const;
};

namespace cepstrum {

Result<std::vector<float>, SignalError> band_to_cepstrum(std::span<const float> values,
                                                          const CepstralOptions& options);

}  // namespace cepstrum
}  // namespace talvo::signal
