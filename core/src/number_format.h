// The four printed forms of a 64-bit float, and the one decimal parser.
//
// display form  shortest round-trip digits, never an exponent; integral values
//               without a fraction ("10"), "-0", "inf", "-inf", "NaN". Used in
//               messages and in printed formulas.
// second form   at least one fractional digit when 1e-4 <= |x| < 1e16 or x == 0
//               ("1.0", "0.5", "-0.0"), otherwise the shortest mantissa with an
//               e exponent ("1e-7", "1e16", "1.5e-7").
// JSON form     as the second form with threshold 1e-5 and an explicit exponent
//               sign ("1e+16", "1.5e-7"); non-finite values are "null".
// fixed form    never an exponent: integral values below 1e15 in magnitude with
//               one fractional digit ("30.0", "-0.0"); any other value rounded
//               to ten fractional digits, trailing zeros dropped but one kept
//               after the point ("0.05", "0.3333333333", and 1e-11 is "0.0");
//               "inf", "-inf", "NaN". The values written into template texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

void append_display_number(std::string& out, double x);
std::string display_number(double x);

void append_second_form(std::string& out, double x);
std::string second_form(double x);

void append_json_number(std::string& out, double x);
std::string json_number(double x);

void append_fixed_form(std::string& out, double x);
std::string fixed_form(double x);

struct DecimalSyntax {
    bool allow_plus = true;          ///< a leading '+' is accepted
    bool allow_inf_nan = true;       ///< "inf", "infinity", "nan" (any case, signed)
};

/// Parses the whole of `text` as a decimal number: optional sign, digits with
/// an optional point (at least one digit in all), optional exponent. Values
/// too large read as +/-inf, values too small as +/-0. "nan(...)", hex forms,
/// surrounding blanks and anything left over are refused (nullopt).
std::optional<double> parse_decimal(std::string_view text, DecimalSyntax syntax = {});

}  // namespace korvel
