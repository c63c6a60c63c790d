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
#include "signal/src/cosine.h"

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

// band_to_cepstrum for every frame of one band count, bit for bit, with the
// DCT's cosines computed once (a table of (coefficients + 1) x bands floats).
class Transform {
 public:
  // Fails as band_to_cepstrum would on the band count, or as the table does.
  static Result<Transform, SignalError> create(std::uint64_t bands, const CepstralOptions& options);

  std::size_t coefficients() const { return coefficients_; }  // values per frame

  // Writes band_to_cepstrum(values, options) to out (coefficients() values);
  // values holds the band count given to create. Fails as band_to_cepstrum
  // does on a band value that is not finite, writing nothing then.
  Result<void, SignalError> apply(std::span<const float> values, std::span<float> out);

 private:
  explicit Transform(cosine::DctTable table) : table_(std::move(table)) {}

  cosine::DctTable table_;
  std::vector<float> d_;  // d[0..m] of the frame in hand, made once with the table
  std::size_t coefficients_ = 0;
  bool include_dc_ = false;
};

}  // namespace cepstrum
}  // namespace talvo::signal
