// Fourier transforms of 32-bit floats.
//
// FftPlan: forward and inverse complex transforms of one power-of-two length
// (0 included), unnormalised, the forward one with e^(-2 pi i k n / N), run
// in place. It is built once per extraction and reused for every frame; the
// per-frame transform allocates and locks nothing. Built on FFTW, whose
// planner is not thread-safe: planning and plan destruction take a global
// lock, execution does not. A plan owns a staging buffer, so one plan serves
// one thread at a time (each extraction makes its own).
//
// The bits of a transform do not depend on where the caller's buffer lies:
// FFTW's SIMD code gives other roundings on a buffer off its 16-byte
// alignment than on an aligned one, so such a buffer is transformed in an
// aligned copy that the plan owns.
//
// inverse_dft: a direct O(N^2) inverse DFT of any length, normalised by 1/N,
// with every step fixed so that FIR designs are reproducible to the bit.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal {

// Real part first, then imaginary part; layout-compatible with FFTW's.
using Complex = std::complex<float>;

class FftPlan {
 public:
  // Accepts 0 and the powers of two up to 2^29.
  static Result<FftPlan, SignalError> create(std::uint64_t length);

  FftPlan(FftPlan&& other) noexcept;
  FftPlan& operator=(FftPlan&& other) noexcept;
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
  ~FftPlan();

  std::uint64_t length() const { return length_; }

  // Replaces `buffer` (exactly `length()` values) by its forward transform.
  Result<void, SignalError> forward(std::span<Complex> buffer);

 private:
  FftPlan() = default;
  void release();

  std::uint64_t length_ = 0;
  // Opaque FFTW plans of the forward and the inverse transform, both for
  // buffers at FFTW's SIMD alignment. Null for length 0, whose transform is
  // empty.
  void* forward_ = nullptr;
  void* inverse_ = nullptr;
  // FFTW transforms in place without caller scratch, so the shared scratch
  // space both plans need is empty.
  std::vector<Complex> scratch_;
  // `length_` values at FFTW's alignment (FFTW's allocator), for callers'
  // buffers that are not; made by the first such call and reused after, so
  // aligned callers never pay for it.
  Complex* staging_ = nullptr;
};

namespace fourier {

// x[n] = (1/N) sum_j X[j] e^(2 pi i j n / N) with X[j] = real[j] + i imaginary[j];
// an absent component counts as zeros.
Result<std::vector<Complex>, SignalError> inverse_dft(std::uint64_t length,
                                                      std::optional<std::span<const float>> real,
                                                      std::optional<std::span<const float>> imaginary);

}  // namespace fourier
}  // namespace talvo::signal
