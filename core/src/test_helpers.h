// Builders and comparisons shared by the core tests: formula pieces, parsed
// formulas, values of results that must succeed, traces from literal
// columns, and bit-exact comparison of doubles. A test brings
// them in with `using namespace test_helpers;` inside its own namespace.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"

namespace korvel::test_helpers {

using formula::BinaryOp;
using formula::Comparison;
using formula::Expr;
using formula::Formula;
using formula::TemporalInterval;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline Expr var(const char* name) { return Expr::variable(name); }
inline Expr lit(double v) { return Expr::literal(v); }
inline Expr bin(BinaryOp op, Expr l, Expr r) { return Expr::binary(op, std::move(l), std::move(r)); }
inline Formula pred(Expr l, Comparison op, Expr r) {
    return Formula::predicate(std::move(l), op, std::move(r));
}
/// name op c.
inline Formula cmp(const char* name, Comparison op, double c) { return pred(var(name), op, lit(c)); }
/// name > 0, whose robustness is the variable's value.
inline Formula gt0(const char* name) { return cmp(name, Comparison::Greater, 0); }
inline TemporalInterval iv(double lo, std::optional<double> hi = std::nullopt) { return {lo, hi}; }
inline TemporalInterval from(double lo) { return {lo, std::nullopt}; }

/// The value of `r`; an error fails the test with its message.
template <class T>
T ok(Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
}

/// The formula of `text`; a parse failure fails the test.
inline Formula parse(std::string_view text) {
    Result<Formula> f = formula::parse_formula(text);
    EXPECT_TRUE(f.ok()) << text << (f.ok() ? "" : ": " + f.error().message());
    return std::move(f).value();
}

/// The message of `r`'s error, or "(no error)".
template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? std::string("(no error)") : r.error().message();
}

/// A trace over `times` with one signal per column; any refusal fails the test.
inline signal::Trace make_trace(std::vector<double> times,
                                std::vector<std::pair<std::string, std::vector<double>>> columns) {
    Result<signal::Trace> t = signal::Trace::create(std::move(times));
    EXPECT_TRUE(t.ok());
    for (auto& [name, values] : columns) EXPECT_TRUE(t->add_signal(name, values).ok()) << name;
    return std::move(t).value();
}

/// Equal to the bit (so -0 differs from +0), with any two NaNs equal.
inline bool same_bits(double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y) ||
           (std::isnan(x) && std::isnan(y));
}

/// Both results hold the same values to the bit (`same_bits`), or both fail
/// with the same message; the first difference fails the test, with `label`.
inline void expect_same_values(const Result<std::vector<double>>& got, const Result<std::vector<double>>& want,
                               const std::string& label) {
    ASSERT_EQ(got.ok(), want.ok()) << label << ": " << (got.ok() ? want.error().message() : got.error().message());
    if (!want.ok()) {
        EXPECT_EQ(got.error().message(), want.error().message()) << label;
        return;
    }
    ASSERT_EQ(got->size(), want->size()) << label;
    for (std::size_t i = 0; i < want->size(); ++i) {
        if (!same_bits((*got)[i], (*want)[i])) {
            ADD_FAILURE() << label << " at sample " << i << ": " << (*got)[i] << " vs " << (*want)[i];
            return;
        }
    }
}

}  // namespace korvel::test_helpers
