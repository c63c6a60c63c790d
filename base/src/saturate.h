// Float-to-integer conversion that never leaves the target's range. A plain
// C++ cast of an out-of-range or NaN float is undefined behaviour; this one
// truncates toward zero, clamps to the target's limits and maps NaN to 0.
// Every conversion described as "saturating" goes through it.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace talvo {

template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
  if (std::isnan(value)) return 0;
  // Compare in long double: the limits of 64-bit integers are not exactly
  // representable as double, but they are as long double on x86-64.
  const long double v = value;
  if (v <= static_cast<long double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<long double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace talvo
