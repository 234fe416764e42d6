#include "synthesis/safety_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::synthesis {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

optim::Bounds box(std::vector<double> lower, std::vector<double> upper) {
    Result<optim::Bounds> b = optim::validate_bounds(std::move(lower), std::move(upper));
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

double dot(const std::vector<double>& a, const std::vector<double>& u) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) s += a[j] * u[j];
    return s;
}

// The acceptance rule the filter promises for every barrier of its result.
void expect_barriers_hold(const std::vector<Barrier>& barriers, const std::vector<double>& u) {
    for (std::size_t k = 0; k < barriers.size(); ++k) {
        const double s = dot(barriers[k].a, u);
        EXPECT_LE(barriers[k].b - s, (std::fabs(s) + std::fabs(barriers[k].b) + 1.0) * 0x1p-47) << "barrier " << k;
    }
}

void expect_in_box(const optim::Bounds& b, const std::vector<double>& u) {
    ASSERT_EQ(u.size(), b.dimension());
    for (std::size_t j = 0; j < u.size(); ++j) {
        EXPECT_GE(u[j], b.lower()[j]) << j;
        EXPECT_LE(u[j], b.upper()[j]) << j;
    }
}

TEST(SafetyFilter, WithoutBarriersTheNominalInputIsClampedIntoTheBox) {
    struct Case {
        const char* label;
        std::vector<double> nominal;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"inside: unchanged", {0.25, -0.5}, {0.25, -0.5}},
        {"above the upper side", {3.0, 0.0}, {1.0, 0.0}},
        {"below the lower side", {0.0, -7.0}, {0.0, -1.0}},
        {"on the sides", {1.0, -1.0}, {1.0, -1.0}},
    };
    const SafetyFilter filter(box({-1, -1}, {1, 1}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> u = filter.filter(c.nominal, {});
        ASSERT_TRUE(u.ok()) << u.error().message();
        EXPECT_EQ(*u, c.expected);
    }
}

