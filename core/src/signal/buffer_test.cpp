/*
 * Exercises the ring buffer through its public interface, from creation and eviction to errors,
 * statistics and time lookups. Small helpers build a filled buffer and read it back in logical
 * order, so most expectations compare whole contents rather than slots. Hand-computed cases use
 * exact equality, while the long random run mirrors each operation in a deque and compares the
 * statistics within scaled tolerances.
 */
#include "signal/buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace korvel::signal {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Uses EXPECT because the fatal ASSERT macros need a function that returns void.
RingBuffer make(std::uint64_t capacity) {
    auto r = RingBuffer::create(capacity);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

// A failed ASSERT here leaves only this helper; the calling test carries on with the failure
// recorded.
void push_ok(RingBuffer& rb, double t, double v) {
    auto r = rb.push(t, v);
    ASSERT_TRUE(r.ok()) << r.error().message();
}

RingBuffer filled(std::uint64_t capacity, const std::vector<Sample>& samples) {
    RingBuffer rb = make(capacity);
    for (const Sample& s : samples) push_ok(rb, s.time, s.value);
    return rb;
}

// Reads through get, so the result runs from oldest to newest wherever the head happens to stand.
std::vector<Sample> contents(const RingBuffer& rb) {
    std::vector<Sample> out;
    for (std::uint64_t k = 0; k < rb.size(); ++k) out.push_back(*rb.get(k));
    return out;
}

TEST(RingBuffer, ZeroCapacityIsInvalid) {
    auto r = RingBuffer::create(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid ring buffer configuration: capacity must be at least 1");
}

// A capacity far beyond memory must either be refused with bad_alloc or cost
// nothing until it fills; it must never take the process down.
TEST(RingBuffer, HugeCapacityFailsInAnOrderlyWay) {
    // With 16-byte samples and a 64-bit size_t the largest allowed capacity is 2^60 - 1, so the
    // first two values are refused before any allocation. 2^46 passes that check and asks calloc
    // for 2^50 bytes, which may succeed or fail; either outcome is accepted.
    for (std::uint64_t capacity : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 60,
                                   std::uint64_t{1} << 46}) {
        try {
            auto r = RingBuffer::create(capacity);
            ASSERT_TRUE(r.ok());
            RingBuffer& rb = r.value();
            EXPECT_EQ(rb.capacity(), capacity);
            push_ok(rb, 1, 2);
            EXPECT_EQ(rb.back(), (Sample{1, 2}));
        } catch (const std::bad_alloc&) {
        }
    }
}

TEST(RingBuffer, FillEvictAndStatistics) {
    RingBuffer rb = make(3);
    const std::vector<Sample> in{{0, 1}, {1, 2}, {2, 3}};
    for (const Sample& s : in) {
        auto r = rb.push(s.time, s.value);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
    }
    EXPECT_TRUE(rb.full());
    // Evicting 1 leaves mean 2.5 and a squared sum of 0.5. Adding 4 then gives mean 3 and 0.5 + 1
    // * 1.5 = 2, hence the variance 2 / 2 = 1 expected below.
    auto r = rb.push(3, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (Sample{0, 1}));
    EXPECT_EQ(rb.mean(), 3.0);
    EXPECT_EQ(rb.variance(), 1.0);
    EXPECT_EQ(rb.std_dev(), 1.0);
    EXPECT_EQ(rb.front(), (Sample{1, 2}));
    EXPECT_EQ(rb.back(), (Sample{3, 4}));
    EXPECT_EQ(rb.size(), 3u);
    EXPECT_EQ(contents(rb), (std::vector<Sample>{{1, 2}, {2, 3}, {3, 4}}));
}

// Each eviction empties the buffer and resets the statistics, so the mean equals the new value
// exactly and the squared sum stays 0. Variance needs two samples and is never available here.
TEST(RingBuffer, CapacityOneReplacesOnEveryPush) {
    RingBuffer rb = make(1);
    push_ok(rb, 0, 5);
    for (int i = 1; i < 6; ++i) {
        auto r = rb.push(i, 5.0 + i);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), (Sample{i - 1.0, 4.0 + i}));
        EXPECT_EQ(rb.mean(), 5.0 + i);
        EXPECT_EQ(rb.running_m2(), 0.0);
        EXPECT_FALSE(rb.variance().has_value());
        EXPECT_FALSE(rb.std_dev().has_value());
    }
}

