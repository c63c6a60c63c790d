#include "signal/src/fourier.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>
#include <utility>

namespace talvo::signal {
namespace {

constexpr std::uint64_t legacy_fft_length = 1073741823;
constexpr std::uint64_t legacy_length = 2147483647;

constexpr SignalError allocation_failed{"FFT buffer allocation failed"};

// FFTW's planner and plan destruction share global state; execution of an
// existing plan is thread-safe.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

fftwf_plan as_plan(void* plan) { return static_cast<fftwf_plan>(plan); }

// FFTW_ESTIMATE never touches the arrays while planning, so plans are made
// on a small aligned stand-in and later run on the caller's buffer through
// the new-array interface. That avoids allocating a buffer of the plan's
// length just to plan it.
alignas(64) fftwf_complex planning_stand_in[2];

void* plan_transform(std::uint64_t length, int sign) {
  return fftwf_plan_dft_1d(static_cast<int>(length), planning_stand_in, planning_stand_in, sign, FFTW_ESTIMATE);
}

// A plan made on the stand-in may only run on buffers of the same alignment
// (FFTW's SIMD loads depend on it).
bool at_planned_alignment(const Complex* buffer) {
  return fftwf_alignment_of(const_cast<float*>(reinterpret_cast<const float*>(buffer))) ==
         fftwf_alignment_of(planning_stand_in[0]);
}

}  // namespace

Result<FftPlan, SignalError> FftPlan::create(std::uint64_t length) {
  if (length > legacy_fft_length || (length & (length - 1)) != 0) {
    return fail(SignalError{"FFT length must be a positive power of two within the legacy range"});
  }
  FftPlan plan;
  plan.length_ = length;
  if (length == 0) return plan;
  {
    std::lock_guard lock(planner_mutex());
    plan.forward_ = plan_transform(length, FFTW_FORWARD);
    plan.inverse_ = plan_transform(length, FFTW_BACKWARD);
  }
  // FFTW only fails to plan when it runs out of memory.
  if (plan.forward_ == nullptr || plan.inverse_ == nullptr) {
    return fail(allocation_failed);
  }
  return plan;
}

FftPlan::FftPlan(FftPlan&& other) noexcept
    : length_(other.length_),
      forward_(std::exchange(other.forward_, nullptr)),
      inverse_(std::exchange(other.inverse_, nullptr)),
      scratch_(std::move(other.scratch_)),
      staging_(std::exchange(other.staging_, nullptr)) {}

FftPlan& FftPlan::operator=(FftPlan&& other) noexcept {
  if (this != &other) {
    release();
    length_ = other.length_;
    forward_ = std::exchange(other.forward_, nullptr);
    inverse_ = std::exchange(other.inverse_, nullptr);
    scratch_ = std::move(other.scratch_);
    staging_ = std::exchange(other.staging_, nullptr);
  }
  return *this;
}

FftPlan::~FftPlan() { release(); }

void FftPlan::release() {
  fftwf_free(std::exchange(staging_, nullptr));
  if (forward_ == nullptr && inverse_ == nullptr) return;
  std::lock_guard lock(planner_mutex());
  for (void** plan : {&forward_, &inverse_}) {
    if (*plan != nullptr) fftwf_destroy_plan(as_plan(*plan));
    *plan = nullptr;
  }
}

Result<void, SignalError> FftPlan::forward(std::span<Complex> buffer) {
  if (buffer.size() != length_) return fail(SignalError{"FFT input length differs from the plan"});
  if (length_ == 0) return {};
  if (at_planned_alignment(buffer.data())) {
    auto* data = reinterpret_cast<fftwf_complex*>(buffer.data());
    fftwf_execute_dft(as_plan(forward_), data, data);
    return {};
  }
  // Any other buffer is transformed in the aligned staging copy, with the
  // same plan, so that it gets the same bits as an aligned one.
  if (staging_ == nullptr) {
    staging_ = static_cast<Complex*>(fftwf_malloc(sizeof(Complex) * length_));
    if (staging_ == nullptr) return fail(allocation_failed);
  }
  std::copy(buffer.begin(), buffer.end(), staging_);
  auto* data = reinterpret_cast<fftwf_complex*>(staging_);
  fftwf_execute_dft(as_plan(forward_), data, data);
  std::copy(staging_, staging_ + length_, buffer.begin());
  return {};
}

namespace fourier {

Result<std::vector<Complex>, SignalError> inverse_dft(std::uint64_t length,
                                                      std::optional<std::span<const float>> real,
                                                      std::optional<std::span<const float>> imaginary) {
  if (length < 1 || length > legacy_length) {
    return fail(SignalError{"inverse DFT length must be positive within the legacy range"});
  }
  constexpr SignalError component_length{"inverse DFT component length differs from the transform"};
  if (real && real->size() != length) return fail(component_length);
  if (imaginary && imaginary->size() != length) return fail(component_length);
  std::vector<Complex> output;
  try {
    output.assign(length, Complex(0.0f, 0.0f));
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  }
  if (!real && !imaginary) return output;

  const auto n_float = static_cast<float>(length);
  const auto step = static_cast<float>(2.0 * std::numbers::pi / static_cast<double>(length));
  for (std::uint64_t n = 0; n < length; ++n) {
    const float base = static_cast<float>(n) * step;
    float sum_re = 0.0f;
    float sum_im = 0.0f;
    // sum_j X[j] e^(i theta), theta = j * base, accumulated in 32 bits in j order
    for (std::uint64_t j = 0; j < length; ++j) {
      const float theta = static_cast<float>(j) * base;
      const auto co = static_cast<float>(std::cos(static_cast<double>(theta)));
      const auto si = static_cast<float>(std::sin(static_cast<double>(theta)));
      if (real && imaginary) {
        const float re = (*real)[j];
        const float im = (*imaginary)[j];
        sum_re = sum_re + ((re * co) - (im * si));
        sum_im = sum_im + ((im * co) + (re * si));
      } else if (real) {
        sum_re = sum_re + (*real)[j] * co;
        sum_im = sum_im + (*real)[j] * si;
      } else {
        sum_re = sum_re - (*imaginary)[j] * si;
        sum_im = sum_im + (*imaginary)[j] * co;
      }
    }
    output[n] = Complex(sum_re / n_float, sum_im / n_float);
  }
  return output;
}

}  // namespace fourier
}  // namespace talvo::signal
