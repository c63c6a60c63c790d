// Decimal text of floating-point numbers, as the toolkit's text formats write
// and read them.
//
// Writing always uses the shortest run of significant digits that reads back
// to the same value (64-bit or 32-bit), so a number survives a write and a
// read bit for bit. Two layouts exist:
//
// - The JSON layout (`json_f64`, `json_f32`): plain notation with at least one
//   digit after the point for moderate magnitudes, otherwise digits with an
//   exponent ("1e+16", "2.5e-7"). The plain range is 1e-5 to below 1e16 for
//   64-bit values and 1e-6 to below 1e13 for 32-bit values; outside it the
//   positional form would be mostly zeros.
// - The plain layout (`plain_f64`, `plain_f32`) of label times and likelihood
//   tables: never an exponent, no fraction for whole numbers ("0", "-0",
//   "1e21" as 1 and 21 zeros), and "NaN", "inf", "-inf" for the non-finite.
//
// Reading (`read_f64`) accepts the one decimal syntax of the toolkit's plain
// text formats (label times, phone-list attributes): an optional sign, digits
// with an optional point (at least one digit on either side), an optional
// exponent, or the words inf, infinity and nan in any letter case.
// `convert_f64` is the shared last step of both this reader and the JSON
// reader: correctly rounded conversion of already validated digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::toolkit::decimal {

// The JSON number form of a 64-bit float; "null" when not finite.
std::string json_f64(double value);
// The JSON number form of a 32-bit float; "null" when not finite.
std::string json_f32(float value);

// Plain positional forms, never with an exponent.
std::string plain_f64(double value);
std::string plain_f32(float value);

// A number in the plain-text decimal syntax, or nothing when `text` is not
// one. Magnitudes beyond the 64-bit range become infinite, tiny ones zero.
std::optional<double> read_f64(std::string_view text);

// The nearest 64-bit float to `text`, which must be a validated decimal
// number without a "+" sign: "-"? digits ("." digits)? (("e"|"E") [+-]? digits)?
// with at least one digit before the exponent. Sets `overflow` (and returns
// an infinity) when the magnitude is beyond the 64-bit range; a magnitude
// too small for the range becomes a zero of the right sign.
double convert_f64(std::string_view text, bool& overflow);

}  // namespace talvo::toolkit::decimal
