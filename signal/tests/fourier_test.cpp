/*
 * Checks FftPlan, a forward complex FFT of a fixed power-of-two length, and fourier::inverse_dft.
 * A plan is created once, and forward then transforms a caller's span of that length in place. The
 * results are compared with a double-precision DFT and must keep identical bits at any buffer
 * address, including after the plan is moved. inverse_dft takes a length and optional real and
 * imaginary components, treats an absent one as zeros and scales by 1 / n. Bad lengths and
 * mismatched components fail with fixed messages.
 */
#include "signal/src/fourier.h"

#include <bit>
#include <cstddef>
#include <memory>
#include <span>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal {
namespace {

const std::string bad_length = "FFT length must be a positive power of two within the legacy range";

TEST(FftPlan, AcceptsZeroAndPowersOfTwoUpToTwoToTheTwentyNine) {
  // Zero is accepted as a length, as are powers of two up to 2^29; 2^30 is already too large.
  for (std::uint64_t length : {0ull, 1ull, 2ull, 512ull, 536870912ull}) {
    auto plan = FftPlan::create(length);
    ASSERT_TRUE(plan.ok()) << length;
    EXPECT_EQ(plan->length(), length);
  }
  for (std::uint64_t length : {3ull, 1000ull, 1073741824ull, 1ull << 40}) {
    auto plan = FftPlan::create(length);
    ASSERT_FALSE(plan.ok()) << length;
    EXPECT_EQ(plan.error().message, bad_length) << length;
  }
}

TEST(FftPlan, RefusesABufferOfAnotherLength) {
  auto plan = FftPlan::create(8);
  // A buffer one element short of the plan is refused rather than transformed.
  std::vector<Complex> buffer(7);
  auto done = plan->forward(buffer);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "FFT input length differs from the plan");
  auto empty = FftPlan::create(0);
  // A zero-length plan accepts an empty span.
  EXPECT_TRUE(empty->forward({}).ok());
}

// X[k] = sum_n x[n] e^(-2 pi i k n / N), evaluated in 64 bits.
std::vector<std::complex<double>> dft(const std::vector<Complex>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      // k * j is reduced modulo n before conversion, so the angle stays within one turn and keeps
      // double precision.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
      out[k] += std::complex<double>(x[j]) * std::polar(1.0, angle);
    }
  }
  return out;
}

void expect_matches_definition(const std::vector<Complex>& input, const std::vector<Complex>& output) {
  const auto reference = dft(input);
  double scale = 0.0;
  // The tolerance scales with the largest reference magnitude, so bins near zero are judged
  // against the whole spectrum rather than their own size.
  for (const auto& v : reference) scale = std::max(scale, std::abs(v));
  for (std::size_t k = 0; k < input.size(); ++k) {
    // Single-precision FFT against a double-precision DFT: relative to the
    // largest coefficient, the rounding of float butterflies stays below 1e-5.
    EXPECT_LE(std::abs(std::complex<double>(output[k]) - reference[k]), 1e-5 * scale) << "bin " << k;
  }
}

TEST(FftPlan, ForwardTransformMatchesTheDefinition) {
  for (std::size_t n : {1u, 2u, 8u, 64u, 512u}) {
    SCOPED_TRACE(n);
    std::vector<Complex> input(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      input[i] = Complex(static_cast<float>(std::sin(0.3 * t) + 0.5 * std::cos(1.7 * t) + 0.25),
                         static_cast<float>(0.1 * std::sin(0.05 * t * t)));
    }
    auto plan = FftPlan::create(n);
    std::vector<Complex> buffer = input;
    ASSERT_TRUE(plan->forward(buffer).ok());
    expect_matches_definition(input, buffer);

    // The same plan on a buffer that does not start at FFTW's alignment.
    std::vector<Complex> shifted(n + 1);
    std::copy(input.begin(), input.end(), shifted.begin() + 1);
    std::span<Complex> unaligned(shifted.data() + 1, n);
    ASSERT_TRUE(plan->forward(unaligned).ok());
    expect_matches_definition(input, std::vector<Complex>(unaligned.begin(), unaligned.end()));

    // A moved plan keeps working.
    FftPlan moved = std::move(*plan);
    std::vector<Complex> again = input;
    ASSERT_TRUE(moved.forward(again).ok());
    expect_matches_definition(input, again);
  }
}

