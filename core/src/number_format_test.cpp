/*
 * Checks the printed forms of a double and the decimal parser against tables of expected texts and
 * values. The printing tables have rows on both sides of the limits where a form changes its
 * layout. A round trip then joins the two halves: what the display form writes must parse back to
 * the same double. The parser's hard cases are compared bit by bit with strtod, first from a fixed
 * list and then from a repeatable pseudo-random sequence.
 */
#include "number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <limits>

namespace korvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct FormCase {
    double x;
    const char* display;
    const char* second;
    const char* json;
};

// 9e-5 lies below the second form's limit of 1e-4 but above JSON's 1e-5, so only the second form
// uses an exponent there. The lower limits are inclusive and the upper one is not: 1e16 takes an
// exponent, while 9999999999999998, the double just below it, stays plain.
TEST(NumberFormat, ThreeForms) {
    const FormCase cases[] = {
        {10.0, "10", "10.0", "10.0"},
        {-0.0, "-0", "-0.0", "-0.0"},
        {0.0, "0", "0.0", "0.0"},
        {0.1, "0.1", "0.1", "0.1"},
        {0.5, "0.5", "0.5", "0.5"},
        {1.0, "1", "1.0", "1.0"},
        {-2.5, "-2.5", "-2.5", "-2.5"},
        {1e22, "10000000000000000000000", "1e22", "1e+22"},
        {1e23, "100000000000000000000000", "1e23", "1e+23"},
        {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e20",
         "1.2345678901234568e+20"},
        {5e-324, "0.000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000005",
         "5e-324", "5e-324"},
        {1e16, "10000000000000000", "1e16", "1e+16"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.0"},
        {1e-4, "0.0001", "0.0001", "0.0001"},
        {9e-5, "0.00009", "9e-5", "0.00009"},
        {1e-5, "0.00001", "1e-5", "0.00001"},
        {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
        {1e-7, "0.0000001", "1e-7", "1e-7"},
        {123.456, "123.456", "123.456", "123.456"},
        {kInf, "inf", "inf", "null"},
        {-kInf, "-inf", "-inf", "null"},
        {std::nan(""), "NaN", "NaN", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(display_number(c.x), c.display);
        EXPECT_EQ(second_form(c.x), c.second);
        EXPECT_EQ(json_number(c.x), c.json);
    }
}

// Fractions are rounded to ten digits and then trimmed, so 1e-11 becomes 0.0000000000, is cut back
// to "0." and gets one zero again. 1e15 is just past the limit of the integral branch and gets its
// ".0" by the same trimming. A negative NaN prints without a sign because NaN is tested first.
TEST(NumberFormat, FixedForm) {
    const std::pair<double, const char*> cases[] = {
        {30.0, "30.0"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {7.0, "7.0"},
        {45.5, "45.5"},
        {2.5, "2.5"},
        {0.05, "0.05"},
        {1.0 / 3.0, "0.3333333333"},
        {2.0 / 3.0, "0.6666666667"},
        {0.1 + 0.2, "0.3"},
        {1e-11, "0.0"},  // ten digits after the point, as templates have always written it
        {-1e-11, "-0.0"},
        {1e-10, "0.0000000001"},
        {-3.14159, "-3.14159"},
        {999999999999999.0, "999999999999999.0"},
        {1e15, "1000000000000000.0"},
        {1e20, "100000000000000000000.0"},
        {1e15 + 0.5, "1000000000000000.5"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
    };
    for (const auto& [x, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fixed_form(x), text);
    }
    // The widest value fits.
    const std::string max = fixed_form(std::numeric_limits<double>::max());
    // 309 integral digits, the point and one zero. Before trimming there are ten fractional
    // digits, 320 characters in all, which the formatter's buffer has to hold.
    EXPECT_EQ(max.size(), 311u);
    EXPECT_EQ(max.substr(0, 6), "179769");
    EXPECT_EQ(max.substr(max.size() - 2), ".0");
}

// Without an exponent the tiny values come back through long runs of zeros: 3 * denorm_min prints
// as "0.", 322 zeros and "15".
TEST(NumberFormat, DisplayFormReadsBack) {
    const double values[] = {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0 * 1e-10, 6.02214076e23, -1e-300,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min() * 3};
    for (double v : values) {
        auto back = parse_decimal(display_number(v));
        ASSERT_TRUE(back.has_value()) << display_number(v);
        EXPECT_EQ(*back, v);
    }
}

struct ParseCase {
    const char* text;
    bool ok;
    double value;
};

// Out-of-range input is accepted and settled by the decimal position of the first non-zero digit.
// For 123456789e-500 that is 9 - 1 - 0 - 500 = -492, which is negative, so the value is 0; for
// 1e400 it is 400, which gives infinity.
TEST(ParseDecimal, AcceptsAndRefuses) {
    const ParseCase cases[] = {
        {"1", true, 1.0},
        {"-1.5", true, -1.5},
        {"+2", true, 2.0},
        {".5", true, 0.5},
        {"5.", true, 5.0},
        {"1e3", true, 1000.0},
        {"1E-3", true, 1e-3},
        {"1.e2", true, 100.0},
        {"1e400", true, kInf},
        {"-1e400", true, -kInf},
        {"1e-400", true, 0.0},
        {"0.000e999999999999", true, 0.0},
        {"123456789e-500", true, 0.0},
        {"inf", true, kInf},
        {"-Infinity", true, -kInf},
        {"", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"e5", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"0x10", false, 0},
        {"nan(123)", false, 0},
        {"1..2", false, 0},
        {"--1", false, 0},
        {"1,5", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_decimal(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
            // -0.0 == 0.0 holds, so the line above cannot notice a lost sign.
            EXPECT_EQ(std::signbit(*r), std::signbit(c.value));
        }
    }
    // The sign is read before the digits and applied at the end, so it survives the underflow to
    // zero.
    auto neg_zero = parse_decimal("-1e-400");
    ASSERT_TRUE(neg_zero.has_value());
    EXPECT_TRUE(std::signbit(*neg_zero));
    EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
}

// The fast path of the decimal reader decides the hard cases exactly: every
// value equals the correctly rounded reading (glibc's strtod), bit for bit,
// on long mantissas, halfway cases, subnormals and the overflow edge.
TEST(ParseDecimal, ExactOnHardCases) {
    auto bits = [](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    // A failed ASSERT leaves just this lambda, so the texts after it are still checked.
    auto expect_exact = [&](const std::string& text) {
        SCOPED_TRACE(text);
        auto r = parse_decimal(text);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(bits(*r), bits(std::strtod(text.c_str(), nullptr)));
    };
    const char* cases[] = {
        "0.1", "0.30000000000000004", "1.7976931348623157e308",
        "1.7976931348623158e308",                // rounds down to the largest double
        "1.7976931348623159e308",                // rounds up beyond it: inf
        "2.2250738585072011e-308",               // just below the smallest normal
        "2.2250738585072014e-308",               // the smallest normal
        "4.9406564584124654e-324",               // the smallest subnormal
        "2.4703282292062327e-324",               // below half of it: 0
        "2.4703282292062328e-324",               // above half of it
        "9007199254740993",                      // halfway, ties to even (down)
        "9007199254740995",                      // halfway, ties to even (up)
        "9007199254740993.00000000000000000001", // just above halfway
        "123456789012345678901234567890e-10",    // more digits than 64 bits hold
        "0.00000000000000000000000000000000000000000000001",
        "-0.0", "+0e-5", "000000000000000000001.5", "1e23", "8.98846567431158e307",
        "7.2057594037927933e16", "3.0517578125e-05", "1448997445238699",
    };
    for (const char* c : cases) expect_exact(c);
    // Round trips of 17 significant digits over spread bit patterns.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int k = 0; k < 20000; ++k) {
        // Unsigned arithmetic wraps modulo 2^64, and the fixed start gives the same sequence in
        // each run. Reading the bits as a double spreads the values over the exponent range.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        double x;
        std::memcpy(&x, &state, sizeof x);
        if (!std::isfinite(x)) continue;
        char text[40];
        // Seventeen significant digits identify a double uniquely. The longest such text, as in
        // -1.2345678901234567e-308, has 24 characters, so 40 are enough.
        std::snprintf(text, sizeof text, "%.17g", x);
        expect_exact(text);
        auto r = parse_decimal(text);
        ASSERT_TRUE(r.has_value());
        // Compared with x itself, so this check does not depend on strtod.
        EXPECT_EQ(bits(*r), bits(x)) << text;
    }
}

// Each initialiser switches off one option and leaves the other at its default of true. Refusing a
// plus does not touch the minus, and with the special words off, inf and nan fail for want of a
// digit.
TEST(ParseDecimal, SyntaxOptions) {
    EXPECT_FALSE(parse_decimal("+1", {.allow_plus = false}).has_value());
    EXPECT_FALSE(parse_decimal("inf", {.allow_inf_nan = false}).has_value());
    EXPECT_FALSE(parse_decimal("nan", {.allow_inf_nan = false}).has_value());
    EXPECT_TRUE(parse_decimal("-1", {.allow_plus = false}).has_value());
}

}  // namespace
}  // namespace korvel
