#include "toolkit/src/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace talvo::toolkit::decimal {
namespace {

// Shortest round-trip digits of a finite value: the value is
// sign * 0.d1d2...dn * 10^point, with d1 nonzero unless the value is zero.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// std::to_chars in scientific form yields the shortest digits that read back
// to the same value; the fixed form would print every digit of large values
// (1e20f as 100000002004087734272), so the point is placed here instead.
template <class F>
Digits shortest(F value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  Digits out;
  std::size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') out.digits.push_back(text[i]);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

// Positional notation of `d`; `whole_suffix` is appended to whole numbers.
std::string positional(const Digits& d, std::string_view whole_suffix) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += whole_suffix;
  } else if (d.point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  const int exponent = d.point - 1;
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
  return out;
}

// `lowest_point` and `highest_point` bound the plain range: the value is
// written plainly when 10^(lowest_point - 1) <= |value| < 10^highest_point.
template <class F>
std::string json_form(F value, int lowest_point, int highest_point) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Digits d = shortest(value);
  if (d.point >= lowest_point && d.point <= highest_point) return positional(d, ".0");
  return exponential(d);
}

template <class F>
std::string plain_form(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return positional(shortest(value), "");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string json_f64(double value) { return json_form(value, -4, 16); }

std::string json_f32(float value) { return json_form(value, -5, 13); }

std::string plain_f64(double value) { return plain_form(value); }

std::string plain_f32(float value) { return plain_form(value); }

double convert_f64(std::string_view text, bool& overflow) {
  overflow = false;
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc::result_out_of_range) return value;

  // Out of range means the value rounds to zero or to infinity; the decimal
  // magnitude tells which. Only magnitudes past about 10^±308 get here, so
  // the estimate (position of the first nonzero digit plus the exponent,
  // both saturated) cannot be ambiguous.
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
    } else if (!seen_nonzero) {
      if (text[i] != '0') {
        seen_nonzero = true;
        if (!after_point) magnitude = 1;
      } else if (after_point) {
        --magnitude;
      }
    } else if (!after_point) {
      if (magnitude < 100000) ++magnitude;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (seen_nonzero && magnitude + exponent > 0) {
    overflow = true;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  return negative ? -0.0 : 0.0;
}

std::optional<double> read_f64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::string_view body = text.substr(i);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return negative ? -std::nan("") : std::nan("");

  std::size_t digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars takes no "+"; a "-" it reads itself.
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  bool overflow = false;
  return convert_f64(number, overflow);
}

}  // namespace talvo::toolkit::decimal