TEST(RingBuffer, PushTimeToleranceAndErrors) {
    struct Case {
        const char* name;
        double time, value;
        const char* error;  // nullptr: accepted
    };
    // The rows also fix the order of the checks: a bad time is reported ahead of a bad value, and
    // a bad value ahead of a time that is too early.
    const Case cases[] = {
        {"equal time", 1, 0, nullptr},
        {"5e-10 below", 1 - 5e-10, 0, nullptr},
        {"later", 2, 0, nullptr},
        {"below", 0.5, 0, "trace times must strictly increase, but time 0.5 does not follow 1"},
        {"2e-9 below", 1 - 2e-9, 0,
         "trace times must strictly increase, but time 0.999999998 does not follow 1"},
        {"NaN time", nan, 0, "a trace time was not finite: NaN"},
        {"infinite time", inf, 0, "a trace time was not finite: inf"},
        {"time before value", -inf, nan, "a trace time was not finite: -inf"},
        {"NaN value", 2, nan, "a trace value was not finite: NaN"},
        {"infinite value", 2, -inf, "a trace value was not finite: -inf"},
        {"bad value, early time", 0, inf, "a trace value was not finite: inf"},
    };
    for (const Case& c : cases) {
        // The buffer starts full, so an accepted push must evict (0.25, 7), and a refused one
        // would show any premature eviction. Its values 7 and 3 have mean 5 and variance (4 + 4) /
        // 1 = 8.
        RingBuffer rb = filled(2, {{0.25, 7}, {1, 3}});
        auto r = rb.push(c.time, c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r.value(), (Sample{0.25, 7})) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        // A failed push changes nothing.
        EXPECT_EQ(contents(rb), (std::vector<Sample>{{0.25, 7}, {1, 3}})) << c.name;
        EXPECT_EQ(rb.mean(), 5.0) << c.name;
        EXPECT_EQ(rb.variance(), 8.0) << c.name;
    }
}

TEST(RingBuffer, NonIncreasingTimeFields) {
    RingBuffer rb = filled(4, {{1, 0}});
    auto r = rb.push(0.5, 0);
    ASSERT_FALSE(r.ok());
    // The typed error carries the newest held time and the refused one, so callers need not parse
    // the message.
    const auto* e = r.error().get_if<err::NonIncreasingTime>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->previous, 1.0);
    EXPECT_EQ(e->offending, 0.5);
}

TEST(RingBuffer, PositionalAccessAndPopsAcrossTheWrap) {
    // Capacity 4 after 6 pushes: head has wrapped to slot 2.
    RingBuffer rb = filled(4, {{0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}});
    EXPECT_EQ(contents(rb), (std::vector<Sample>{{2, 20}, {3, 30}, {4, 40}, {5, 50}}));
    EXPECT_EQ(rb.get(0), rb.front());
    EXPECT_EQ(rb.get(3), rb.back());
    EXPECT_FALSE(rb.get(4).has_value());
    // The largest index must be turned away by the bounds check, before slot arithmetic could wrap
    // around.
    EXPECT_FALSE(rb.get(std::numeric_limits<std::uint64_t>::max()).has_value());
    EXPECT_EQ(rb.time_range(), (std::pair<double, double>{2, 5}));
    EXPECT_EQ(rb.pop_front(), (Sample{2, 20}));
    EXPECT_EQ(rb.pop_back(), (Sample{5, 50}));
    EXPECT_EQ(contents(rb), (std::vector<Sample>{{3, 30}, {4, 40}}));
    // Values 30 and 40 remain, with mean 35 and variance (25 + 25) / 1 = 50.
    EXPECT_EQ(rb.mean(), 35.0);
    EXPECT_EQ(rb.variance(), 50.0);
    // The pops left head at slot 3 with two samples. These pushes fill slots 1 and 2, then
    // overwrite slot 3 and wrap the head to 0, which covers pops and eviction mixed across the end
    // of the array.
    push_ok(rb, 6, 60);
    push_ok(rb, 7, 70);
    push_ok(rb, 8, 80);  // evicts (3, 30)
    EXPECT_EQ(contents(rb), (std::vector<Sample>{{4, 40}, {6, 60}, {7, 70}, {8, 80}}));
    EXPECT_EQ(rb.min(), 40.0);
    EXPECT_EQ(rb.max(), 80.0);
}

