// Filterbanks over a magnitude spectrum of `bins` bins from 0 Hz to the
// Nyquist frequency: triangular mel filters placed by mel spacing, and the
// Bark-scale critical-band filters of perceptual linear prediction (PLP),
// weighted by an equal-loudness curve.
//
// Each filter keeps a full row of `bins` weights and the half-open range of
// bins where its weights are active; application reads only that range.
// Applying a mel bank gives the fast natural logarithm of each weighted sum;
// applying the PLP bank gives each sum to the power 0.33.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal {

// Placement of the mel filters, in hertz, and the warp factor of their bin
// coordinates.
struct MelBandOptions {
  float low_hz = 0.0f;
  float high_hz = 0.0f;
  float warp = 1.0f;
  float minimum_bandwidth_hz = 0.0f;  // smallest half-width around a centre
};

struct FilterBank {
  std::vector<std::vector<float>> weights;                 // [filters][bins]
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // active bins [start, end)
  std::size_t bins = 0;
  float nyquist = 0.0f;  // hertz

  // All-zero rows, every range the whole spectrum.
  static Result<FilterBank, SignalError> empty(std::uint64_t bins, std::uint64_t filters, float nyquist);
  static Result<FilterBank, SignalError> mel(std::uint64_t bins, std::uint64_t filters,
                                             const MelBandOptions& options, float nyquist);
  static Result<FilterBank, SignalError> plp(std::uint64_t bins, std::uint64_t filters, float nyquist);

  // One value per filter for a spectrum of exactly `bins` values.
  Result<std::vector<float>, SignalError> apply(std::span<const float> spectrum, bool plp) const;
};

}  // namespace talvo::signal
