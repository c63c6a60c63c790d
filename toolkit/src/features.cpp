#include "toolkit/src/features.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <optional>

#include "signal/src/cepstrum.h"
#include "signal/src/filterbank.h"
#include "signal/src/fourier.h"
#include "signal/src/window.h"

namespace talvo::toolkit::features {
namespace {

constexpr std::uint64_t legacy_count = 2147483647;
constexpr float legacy_limit = 2147483648.0f;  // 2^31
constexpr float mel_low_hz = 50.0f;
// Band values are floored here: the logarithm of an empty band (about
// -34.5) would otherwise dominate the cepstrum.
constexpr float band_floor = -15.0f;
constexpr float delta_weights[] = {-0.5f, 0.0f, 0.5f};
constexpr float acceleration_weights[] = {0.25f, 0.0f, -0.5f, 0.0f, 0.25f};
constexpr float copy_weight[] = {1.0f};
// Largest cepstral cosine table built once per call, in floats (16 MB): far
// above (order + 1) x filters of any sensible setting. Beyond it each frame
// computes its cosines, as an absurd order would otherwise reserve gigabytes.
constexpr std::uint64_t cepstrum_table_limit = std::uint64_t{1} << 22;

constexpr SignalError invalid_options{"invalid feature extraction parameters or signal"};

bool valid(std::span<const float> signal, const FeatureOptions& o) {
  return o.order >= 1 && o.order <= legacy_count - 1 && o.channels >= 1 && o.channels <= legacy_count &&
         o.frame_length >= 1 && o.frame_length <= legacy_count && std::isfinite(o.hop) && o.hop >= 1.0f &&
         std::isfinite(o.sample_rate_hz) && o.sample_rate_hz > 0.0f && std::isfinite(o.minimum_bandwidth_hz) &&
         o.minimum_bandwidth_hz >= 0.0f && std::isfinite(o.warp) && o.warp >= 0.25f && o.warp <= 4.0f &&
         signal.size() <= legacy_count &&
         std::all_of(signal.begin(), signal.end(), [](float v) { return std::isfinite(v); });
}

// One frame into the FFT buffer: spectrum[i] = (w[i] * x, 0) with x the
// sample first + i (0 outside the signal) for i below the window length, 0
// beyond it. Returns the frame's energy, sum_i (x * x) * w[i] in i order,
// samples outside the signal adding their zero terms. Kept out of line: inlined
// into the frame loop, the energy lived in memory across the FFT call, and
// its chain of adds paid a store and a load per sample.
[[gnu::noinline]] float windowed(std::span<const float> signal, std::ptrdiff_t first, std::span<const float> w,
               std::span<signal::Complex> spectrum) {
  const auto length = static_cast<std::ptrdiff_t>(w.size());
  const auto signal_length = static_cast<std::ptrdiff_t>(signal.size());
  float energy = 0.0f;
  for (std::ptrdiff_t i = 0; i < length; ++i) {
    const std::ptrdiff_t index = first + i;
    const float x = index >= 0 && index < signal_length ? signal[static_cast<std::size_t>(index)] : 0.0f;
    spectrum[static_cast<std::size_t>(i)] = signal::Complex(w[static_cast<std::size_t>(i)] * x, 0.0f);
    energy = energy + (x * x) * w[static_cast<std::size_t>(i)];
  }
  std::fill(spectrum.begin() + length, spectrum.end(), signal::Complex(0.0f, 0.0f));
  return energy;
}

}  // namespace

template <class T>
Result<std::vector<T>, SignalError> filled(std::size_t count) {
  try {
    return std::vector<T>(count, T{});
  } catch (const std::bad_alloc&) {
    return fail(SignalError{"feature allocation failed"});
  } catch (const std::length_error&) {
    return fail(SignalError{"feature allocation failed"});
  }
}

template Result<std::vector<float>, SignalError> filled<float>(std::size_t);
template Result<std::vector<std::complex<float>>, SignalError> filled<std::complex<float>>(std::size_t);

void dynamic(std::span<const float> static_matrix, std::size_t frames, std::size_t width,
             std::span<const float> weights, std::span<float> destination, std::size_t row_stride,
             std::size_t column_offset) {
  const auto half = static_cast<std::ptrdiff_t>(weights.size() / 2);
  const auto frame_count = static_cast<std::ptrdiff_t>(frames);
  for (std::ptrdiff_t t = 0; t < frame_count; ++t) {
    float* row = destination.data() + static_cast<std::size_t>(t) * row_stride + column_offset;
    for (std::size_t j = 0; j < width; ++j) {
      // row[j] = sum_k weights[k] * static[t - half + k][j], in k order
      float value = 0.0f;
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const std::ptrdiff_t source = t - half + static_cast<std::ptrdiff_t>(k);
        if (source < 0 || source >= frame_count) continue;
        value = value + weights[k] * static_matrix[static_cast<std::size_t>(source) * width + j];
      }
      row[j] = value;
    }
  }
}