TEST(RingBuffer, EmptyBufferAnswersNothing) {
    RingBuffer rb = make(3);
    EXPECT_TRUE(rb.empty());
    // Joining the optionals with || evaluates each call as long as the earlier ones are empty, so
    // the pops are tried on an empty buffer too.
    EXPECT_FALSE(rb.front() || rb.back() || rb.pop_front() || rb.pop_back());
    EXPECT_FALSE(rb.mean() || rb.variance() || rb.std_dev() || rb.min() || rb.max());
    EXPECT_FALSE(rb.time_range() || rb.at_time(0) || rb.closest_to_time(0));
    EXPECT_TRUE(rb.between(-inf, inf).empty());
    // Recomputing with no samples must take the early return instead of dividing zero by zero.
    rb.recompute_statistics();
    EXPECT_EQ(rb.running_mean(), 0.0);
    EXPECT_EQ(rb.running_m2(), 0.0);
}

TEST(RingBuffer, PoppingTheLastSampleResetsStatistics) {
    for (bool front : {true, false}) {
        // One pop leaves a single sample, and the loop variable picks the end from which that last
        // one goes. Subtracting 0.1 and 0.7 could leave rounding residue, so exact zeros depend on
        // the explicit reset at count 0.
        RingBuffer rb = filled(3, {{0, 0.1}, {1, 0.7}});
        (void)rb.pop_front();
        (front ? rb.pop_front() : rb.pop_back());
        EXPECT_EQ(rb.running_mean(), 0.0);
        EXPECT_EQ(rb.running_m2(), 0.0);
        EXPECT_FALSE(rb.mean().has_value());
    }
}

