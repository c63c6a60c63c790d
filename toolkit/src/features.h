// Feature extraction: a matrix of acoustic features from a prepared signal,
// one row per frame. Frame f is centred on sample trunc(f x hop), windowed by
// a periodic Blackman window of `frame_length` samples (zeros outside the
// signal) and transformed by an FFT of the next power of two. Its magnitude
// spectrum goes through a mel or PLP filterbank, then to cepstra (MFCC, PLP)
// or straight out as log-mel bands; an energy column, delta and
// acceleration blocks may follow.
//
// Row layout: a static block of M = order + include_dc + (energy column)
// values (coefficients, then c0 when included, then the energy), then the
// delta block (M values) and the acceleration block (M values) when asked.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::toolkit {

// Feature kinds and energy codes of FeatureOptions.
inline constexpr std::uint8_t feature_mfcc = 0;
inline constexpr std::uint8_t feature_log_mel = 1;
inline constexpr std::uint8_t feature_plp = 2;
inline constexpr std::uint8_t energy_linear = 0;   // root-mean-square of the windowed frame
inline constexpr std::uint8_t energy_decibels = 1;  // 20 log10 of it
inline constexpr std::uint8_t energy_none = 2;

struct FeatureOptions {
  std::size_t order = 12;        // cepstral coefficients (or log-mel bands) per frame, 1 to 2^31 - 2
  std::size_t channels = 36;     // filterbank size; at least order + 1 filters are used
  std::size_t frame_length = 1024;  // window length, samples
  float hop = 256.0f;            // frame step, samples; finite, at least 1
  float sample_rate_hz = 32000.0f;  // places the filterbank; Nyquist is half of it
  float minimum_bandwidth_hz = 400.0f;  // smallest mel filter half-width
  float warp = 1.0f;             // mel frequency warp, 0.25 to 4
  std::uint8_t kind = feature_mfcc;  // mel bank for any code but PLP; cepstra for any but log-mel
  std::uint8_t energy = energy_none;  // linear for any code but decibels and none
  bool include_dc = false;       // append c0 after the coefficients
  bool delta = false;            // append first-order dynamic features
  bool acceleration = false;     // append second-order dynamic features
};

struct Features {
  std::vector<float> values;  // frame-major: `columns` values per frame
  std::size_t frames = 0;
  std::size_t columns = 0;
};

namespace features {

// Fails with "invalid feature extraction parameters or signal", "feature
// frame count exceeds the legacy range", "feature matrix size overflow",
// "feature center exceeds the legacy range", "feature allocation failed", or
// an error of the FFT plan, filterbank, window or cepstrum.
Result<Features, SignalError> extract(std::span<const float> signal, const FeatureOptions& options);

// Writes one block of each destination row: for frame t and static column j,
// destination[t * row_stride + column_offset + j] =
// sum_k weights[k] * static_matrix[(t - h + k) * width + j], h = weights.size() / 2,
// frames outside [0, frames) counting as zero, summed in k order in 32 bits.
void dynamic(std::span<const float> static_matrix, std::size_t frames, std::size_t width,
             std::span<const float> weights, std::span<float> destination, std::size_t row_stride,
             std::size_t column_offset);

// `count` zeros, or "feature allocation failed".
template <class T>
Result<std::vector<T>, SignalError> filled(std::size_t count);

extern template Result<std::vector<float>, SignalError> filled<float>(std::size_t);
extern template Result<std::vector<std::complex<float>>, SignalError> filled<std::complex<float>>(std::size_t);

}  // namespace features
}  // namespace talvo::toolkit