Result<Features, SignalError> extract(std::span<const float> signal, const FeatureOptions& options) {
  if (!valid(signal, options)) return fail(invalid_options);
  const float frame_quotient = static_cast<float>(signal.size()) / options.hop;
  if (frame_quotient >= legacy_limit) return fail(SignalError{"feature frame count exceeds the legacy range"});
  const auto frames = static_cast<std::size_t>(frame_quotient);
  const bool has_energy = options.energy != energy_none;
  const std::size_t width = options.order + (options.include_dc ? 1 : 0) + (has_energy ? 1 : 0);
  const std::size_t blocks = 1 + (options.delta ? 1 : 0) + (options.acceleration ? 1 : 0);
  std::size_t columns = 0;
  std::size_t static_size = 0;
  std::size_t total_size = 0;
  if (__builtin_mul_overflow(width, blocks, &columns) || __builtin_mul_overflow(frames, width, &static_size) ||
      __builtin_mul_overflow(frames, columns, &total_size)) {
    return fail(SignalError{"feature matrix size overflow"});
  }
  if (frames == 0) return Features{{}, 0, columns};

  const std::uint64_t fft_length = std::bit_ceil(static_cast<std::uint64_t>(options.frame_length));
  const std::size_t bins = fft_length / 2 + 1;
  auto plan = signal::FftPlan::create(fft_length);
  if (!plan) return fail(plan.error());
  const std::size_t filters = std::max(options.channels, options.order + 1);
  const float nyquist = options.sample_rate_hz * 0.5f;
  const bool plp = options.kind == feature_plp;
  auto bank = plp ? signal::FilterBank::plp(bins, filters, nyquist)
                  : signal::FilterBank::mel(bins, filters,
                                            {mel_low_hz, nyquist, options.warp, options.minimum_bandwidth_hz},
                                            nyquist);
  if (!bank) return fail(bank.error());
  auto window = signal::window::generate_with(signal::Window::Blackman, options.frame_length, false);
  if (!window) return fail(window.error());
  auto buffer = filled<signal::Complex>(fft_length);
  if (!buffer) return fail(buffer.error());
  auto magnitudes = filled<float>(bins);
  if (!magnitudes) return fail(magnitudes.error());
  auto static_matrix = filled<float>(static_size);
  if (!static_matrix) return fail(static_matrix.error());

  const std::vector<float>& w = *window;
  std::vector<signal::Complex>& spectrum = *buffer;
  const auto half_frame = static_cast<std::ptrdiff_t>(options.frame_length / 2);
  const auto frame_length_float = static_cast<float>(options.frame_length);
  const signal::CepstralOptions cepstral{options.order, options.include_dc};
  // The cosines of the cepstra, computed once for every frame. Should the
  // table not be made, each frame goes the per-frame way, which reports any
  // error of the band count or the cosines where it always has.
  std::optional<signal::cepstrum::Transform> cepstrum;
  if (options.kind != feature_log_mel &&
      static_cast<std::uint64_t>(std::min(filters - 1, options.order) + 1) * filters <= cepstrum_table_limit) {
    if (auto made = signal::cepstrum::Transform::create(filters, cepstral)) cepstrum = std::move(*made);
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const float centre = static_cast<float>(f) * options.hop;
    if (centre >= legacy_limit) return fail(SignalError{"feature center exceeds the legacy range"});
    const auto first = static_cast<std::ptrdiff_t>(centre) - half_frame;

    const float energy = windowed(signal, first, w, spectrum);
    if (auto done = plan->forward(spectrum); !done) return fail(done.error());
    for (std::size_t k = 0; k < bins; ++k) {
      const float re = spectrum[k].real();
      const float im = spectrum[k].imag();
      (*magnitudes)[k] = std::sqrt((re * re) + (im * im));
    }

    auto bands = bank->apply(*magnitudes, plp);
    if (!bands) return fail(bands.error());
    for (float& v : *bands) {
      if (!(v >= band_floor)) v = band_floor;
    }

    float* row = static_matrix->data() + f * width;
    if (options.kind == feature_log_mel) {
      std::copy_n(bands->begin(), options.order, row);
    } else if (cepstrum) {
      if (auto done = cepstrum->apply(*bands, {row, cepstrum->coefficients()}); !done) return fail(done.error());
    } else {
      auto coefficients = signal::cepstrum::band_to_cepstrum(*bands, cepstral);
      if (!coefficients) return fail(coefficients.error());
      std::copy(coefficients->begin(), coefficients->end(), row);
    }
    if (has_energy) {
      float e = std::sqrt(std::max(energy, 0.0f) / frame_length_float);
      // A silent frame gives negative infinity in decibels, by design.
      if (options.energy == energy_decibels) e = static_cast<float>(20.0 * std::log10(static_cast<double>(e)));
      row[width - 1] = e;
    }
  }

  auto values = filled<float>(total_size);
  if (!values) return fail(values.error());
  dynamic(*static_matrix, frames, width, copy_weight, *values, columns, 0);
  std::size_t offset = width;
  if (options.delta) {
    dynamic(*static_matrix, frames, width, delta_weights, *values, columns, offset);
    offset += width;
  }
  if (options.acceleration) dynamic(*static_matrix, frames, width, acceleration_weights, *values, columns, offset);
  return Features{std::move(*values), frames, columns};
}

}  // namespace talvo::toolkit::features