TEST(RingBuffer, ClearKeepsCapacity) {
    // The fourth push evicts and moves the head off slot 0, so the clear starts from a wrapped
    // state.
    RingBuffer rb = filled(3, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    rb.clear();
    EXPECT_TRUE(rb.empty());
    EXPECT_EQ(rb.capacity(), 3u);
    EXPECT_EQ(rb.running_mean(), 0.0);
    // Earlier times are forgotten too: any time may follow.
    push_ok(rb, -10, 6);
    EXPECT_EQ(contents(rb), (std::vector<Sample>{{-10, 6}}));
    EXPECT_EQ(rb.mean(), 6.0);
}

TEST(RingBuffer, MinMaxAndRecomputationEdges) {
    RingBuffer rb = filled(4, {{0, -0.0}, {1, -0.0}, {2, -0.0}});
    // The running mean starts at 0.0, and adding -0.0 to it gives 0.0, so only the recomputation
    // yields a negative zero. The check uses signbit because -0.0 == 0.0 is true.
    rb.recompute_statistics();
    EXPECT_TRUE(std::signbit(rb.running_mean()));
    EXPECT_EQ(rb.running_m2(), 0.0);
    // Ties keep the first (oldest) value: -0.0 stays ahead of a later 0.0.
    push_ok(rb, 3, 0.0);
    EXPECT_TRUE(std::signbit(*rb.min()));
    EXPECT_TRUE(std::signbit(*rb.max()));
}

TEST(RingBuffer, VarianceIsNeverNegativeOrNaN) {
    // Values whose differences overflow make the running sums non-finite;
    // the variance reads 0 rather than NaN or a negative number.
    RingBuffer rb = filled(4, {{0, 1.5e308}, {1, -1.5e308}});
    EXPECT_EQ(rb.variance(), 0.0);
    EXPECT_EQ(rb.std_dev(), 0.0);
}

struct Direct {
    double mean, var;
};

// Reference mean and sample variance from two passes in long double. Needs at least two values,
// since it divides by size - 1; the caller skips shorter models.
Direct direct(const std::deque<double>& v) {
    long double sum = 0;
    for (double x : v) sum += x;
    const long double mean = sum / v.size();
    long double m2 = 0;
    for (double x : v) m2 += (x - mean) * (x - mean);
    return {static_cast<double>(mean), static_cast<double>(m2 / (v.size() - 1))};
}

// Long random sequences of pushes, evictions and pops on both ends: the
// running statistics track a direct computation, and recompute_statistics
// brings them back to the two-pass values.
TEST(RingBuffer, RunningStatisticsStayCloseToDirectComputation) {
    struct Case {
        std::uint64_t capacity;
        double offset, spread;
    };
    // The cases range from a window of one, where every eviction empties the buffer, to offsets
    // far larger than the spread, where cancellation costs the most digits.
    const Case cases[] = {{1, 0, 1}, {2, 0, 1}, {7, 0, 1}, {64, 3, 0.5}, {64, 1e6, 1}, {500, -2e3, 100}};
    std::mt19937_64 gen(99);
    for (const Case& c : cases) {
        RingBuffer rb = make(c.capacity);
        std::deque<double> model;
        std::normal_distribution<double> val(c.offset, c.spread);
        std::uniform_int_distribution<int> op(0, 9);
        double t = 0;
        for (int step = 0; step < 200000; ++step) {
            // Draws 0 and 1 pop from the front and the back, and the other eight push. Pushes
            // outnumber pops four to one, so the window tends to stay full and evict.
            const int o = op(gen);
            if (o == 0) {
                EXPECT_EQ(rb.pop_front().has_value(), !model.empty());
                if (!model.empty()) model.pop_front();
            } else if (o == 1) {
                EXPECT_EQ(rb.pop_back().has_value(), !model.empty());
                if (!model.empty()) model.pop_back();
            } else {
                const double v = val(gen);
                // Time keeps advancing even after a pop from the back, so no push is refused for
                // its time.
                t += 0.5;
                ASSERT_TRUE(rb.push(t, v).ok());
                // Mirrors the eviction in the model, which has to happen before the new value is
                // added.
                if (model.size() == c.capacity) model.pop_front();
                model.push_back(v);
            }
        }
        ASSERT_EQ(rb.size(), model.size());
        if (model.size() < 2) continue;
        const Direct d = direct(model);
        // Mean errors grow with the size of the values, so the tolerance does too. For offset 3
        // and spread 0.5 the scale is 3.5, allowing 3.5e-9 on the mean and about 2.5e-7 on the
        // variance.
        const double scale = std::fabs(c.offset) + c.spread;
        EXPECT_NEAR(*rb.mean(), d.mean, 1e-9 * scale) << c.capacity;
        EXPECT_NEAR(*rb.variance(), d.var, 1e-6 * c.spread * c.spread + 1e-12 * scale * scale)
            << c.capacity;
        // The same reference is checked again with much tighter limits, because two fresh passes
        // carry no error over from earlier evictions.
        rb.recompute_statistics();
        EXPECT_NEAR(*rb.mean(), d.mean, 1e-12 * scale) << c.capacity;
        EXPECT_NEAR(*rb.variance(), d.var, 1e-9 * d.var) << c.capacity;
        EXPECT_EQ(*rb.min(), *std::min_element(model.begin(), model.end()));
        EXPECT_EQ(*rb.max(), *std::max_element(model.begin(), model.end()));
    }
}

TEST(RingBuffer, RecomputationDiscardsDriftFromLargeOffsets) {
    // Values around 1e8 with unit spread: the running sums lose digits on
    // every eviction; two passes recover the variance of 1, 2, ..., 10.
    RingBuffer rb = make(10);
    double t = 0;
    // The i % 3 term makes the values jump between about 1e8, 2e8 and 3e8, so large squared
    // deviations are added and removed over and over.
    for (int i = 0; i < 100000; ++i) push_ok(rb, t += 1, 1e8 + (i % 10) * 0.37 + 1e8 * (i % 3));
    // Ten pushes replace the entire window, so only error accumulated in the running sums could
    // survive from the loop above.
    for (int i = 1; i <= 10; ++i) push_ok(rb, t += 1, 1e8 + i);
    rb.recompute_statistics();
    EXPECT_DOUBLE_EQ(*rb.mean(), 1e8 + 5.5);
    // The squared deviations of 1 to 10 from 5.5 add up to 82.5, and 82.5 / 9 = 55 / 6.
    EXPECT_DOUBLE_EQ(*rb.variance(), 55.0 / 6.0);
}

TEST(RingBuffer, TimeLookups) {
    // Times 1, 2, 2 + 5e-10 (within tolerance of 2), 4.
    const RingBuffer rb = filled(8, {{1, 10}, {2, 20}, {2 + 5e-10, 21}, {4, 40}});
    struct AtCase {
        double time;
        std::optional<double> value;
    };
    // The first sample within tolerance wins, so 2 + 5e-10 returns 20 although a later sample has
    // exactly that time. At 2 + 1.2e-9 the search bound is 2 + 2e-10, which skips the sample at 2
    // and returns 21.
    const AtCase at_cases[] = {
        {1, 10},      {1 + 5e-10, 10}, {1 - 5e-10, 10}, {1 + 2e-9, std::nullopt},
        {2, 20},      {2 + 5e-10, 20}, {2 + 1.2e-9, 21}, {3, std::nullopt},
        {4, 40},      {4 + 9e-10, 40}, {0, std::nullopt}, {5, std::nullopt},
        {nan, std::nullopt},
    };
    for (const AtCase& c : at_cases) EXPECT_EQ(rb.at_time(c.time), c.value) << c.time;

    struct ClosestCase {
        double time;
        Sample sample;
    };
    const ClosestCase closest_cases[] = {
        {-100, {1, 10}}, {1.4, {1, 10}},  {1.5, {1, 10}},   // a tie goes to the earlier
        {1.6, {2, 20}},  {3.2, {4, 40}},  {100, {4, 40}},  {nan, {1, 10}},
    };
    for (const ClosestCase& c : closest_cases) EXPECT_EQ(rb.closest_to_time(c.time), c.sample) << c.time;

    struct BetweenCase {
        double start, end;
        std::vector<Sample> samples;
    };
    // Both ends widen by the tolerance: a start of 1 + 5e-10 still takes in the sample at 1, and
    // an end of 2 - 5e-10 reaches 2 + 5e-10.
    const BetweenCase between_cases[] = {
        {2, 1, {}},
        {2, 2, {{2, 20}, {2 + 5e-10, 21}}},
        {1 + 5e-10, 2 - 5e-10, {{1, 10}, {2, 20}, {2 + 5e-10, 21}}},
        {1.5, 3.9, {{2, 20}, {2 + 5e-10, 21}}},
        {-inf, inf, {{1, 10}, {2, 20}, {2 + 5e-10, 21}, {4, 40}}},
        {4.5, 9, {}},
        {nan, 2, {{1, 10}, {2, 20}, {2 + 5e-10, 21}}},  // NaN start: no lower bound
        {1, nan, {}},                                      // NaN end: nothing
    };
    for (const BetweenCase& c : between_cases) {
        EXPECT_EQ(rb.between(c.start, c.end), c.samples) << c.start << " " << c.end;
    }
}

}  // namespace
}  // namespace korvel::signal
