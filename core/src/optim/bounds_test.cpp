/*
 * Pins down box validation, projection and conversion to rows, including the exact error text.
 * Tables of cases drive the refusal and clamping tests, and bounded boxes come from a helper that
 * runs the real validation. Doubles are compared exactly, because the tested code only copies,
 * selects or negates them and so never rounds.
 */
#include "optim/bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::optim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pass only valid bounds: EXPECT_TRUE records a refusal but does not stop the helper from going on
// to value().
Bounds box(std::vector<double> lower, std::vector<double> upper) {
    Result<Bounds> b = validate_bounds(std::move(lower), std::move(upper));
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return std::move(b).value();
}

TEST(ValidateBounds, RefusalsInCheckOrder) {
    struct Case {
        std::vector<double> lower, upper;
        const char* message;
    };
    const Case cases[] = {
        // Lengths are compared before any NaN is looked for.
        {{kNaN}, {1.0, 2.0}, "lower and upper bounds must have the same length"},
        {{1.0}, {0.0}, "every lower bound must be at most its upper bound"},
        // Every NaN is found before any inverted pair, even a later one.
        {{5.0, 0.0, 0.0}, {1.0, 1.0, kNaN},
         "bound at coordinate 2 is NaN (lower 0, upper NaN); use a finite value or an infinity"},
        {{-kNaN, 0.0}, {-kInf, 1.5},
         "bound at coordinate 0 is NaN (lower NaN, upper -inf); use a finite value or an infinity"},
        {{kInf}, {-kInf}, "every lower bound must be at most its upper bound"},
    };
    for (const Case& c : cases) {
        Result<Bounds> b = validate_bounds(c.lower, c.upper);
        // ASSERT rather than EXPECT, so that error() is not reached on a result that was accepted.
        ASSERT_FALSE(b.ok()) << c.message;
        EXPECT_EQ(b.error().kind(), ErrorKind::InvalidConfig);
        // The prefix is added when the error is rendered, so the table holds only the part written
        // by validate_bounds.
        EXPECT_EQ(b.error().message(), std::string("invalid synthesis configuration: ") + c.message);
    }
}

TEST(ValidateBounds, KeepsAcceptedValuesUnchanged) {
    // Covers an open lower side, a pinned coordinate, a pair with both bounds at -inf (accepted
    // because -inf > -inf is false) and an open upper side.
    const Bounds b = box({-kInf, 2.0, -kInf, 0.5}, {3.0, 2.0, -kInf, kInf});
    EXPECT_EQ(b.dimension(), 4u);
    EXPECT_EQ(b.lower(), (std::vector<double>{-kInf, 2.0, -kInf, 0.5}));
    EXPECT_EQ(b.upper(), (std::vector<double>{3.0, 2.0, -kInf, kInf}));
    EXPECT_EQ(box({}, {}).dimension(), 0u);
}

TEST(Bounds, Unbounded) {
    const Bounds b = Bounds::unbounded(2);
    EXPECT_EQ(b.lower(), (std::vector<double>{-kInf, -kInf}));
    EXPECT_EQ(b.upper(), (std::vector<double>{kInf, kInf}));
    EXPECT_EQ(Bounds::unbounded(0).dimension(), 0u);
}

TEST(ClampIntoBounds, Cases) {
    struct Case {
        Bounds box;
        std::vector<double> point, expected;
    };
    // The cases include points longer and shorter than the box. In the one with three coordinates
    // in [-1, 1], -2 is raised to -1, 0.25 stays and +inf is cut to 1. With an empty box even a
    // NaN stays, as no coordinate is visited.
    const Case cases[] = {
        {Bounds::unbounded(2), {kNaN, 5.0}, {-kInf, 5.0}},
        // NaN takes the lower bound; coordinates beyond the box are copied.
        {box({0.0, 1.0}, {1.0, 1.0}), {kNaN, -3.0, 7.0}, {0.0, 1.0, 7.0}},
        {box({0.0, 1.0}, {1.0, 1.0}), {0.5}, {0.5}},
        {box({-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0}), {-2.0, 0.25, kInf}, {-1.0, 0.25, 1.0}},
        {box({}, {}), {kNaN, 3.0}, {kNaN, 3.0}},
        {Bounds::unbounded(0), {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<double> point = c.point;
        clamp_into_bounds(c.box, point);
        ASSERT_EQ(point.size(), c.expected.size());
        for (std::size_t i = 0; i < point.size(); ++i) {
            // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(point[i])) << i;
            } else {
                EXPECT_EQ(point[i], c.expected[i]) << i;
            }
        }
    }
}

TEST(BoundsToRows, UpperBeforeLowerPerCoordinate) {
    // Coordinate 0 has only an upper side, coordinate 1 is pinned and coordinate 2 has only a
    // lower side, which makes 1 + 2 + 1 = 4 rows.
    const BoxRows rows = bounds_to_rows(box({-kInf, 2.0, -4.0}, {3.0, 2.0, kInf}));
    const std::vector<std::vector<double>> expected_rows = {
        {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, -1.0, 0.0}, {0.0, 0.0, -1.0}};
    EXPECT_EQ(rows.rows, expected_rows);
    EXPECT_EQ(rows.rhs, (std::vector<double>{3.0, 2.0, -2.0, 4.0}));

    const BoxRows open = bounds_to_rows(Bounds::unbounded(3));
    EXPECT_TRUE(open.rows.empty());
    EXPECT_TRUE(open.rhs.empty());
}

}  // namespace
}  // namespace korvel::optim
