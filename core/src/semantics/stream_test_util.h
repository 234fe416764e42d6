// Random streamable formulas and sample values for the tests that run one
// formula two ways and compare the verdicts bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "semantics/stream.h"
#include "test_helpers.h"

namespace korvel::test_helpers {

/// A random formula over the variables x and y that `check_monitorable`
/// accepts: predicates (with a division, so some samples fail), Boolean
/// operators, future windows, until, next, and the past operators, bounded
/// and unbounded, nested at most `depth` deep.
class RandomStreamFormula {
public:
    explicit RandomStreamFormula(std::uint64_t seed) : rng_(seed) {}

    Formula next(int depth = 4) {
        for (;;) {
            Formula f = make(depth, true);
            if (semantics::check_monitorable(f).ok()) return f;
        }
    }

    /// A sample value from a small pool, so ties and zeros are common.
    double value() {
        static constexpr double kPool[] = {-2, -1, -0.5, -0.0, 0.0, 0.5, 1, 2, 3};
        return kPool[pick(std::size(kPool))];
    }

    /// A step to the next sample time.
    double step() {
        static constexpr double kSteps[] = {0.25, 0.5, 1, 1, 2};
        return kSteps[pick(std::size(kSteps))];
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    TemporalInterval interval() {
        static constexpr double kLower[] = {0, 0, 0.5, 1};
        static constexpr double kWidth[] = {0, 0.5, 1, 2, 3};
        const double lo = kLower[pick(std::size(kLower))];
        const double width = kWidth[pick(std::size(kWidth))];
        if (pick(5) == 0) return iv(lo);
        return iv(lo, lo + width);
    }

    Formula atom() {
        const char* name = pick(2) == 0 ? "x" : "y";
        const std::size_t kind = pick(4);
        const double c = value();
        switch (kind) {
            case 0: return cmp(name, Comparison::Greater, c);
            case 1: return cmp(name, Comparison::LessEqual, c);
            case 2: return pred(bin(BinaryOp::Sub, var("x"), var("y")), Comparison::GreaterEqual, lit(c));
            default: return pred(bin(BinaryOp::Div, var("x"), var("y")), Comparison::Greater, lit(0));
        }
    }

    /// `future` says whether a future-time operator may occur in the result.
    /// Every draw is sequenced, so one seed gives one formula on any compiler.
    Formula make(int depth, bool future) {
        if (depth <= 0) return atom();
        const std::size_t op = pick(future ? 12 : 8);
        if (op == 0) return atom();
        if (op >= 5 && op != 8 && op != 9) future = false;  // operands of past operators, until, next
        const bool binary = op == 2 || op == 3 || op == 4 || op == 5 || op == 10;
        const TemporalInterval window = op >= 5 && op <= 10 ? interval() : iv(0);
        Formula left = make(depth - 1, future);
        if (binary) {
            Formula right = make(depth - 1, future);
            switch (op) {
                case 2: return Formula::conjunction(std::move(left), std::move(right));
                case 3: return Formula::disjunction(std::move(left), std::move(right));
                case 4: return Formula::implication(std::move(left), std::move(right));
                case 5: return Formula::since(window, std::move(left), std::move(right));
                default: return Formula::until(window, std::move(left), std::move(right));
            }
        }
        switch (op) {
            case 1: return Formula::negation(std::move(left));
            case 6: return Formula::historically(window, std::move(left));
            case 7: return Formula::once(window, std::move(left));
            case 8: return Formula::always(window, std::move(left));
            case 9: return Formula::eventually(window, std::move(left));
            default: return Formula::next(std::move(left));
        }
    }

    std::mt19937_64 rng_;
};

}  // namespace korvel::test_helpers