// `values` placed `offset` bytes past a 64-byte boundary, to put a buffer
// anywhere relative to FFTW's 16-byte SIMD alignment.
class PlacedBuffer {
 public:
  // Storage holds the values, 64 bytes of slack for reaching a 64-byte boundary, and the offset,
  // so data_ and its size_ elements always fit after alignment.
  PlacedBuffer(const std::vector<Complex>& values, std::size_t offset)
      : storage_(values.size() * sizeof(Complex) + 64 + offset),
        data_(reinterpret_cast<Complex*>(start(storage_) + offset)),
        size_(values.size()) {
    // The elements are constructed in the raw bytes at data_, while storage_ keeps owning the
    // memory.
    std::uninitialized_copy(values.begin(), values.end(), data_);
  }
  std::span<Complex> span() { return {data_, size_}; }
  std::vector<Complex> values() const { return {data_, data_ + size_}; }

 private:
  static std::byte* start(std::vector<std::byte>& storage) {
    void* p = storage.data();
    std::size_t space = storage.size();
    // std::align moves p to the first 64-byte boundary in storage; the 64 bytes of slack leave
    // room for it.
    return static_cast<std::byte*>(std::align(64, 1, p, space));
  }
  std::vector<std::byte> storage_;
  Complex* data_;
  std::size_t size_;
};

std::string hex(Complex v) {
  char text[96];
  // %a prints each part as an exact hexadecimal float, so a failure message shows the differing
  // bits.
  std::snprintf(text, sizeof text, "(%a, %a)", static_cast<double>(v.real()), static_cast<double>(v.imag()));
  return text;
}