TEST(SafetyFilter, ProjectsAnUnsafeInputOntoTheSafeSet) {
    struct Case {
        const char* label;
        optim::Bounds bounds;
        std::vector<double> nominal;
        std::vector<Barrier> barriers;
        std::vector<double> projection;  // the Euclidean projection, worked out by hand
    };
    const Case cases[] = {
        {"one half-plane", box({-10, -10}, {10, 10}), {0, 0}, {{{1, 1}, 1}}, {0.5, 0.5}},
        {"half-plane meets an active box side", box({-10, -10}, {0.2, 10}), {0, 0}, {{{1, 1}, 1}}, {0.2, 0.8}},
        {"two barriers, open box", box({-kInf, -kInf}, {kInf, kInf}), {0, 0}, {{{1, 0}, 1}, {{0, 1}, 2}}, {1, 2}},
        {"upper-bound barrier", box({-5, -5}, {5, 5}), {3, 1}, {{{-1, 0}, -2}}, {2, 1}},
        {"safe nominal input is kept", box({-5, -5}, {5, 5}), {3, 1}, {{{1, 0}, 2}}, {3, 1}},
        {"three coordinates", box({-5, -5, -5}, {5, 5, 5}), {0, 0, 0}, {{{1, 1, 1}, 3}}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SafetyFilter filter(c.bounds);
        Result<std::vector<double>> u = filter.filter(c.nominal, c.barriers);
        ASSERT_TRUE(u.ok()) << u.error().message();
        expect_in_box(c.bounds, *u);
        expect_barriers_hold(c.barriers, *u);
        // As close as the dual ascent of the first attempt gets in its budget.
        for (std::size_t j = 0; j < c.projection.size(); ++j) EXPECT_NEAR((*u)[j], c.projection[j], 1e-7) << j;
    }
}

// The projection onto the wedge eps u2 >= |u1| (barriers (1, eps) . u >= 0
// and (-1, eps) . u >= 0): the point itself inside, the apex where the point
// lies in the polar cone, otherwise its projection onto the nearer edge ray.
std::vector<double> wedge_projection(double eps, double y1, double y2) {
    if (eps * y2 >= std::fabs(y1)) return {y1, y2};
    const double length = std::sqrt(1.0 + eps * eps);
    const double side = y1 < 0.0 ? -1.0 : 1.0;
    const double along = (side * eps * y1 + y2) / length;
    if (along <= 0.0) return {0.0, 0.0};
    return {side * eps * along / length, along / length};
}

// Narrow wedges inside the box [-1, 1]^2 converge too slowly for the dual
// ascent of both attempts; the projection is then found exactly. Where an
// attempt is accepted its point is as close as the dual ascent got, hence
// the tolerance.
TEST(SafetyFilter, ProjectsOntoNarrowWedges) {
    struct Point {
        double y1, y2;
    };
    const Point nominals[] = {{0.5, -1.0}, {0.5, 0.5}, {-0.8, 0.9}, {0.05, 0.2}, {-0.3, -0.2}};
    for (const double eps : {1.0, 0.1, 0.01, 1e-3, 1e-4, 1e-6}) {
        const std::vector<Barrier> barriers = {{{1.0, eps}, 0.0}, {{-1.0, eps}, 0.0}};
        for (const Point& y : nominals) {
            SCOPED_TRACE(testing::Message() << "eps " << eps << " nominal " << y.y1 << ", " << y.y2);
            const optim::Bounds limits = box({-1, -1}, {1, 1});
            Result<std::vector<double>> u = SafetyFilter(limits).filter(std::vector<double>{y.y1, y.y2}, barriers);
            ASSERT_TRUE(u.ok()) << u.error().message();
            expect_in_box(limits, *u);
            expect_barriers_hold(barriers, *u);
            const std::vector<double> p = wedge_projection(eps, y.y1, y.y2);
            EXPECT_NEAR((*u)[0], p[0], 1e-7);
            EXPECT_NEAR((*u)[1], p[1], 1e-7);
        }
    }
}

TEST(SafetyFilter, ProjectsOntoWedgesAgainstTheBoxAndInMoreDimensions) {
    struct Case {
        const char* label;
        optim::Bounds bounds;
        std::vector<double> nominal;
        std::vector<Barrier> barriers;
        std::vector<double> projection;  // worked out by hand (KKT)
    };
    const Case cases[] = {
        // Past the top of the box: the corner where the wedge meets u2 = 1.
        {"corner with the box side", box({-1, -1}, {1, 1}), {0.3, 2.0}, {{{1, 0.01}, 0}, {{-1, 0.01}, 0}},
         {0.01, 1.0}},
        // A third coordinate the barriers leave alone keeps its value.
        {"third coordinate untouched", box({-1, -1, -1}, {1, 1, 1}), {0.5, -1.0, 0.25},
         {{{1, 0.01, 0}, 0}, {{-1, 0.01, 0}, 0}}, {0.0, 0.0, 0.25}},
        // The wedge's apex moved to (0, 0.5) and opened along u2, in three
        // coordinates with the third pinned by the box at 0.75.
        {"shifted apex, pinned coordinate", box({-1, -1, 0.75}, {1, 1, 0.75}), {0.4, 0.1, 0.0},
         {{{1, 0.001, 0}, 0.0005}, {{-1, 0.001, 0}, 0.0005}}, {0.0, 0.5, 0.75}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> u = SafetyFilter(c.bounds).filter(c.nominal, c.barriers);
        ASSERT_TRUE(u.ok()) << u.error().message();
        expect_in_box(c.bounds, *u);
        expect_barriers_hold(c.barriers, *u);
        for (std::size_t j = 0; j < c.projection.size(); ++j) EXPECT_NEAR((*u)[j], c.projection[j], 1e-7) << j;
    }
}

// A barrier whose squared coefficients overflow is divided by its largest
// coefficient, so the projection's sums stay finite and u = 1 is found.
// Without that, the infinite norm turns the repair into NaN and an
// acceptance test whose tolerance is infinite too takes the violating
// u = -1.
TEST(SafetyFilter, BarriersAtTheTopOfTheFloatRange) {
    struct Case {
        const char* label;
        optim::Bounds bounds;
        std::vector<double> nominal;
        std::vector<Barrier> barriers;
        std::vector<double> projection;
    };
    const Case cases[] = {
        {"1e308 u >= 1e308", box({-1}, {1}), {0}, {{{1e308}, 1e308}}, {1.0}},
        {"1e300 u >= 1e300", box({-1}, {1}), {0}, {{{1e300}, 1e300}}, {1.0}},
        {"-1e308 u >= -1e307", box({-1}, {1}), {0.5}, {{{-1e308}, -1e307}}, {0.1}},
        {"two coordinates of 1e308", box({-1, -1}, {1, 1}), {0, 0}, {{{1e308, 1e308}, 1e308}}, {0.5, 0.5}},
        {"beside an ordinary barrier", box({-1, -1}, {1, 1}), {0, 0}, {{{1e300, 0}, 5e299}, {{0, 1}, 0.25}},
         {0.5, 0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> u = SafetyFilter(c.bounds).filter(c.nominal, c.barriers);
        ASSERT_TRUE(u.ok()) << u.error().message();
        expect_in_box(c.bounds, *u);
        for (std::size_t j = 0; j < c.projection.size(); ++j) EXPECT_NEAR((*u)[j], c.projection[j], 1e-12) << j;
    }
}

TEST(SafetyFilter, Refusals) {
    struct Case {
        const char* label;
        std::vector<double> nominal;
        std::vector<Barrier> barriers;
        const char* message;
    };
    const Case cases[] = {
        {"nominal too short", {1}, {},
         "the nominal input has width 1 but the filter's bounds have width 2; pass a nominal input of width 2, "
         "or build the filter with bounds of width 1"},
        {"nominal width checked before the barriers", {1, 2, 3}, {{{1}, kNaN}},
         "the nominal input has width 3 but the filter's bounds have width 2; pass a nominal input of width 2, "
         "or build the filter with bounds of width 3"},
        {"NaN nominal", {0, kNaN}, {}, "the nominal input is NaN at index 1; every coordinate must be finite"},
        {"infinite nominal, first one reported", {-kInf, kInf}, {},
         "the nominal input is -inf at index 0; every coordinate must be finite"},
        {"barrier width", {0, 0}, {{{1, 1}, 0}, {{1}, 0}},
         "barrier 1 has 1 coefficients but the input has width 2"},
        {"barrier coefficient", {0, 0}, {{{1, kInf}, 0}},
         "barrier 0 is inf at coefficient 1; every coefficient and bound must be finite"},
        {"coefficients before the bound", {0, 0}, {{{kNaN, 1}, kNaN}},
         "barrier 0 is NaN at coefficient 0; every coefficient and bound must be finite"},
        {"barrier bound", {0, 0}, {{{1, 0}, -kInf}},
         "barrier 0 has a bound of -inf; every coefficient and bound must be finite"},
        {"earlier barrier first", {0, 0}, {{{1, 0}, kNaN}, {{1}, 0}},
         "barrier 0 has a bound of NaN; every coefficient and bound must be finite"},
        {"zero barrier demanding a positive value", {0, 0}, {{{0, 0}, 0.5}},
         "the barriers and the actuator box have no common feasible input"},
        {"barrier beyond the box", {0, 0}, {{{1, 0}, 5}},
         "the barriers and the actuator box have no common feasible input"},
        {"contradictory barriers", {0, 0}, {{{1, 0}, 0.5}, {{-1, 0}, 0.5}},
         "the barriers and the actuator box have no common feasible input"},
        // u1 >= 0.5 and u1 <= 0.5 - 1e-9: a gap far above rounding.
        {"parallel barriers a hair apart", {0, 0}, {{{1, 0}, 0.5}, {{-1, 0}, -0.5 + 1e-9}},
         "the barriers and the actuator box have no common feasible input"},
        // A narrow wedge whose apex lies above the box.
        {"narrow wedge beyond the box", {0, 0}, {{{1, 0.01}, 0.0101}, {{-1, 0.01}, 0.0101}},
         "the barriers and the actuator box have no common feasible input"},
        {"1e308 u1 >= 1e308 beside u1 <= 0.5", {0, 0}, {{{1e308, 0}, 1e308}, {{-1, 0}, -0.5}},
         "the barriers and the actuator box have no common feasible input"},
    };
    const SafetyFilter filter(box({-1, -1}, {1, 1}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> u = filter.filter(c.nominal, c.barriers);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().message(), std::string("invalid safety filter configuration: ") + c.message);
    }
}

// The filter accepts a barrier within a tolerance relative to the sizes of
// a . u and b, and cannot push a coordinate that sits at the box side the
// barrier points into. Both together let a result miss a barrier by the
// tolerance, which at large magnitudes is far from small in absolute terms.
TEST(SafetyFilter, AcceptsBarriersWithinTheRelativeTolerance) {
    struct Case {
        const char* label;
        double upper;
        double b;
        bool accepted;
    };
    const Case cases[] = {
        {"missed by 1e-15 at scale 1: accepted", 1.0, 1.0 + 2e-15, true},
        {"missed by 1e-9 at scale 1: refused", 1.0, 1.0 + 1e-9, false},
        {"missed by 1e6 at scale 1e20: accepted", 1e20, 1e20 + 1e6, true},
        {"missed by 1e7 at scale 1e20: refused", 1e20, 1e20 + 1e7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SafetyFilter filter(box({0}, {c.upper}));
        const std::vector<Barrier> barriers = {{{1}, c.b}};
        Result<std::vector<double>> u = filter.filter(std::vector<double>{0}, barriers);
        ASSERT_EQ(u.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*u, std::vector<double>{c.upper});  // the side of the box, below b
            EXPECT_LT((*u)[0], c.b);
        }
    }
}

TEST(SafetyFilter, EmptyBox) {
    const SafetyFilter filter(box({}, {}));
    Result<std::vector<double>> u = filter.filter(std::vector<double>{}, {});
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(u->empty());
    const std::vector<Barrier> impossible = {{{}, 1.0}};
    EXPECT_FALSE(filter.filter(std::vector<double>{}, impossible).ok());
    const std::vector<Barrier> trivial = {{{}, -1.0}};
    EXPECT_TRUE(filter.filter(std::vector<double>{}, trivial).ok());
}

}  // namespace
}  // namespace korvel::synthesis
