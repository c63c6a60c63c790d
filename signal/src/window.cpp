/*
 * Builds analysis windows point by point. generate_with checks the length and returns an empty
 * list for 0 and a single 1 for length 1. Otherwise it asks value_at for each index, which
 * switches on the kind. Hann and Hamming divide the angle by N - 1, so both ends match. Blackman,
 * the four-term sums (delegated to cosine_terms) and the sine window divide by N. The approximate
 * flag picks the fast cosine or sine from the approximation library, except for Blackman and
 * Rectangular, whose values never use it.
 */
#include "signal/src/window.h"

#include <cmath>
#include <new>
#include <numbers>

#include "signal/src/approximation.h"

namespace talvo::signal::window {
namespace {

constexpr std::uint64_t legacy_length = 2147483647;
constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * pi;
constexpr double four_pi = 4.0 * pi;
constexpr double six_pi = 6.0 * pi;

// Used only through cosine_terms, which rounds each coefficient to float first.
constexpr std::array<double, 4> blackman_harris = {0.35875, 0.48829, 0.14128, 0.01168};
constexpr std::array<double, 4> blackman_nuttall = {0.3635819, 0.4891775, 0.1365995, 0.0106411};

// The classic Blackman constants as 32-bit floats, widened back: the
// historical values, which put index 0 slightly below zero.
constexpr double blackman_a = static_cast<double>(0.42f);
constexpr double blackman_b = static_cast<double>(0.08f);

// Rounds to float and back, so the exact path uses the same coefficient values as the approximate
// path.
double widened(double coefficient) { return static_cast<double>(static_cast<float>(coefficient)); }

Result<float, SignalError> value_at(Window kind, std::uint64_t n, std::uint64_t length, double sine_step,
                                    bool approximate) {
  const auto dn = static_cast<double>(n);
  const auto dl = static_cast<double>(length);
  switch (kind) {
    case Window::Rectangular:
      return 1.0f;
    case Window::Hann:
    case Window::Hamming: {
      // With length 5 and n = 2, theta = pi: Hann gives 1 and Hamming gives 0.54 + 0.46 = 1. At n
      // = 0 Hann gives 0 and Hamming 0.08.
      const double theta = (dn * two_pi) / static_cast<double>(length - 1);
      if (approximate) {
        auto g = approximation::cosine(static_cast<float>(theta));
        if (!g) return fail(g.error());
        if (kind == Window::Hann) return static_cast<float>(static_cast<double>(1.0f - *g) * 0.5);
        return static_cast<float>((static_cast<double>(*g) * -0.46) + 0.54);
      }
      if (kind == Window::Hann) return static_cast<float>((1.0 - std::cos(theta)) * 0.5);
      return static_cast<float>((std::cos(theta) * -0.46) + 0.54);
    }
    case Window::Blackman:
      return static_cast<float>((std::cos((dn * four_pi) / dl) * blackman_b) +
                                ((std::cos((dn * two_pi) / dl) * -0.5) + blackman_a));
    case Window::BlackmanHarris:
      return cosine_terms(n, length, blackman_harris, approximate);
    case Window::BlackmanNuttall:
      return cosine_terms(n, length, blackman_nuttall, approximate);
    case Window::Sine: {
      // sin(pi (n + 0.5) / N); for N = 4, n = 0 gives sin(pi / 8), about 0.383, the same value as
      // n = 3.
      const double angle = (dn + 0.5) * sine_step;
      if (approximate) return approximation::sine(static_cast<float>(angle));
      return static_cast<float>(std::sin(angle));
    }
  }
  // Reached only for a Window value outside the listed enumerators.
  return 1.0f;
}

}  // namespace

// At n = 0 all cosines are 1, so the value is a0 - a1 + a2 - a3: for the Blackman-Harris set,
// 0.35875 - 0.48829 + 0.14128 - 0.01168 = 0.00006.
Result<float, SignalError> cosine_terms(std::uint64_t index, std::uint64_t length,
                                        const std::array<double, 4>& coefficients, bool approximate) {
  const auto dn = static_cast<double>(index);
  const auto dl = static_cast<double>(length);
  const double theta1 = (dn * two_pi) / dl;
  const double theta2 = (dn * four_pi) / dl;
  const double theta3 = (dn * six_pi) / dl;
  if (approximate) {
    const auto a0 = static_cast<float>(coefficients[0]);
    const auto a1 = static_cast<float>(coefficients[1]);
    const auto a2 = static_cast<float>(coefficients[2]);
    const auto a3 = static_cast<float>(coefficients[3]);
    auto c1 = approximation::cosine(static_cast<float>(theta1));
    if (!c1) return fail(c1.error());
    auto c2 = approximation::cosine(static_cast<float>(theta2));
    if (!c2) return fail(c2.error());
    auto c3 = approximation::cosine(static_cast<float>(theta3));
    if (!c3) return fail(c3.error());
    // Summed in float in this grouping; the exact path sums in double and rounds only once.
    return ((*c2 * a2) + (a0 - *c1 * a1)) - (a3 * *c3);
  }
  const double a0 = widened(coefficients[0]);
  const double a1 = widened(coefficients[1]);
  const double a2 = widened(coefficients[2]);
  const double a3 = widened(coefficients[3]);
  return static_cast<float>(((a0 - std::cos(theta1) * a1) + std::cos(theta2) * a2) - std::cos(theta3) * a3);
}

Result<std::vector<float>, SignalError> generate_with(Window kind, std::uint64_t length, bool approximate) {
  // Checked before allocation; length 0 then returns an empty list.
  if (length > legacy_length) return fail(SignalError{"window length exceeds the legacy range"});
  std::vector<float> values;
  if (length == 0) return values;
  try {
    values.reserve(length);
  } catch (const std::bad_alloc&) {
    return fail(SignalError{"window allocation failed"});
  }
  // A single point is 1 for every kind; the symmetric formulas would divide
  // by N - 1 = 0.
  if (length == 1) {
    values.push_back(1.0f);
    return values;
  }
  // Computed once per call; only the sine window reads it.
  const double sine_step = pi / static_cast<double>(length);
  for (std::uint64_t n = 0; n < length; ++n) {
    auto value = value_at(kind, n, length, sine_step, approximate);
    if (!value) return fail(value.error());
    values.push_back(*value);
  }
  return values;
}

}  // namespace talvo::signal::window