::testing::AssertionResult same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Both float parts are compared at once as 64 bits, so a sign-of-zero or last-bit difference
    // in either part fails.
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) {
      return ::testing::AssertionFailure() << "bin " << k << ": " << hex(a[k]) << " != " << hex(b[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(FftPlan, BitsDoNotDependOnTheBuffersAlignment) {
  for (std::size_t n : {1u, 2u, 4u, 8u, 16u, 64u, 512u, 4096u}) {
    SCOPED_TRACE(n);
    std::vector<Complex> input(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      input[i] = Complex(static_cast<float>(std::sin(0.37 * t) * 1000.0 + std::cos(2.9 * t)),
                         static_cast<float>(0.01 * std::sin(0.011 * t * t)));
    }
    auto plan = FftPlan::create(n);
    ASSERT_TRUE(plan.ok());
    // Offset 0 gives a 64-byte-aligned buffer. Its result is the reference that every other
    // placement must reproduce exactly.
    PlacedBuffer aligned(input, 0);
    ASSERT_TRUE(plan->forward(aligned.span()).ok());
    const std::vector<Complex> expected = aligned.values();
    expect_matches_definition(input, expected);
    // Offsets 8 and 4 (and 12) miss the alignment, 16 and 32 keep it; a
    // vector's own storage is what feature extraction passes. Each offset
    // runs twice, so the staging copy is also checked on reuse.
    for (std::size_t offset : {8u, 4u, 12u, 16u, 32u, 8u}) {
      SCOPED_TRACE(offset);
      PlacedBuffer placed(input, offset);
      ASSERT_TRUE(plan->forward(placed.span()).ok());
      EXPECT_TRUE(same_bits(placed.values(), expected));
    }
    // Plain vector storage must give the same bits as well.
    std::vector<Complex> vector = input;
    ASSERT_TRUE(plan->forward(vector).ok());
    EXPECT_TRUE(same_bits(vector, expected));
    // A moved plan takes its staging copy along.
    FftPlan moved = std::move(*plan);
    PlacedBuffer placed(input, 8);
    ASSERT_TRUE(moved.forward(placed.span()).ok());
    EXPECT_TRUE(same_bits(placed.values(), expected));
  }
}

TEST(FftPlan, ImpulseGivesFlatSpectrum) {
  auto plan = FftPlan::create(16);
  std::vector<Complex> buffer(16);
  buffer[0] = Complex(1.0f, 0.0f);
  ASSERT_TRUE(plan->forward(buffer).ok());
  for (const auto& v : buffer) {
    // An impulse at index 0 gives exactly 1 + 0i in every bin, with no rounding.
    EXPECT_EQ(v.real(), 1.0f);
    EXPECT_EQ(v.imag(), 0.0f);
  }
}

TEST(InverseDft, SpotValues) {
  const std::vector<float> impulse = {4.0f, 0.0f, 0.0f, 0.0f};
  // The inverse scales by 1 / n, so 4 at index 0 over 4 points gives 1 everywhere.
  auto out = fourier::inverse_dft(4, impulse, std::nullopt);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 4u);
  for (const auto& v : *out) {
    EXPECT_EQ(v.real(), 1.0f);
    EXPECT_EQ(v.imag(), 0.0f);
  }
  // When both components are absent, the input is all zero and the result is all zero at the
  // requested length.
  auto zeros = fourier::inverse_dft(5, std::nullopt, std::nullopt);
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(*zeros, std::vector<Complex>(5));
}

TEST(InverseDft, OneComponentRoutesAgreeWithBothComponents) {
  const std::vector<float> a = {0.5f, -1.25f, 3.0f, 0.125f, 2.0f, -0.75f};
  const std::vector<float> zero(a.size(), 0.0f);
  auto real_only = fourier::inverse_dft(a.size(), a, std::nullopt);
  // Passing explicit zeros must give the same bits as omitting that component.
  auto real_both = fourier::inverse_dft(a.size(), a, zero);
  auto imaginary_only = fourier::inverse_dft(a.size(), std::nullopt, a);
  auto imaginary_both = fourier::inverse_dft(a.size(), zero, a);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*real_only)[i]), std::bit_cast<std::uint64_t>((*real_both)[i])) << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*imaginary_only)[i]), std::bit_cast<std::uint64_t>((*imaginary_both)[i]))
        << i;
    // And the result is the inverse transform, up to float rounding.
    std::complex<double> expected;
    for (std::size_t j = 0; j < a.size(); ++j) {
      // A positive exponent followed by division by n makes this the inverse transform.
      expected += static_cast<double>(a[j]) * std::polar(1.0, 2.0 * std::numbers::pi * double(i * j) / a.size());
    }
    expected /= static_cast<double>(a.size());
    EXPECT_NEAR((*real_only)[i].real(), expected.real(), 1e-5);
    EXPECT_NEAR((*real_only)[i].imag(), expected.imag(), 1e-5);
  }
}

TEST(InverseDft, RefusesBadShapes) {
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  const std::vector<float> four = {1.0f, 2.0f, 3.0f, 4.0f};
  struct Row {
    const char* name;
    Result<std::vector<Complex>, SignalError> result;
    std::string message;
  };
  const std::string bad_component = "inverse DFT component length differs from the transform";
  // Each call runs while its row is built, and its result is checked afterwards. A component of
  // the wrong length is refused even when the other one fits, as with four real and three
  // imaginary values.
  const std::vector<Row> rows = {
      {"length 0", fourier::inverse_dft(0, std::nullopt, std::nullopt),
       "inverse DFT length must be positive within the legacy range"},
      {"length 2^31", fourier::inverse_dft(2147483648ull, std::nullopt, std::nullopt),
       "inverse DFT length must be positive within the legacy range"},
      {"short real", fourier::inverse_dft(4, three, std::nullopt), bad_component},
      {"short imaginary", fourier::inverse_dft(4, four, three), bad_component},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(row.result.ok()) << row.name;
    EXPECT_EQ(row.result.error().message, row.message) << row.name;
  }
}

}  // namespace
}  // namespace talvo::signal
