/*
 * Computes the leading coefficients of the orthonormal DCT-II by direct summation, either once per
 * call (dct_prefix, which dct wraps with a full count) or through a DctTable that stores the
 * cosines once. Both paths get their angles from angle_step and term_cosine and divide each sum by
 * the same 64-bit scale, so the table reproduces dct_prefix's terms. Both sum each output in
 * ascending j with the same expression form.
 */
#include "signal/src/cosine.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>

#include "signal/src/approximation.h"

namespace talvo::signal::cosine {
namespace {

constexpr SignalError invalid_size{"DCT input must be nonempty within the legacy range"};
constexpr SignalError allocation_failed{"DCT buffer allocation failed"};

// Size 0 is rejected, and so is anything above 2^31 - 1.
bool valid_size(std::size_t n) { return n >= 1 && n <= 2147483647; }

// The angle step of an n-point DCT.
double angle_step(std::size_t n) { return std::numbers::pi / static_cast<double>(n); }

// cosine(((j + 0.5) * q) * k), the angle rounded to 32 bits, q = angle_step(n).
Result<float, SignalError> term_cosine(double q, std::size_t j, std::size_t k) {
  // The angle is formed in double, then narrowed to float before the cosine; for n = 4, j = 1 and
  // k = 2 it is (1.5 * pi / 4) * 2, about 2.356.
  const auto theta = static_cast<float>(((static_cast<double>(j) + 0.5) * q) * static_cast<double>(k));
  return approximation::cosine(theta);
}

// The orthonormal scales, in 64 bits: sqrt(n) for k = 0, sqrt(n / 2) otherwise.
double dc_scale(std::size_t n) { return std::sqrt(static_cast<double>(n)); }
double ac_scale(std::size_t n) { return std::sqrt(static_cast<double>(n) * 0.5); }

// The division happens in double and only the quotient is narrowed; for n = 4, output 0 is divided
// by 2 and the others by sqrt(2).
float scaled(float acc, double scale) { return static_cast<float>(static_cast<double>(acc) / scale); }

}  // namespace

Result<std::vector<float>, SignalError> dct(std::span<const float> values) {
  return dct_prefix(values, values.size());
}

Result<std::vector<float>, SignalError> dct_prefix(std::span<const float> values, std::size_t count) {
  const std::size_t n = values.size();
  if (!valid_size(n)) return fail(invalid_size);
  std::vector<float> out;
  try {
    // A count above n yields n outputs; a count of 0 yields an empty vector, but n is still
    // validated first.
    out.assign(std::min(count, n), 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  }
  const double scale_dc = dc_scale(n);
  const double scale = ac_scale(n);
  const double q = angle_step(n);
  for (std::size_t k = 0; k < out.size(); ++k) {
    // acc = sum_j values[j] * cos(((j + 0.5) * q) * k), in j order
    float acc = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      auto g = term_cosine(q, j, k);
      if (!g) return fail(g.error());
      acc = (values[j] * *g) + acc;
    }
    // Only output 0 takes the sqrt(n) scale.
    out[k] = scaled(acc, k == 0 ? scale_dc : scale);
  }
  return out;
}

Result<DctTable, SignalError> DctTable::create(std::size_t n, std::size_t count) {
  if (!valid_size(n)) return fail(invalid_size);
  DctTable table;
  table.n_ = n;
  // The stored count is clamped to n exactly as dct_prefix clamps it, so outputs() matches the
  // size dct_prefix returns.
  table.count_ = std::min(count, n);
  table.scale_dc_ = dc_scale(n);
  table.scale_ = ac_scale(n);
  try {
    table.cosines_.assign(n * table.count_, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  } catch (const std::length_error&) {
    // A length_error from assign is reported as the same allocation failure.
    return fail(allocation_failed);
  }
  const double q = angle_step(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < table.count_; ++k) {
      auto g = term_cosine(q, j, k);
      if (!g) return fail(g.error());
      table.cosines_[j * table.count_ + k] = *g;
    }
  }
  return table;
}

// No sizes are checked here: values must hold n_ floats and out at least count_ floats.
void DctTable::apply(std::span<const float> values, std::span<float> out) const {
  // out[k] = sum_j values[j] * cosines[j][k], each k summed in j order as
  // dct_prefix does; the outputs are independent, so they run side by side.
  std::fill_n(out.begin(), count_, 0.0f);
  for (std::size_t j = 0; j < n_; ++j) {
    const float x = values[j];
    const float* row = cosines_.data() + j * count_;
    for (std::size_t k = 0; k < count_; ++k) out[k] = (x * row[k]) + out[k];
  }
  for (std::size_t k = 0; k < count_; ++k) out[k] = scaled(out[k], k == 0 ? scale_dc_ : scale_);
}

}  // namespace talvo::signal::cosine
