// A window's minimum or maximum read at given times without building its
// signal (`pwl_window_extremum_at`), and at the operand's own points, over
// values held whole or asked of a fill a stretch at a time
// (`pwl_window_extremum_at_points`, `pwl_window_extremum_over`): each value
// the one the whole signal has there, from the same readings.
#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

using detail::take_buffer;

namespace {

// Whether the window signal of [a, b], both offsets non-zero, over points
// t[0..m) is settled at each of ascending times x inside [t[0], t[m - 1]]:
// x is a candidate (an end, or a point time minus a or minus b), where the
// signal has a point of its own; or x lies where every window sees nothing
// but the value held past an end, as it does at the candidates on either
// side of x: beyond the last point (the candidate before x, p, has p + a at
// or after it, and no shifted point lies at or after x) or before the first
// (the candidate after x, q, has q + b at or before it, and every shifted
// point lies at or after x). Between those candidates the signal is that one
// constant without crossings, so its reading at x is the window's value
// there (a -0 read there is left to the caller's check of -0 values).
class SettledTimes {
public:
    SettledTimes(const double* t, std::size_t m, double a, double b)
        : t_(t), m_(m), a_(a), b_(b), shift_a_(std::isfinite(a)), shift_b_(std::isfinite(b)) {}

    bool at(double x) {
        const double first = t_[0], last = t_[m_ - 1];
        bool candidate = x == first || x == last;
        if (shift_a_) {
            while (ka_ < m_ && t_[ka_] - a_ < x) ++ka_;
            candidate |= ka_ < m_ && t_[ka_] - a_ == x;
        }
        if (shift_b_) {
            while (kb_ < m_ && t_[kb_] - b_ < x) ++kb_;
            candidate |= kb_ < m_ && t_[kb_] - b_ == x;
        }
        if (candidate) return true;
        if ((!shift_a_ || ka_ == m_) && (!shift_b_ || kb_ == m_)) {
            double p = first;
            if (shift_a_ && ka_ > 0) p = std::max(p, t_[ka_ - 1] - a_);
            if (shift_b_ && kb_ > 0) p = std::max(p, t_[kb_ - 1] - b_);
            held_ |= p + a_ >= last;
            return p + a_ >= last;
        }
        if ((!shift_a_ || ka_ == 0) && (!shift_b_ || kb_ == 0)) {
            double q = last;
            if (shift_a_) q = std::min(q, t_[0] - a_);
            if (shift_b_) q = std::min(q, t_[0] - b_);
            held_ |= q + b_ <= first;
            return q + b_ <= first;
        }
        return false;
    }

    /// Some time so far was settled as a held constant rather than a point.
    bool held() const { return held_; }

    /// Whether `at` holds for every one of the point times t[0..m), in
    /// order, from a fresh object. Where the samples are evenly spaced
    /// against both offsets, t[i] is t[i + sa] - a or t[i + sb] - b for the
    /// same index shifts sa and sb all along, which makes t[i] a candidate
    /// (at's loops stop at the first point whose shifted time is not below
    /// t[i], and the shifted times never decrease, so a point shifted onto
    /// t[i] is found): that is checked a block at a time without a branch on
    /// the data, over the points whose two partners exist. Elsewhere, and
    /// from the first block where the check fails, `at` itself decides; it
    /// finds its place whatever times it was asked about before, and it
    /// settles candidates as points, so `held` is the same.
    bool all_times() {
        const double* t = t_;
        std::size_t i = 0;
        if (shift_a_ && shift_b_ && m_ >= 2) {
            // The shifts at the middle point, where the partners of evenly
            // spaced points are.
            const std::size_t r = m_ / 2;
            auto shift = [&](double offset) {
                std::size_t lo = 0, hi = m_;
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (t[mid] - offset < t[r]) {
                        lo = mid + 1;
                    } else {
                        hi = mid;
                    }
                }
                return static_cast<std::ptrdiff_t>(lo) - static_cast<std::ptrdiff_t>(r);
            };
            const std::ptrdiff_t sa = shift(a_), sb = shift(b_);
            const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(m_);
            const std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>({0, -sa, -sb}));
            const std::size_t end = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, std::min({n, n - sa, n - sb})));
            for (; i < std::min(from, m_); ++i) {
                if (!at(t[i])) return false;
            }
            constexpr std::size_t kBlock = 64;
            while (i < end) {
                const std::size_t to = std::min(end, i + kBlock);
                const double* pa = t + (static_cast<std::ptrdiff_t>(i) + sa);
                const double* pb = t + (static_cast<std::ptrdiff_t>(i) + sb);
                bool all = true;
                for (std::size_t k = 0; k < to - i; ++k) all &= (pa[k] - a_ == t[i + k]) | (pb[k] - b_ == t[i + k]);
                if (!all) break;
                i = to;
            }
        }
        for (; i < m_; ++i) {
            if (!at(t[i])) return false;
        }
        return true;
    }

private:
    const double* t_;
    std::size_t m_;
    double a_, b_;
    bool shift_a_, shift_b_;
    std::size_t ka_ = 0, kb_ = 0;  ///< the first points whose times shifted by -a and by -b are not below x
    bool held_ = false;
};

// window_extremum_at for a window with a zero offset (a future window from 0,
// or a past one up to 0): the edge at the zero offset, the candidate test and
// one end of the interior all come from where x falls among the points, so
// one scan serves them, and one more the other edge.
template <Extremum kind, ZeroOffset zero>
bool window_extremum_at_zero(const PwlSignal& s, double a, double b, std::span<const double> xs,
                             std::span<double> out) {
    const double* t = s.times.data();
    const double* v = s.values.data();
    const std::size_t m = s.size();
    const double first = t[0], last = t[m - 1];
    constexpr bool zero_lower = zero == ZeroOffset::Lower;
    const double other = zero_lower ? b : a;  ///< the offset that is not zero
    std::vector<double> scratch;  // about one window of points
    SlidingExtremum<kind> extremum(v, scratch);
    // p: the first point at or after x; r: the first point at or after x + b
    // (zero lower) or after x + a (zero upper); k: the first point whose time
    // minus the other offset is not below x.
    std::size_t p = 0, r = 0, k = 0;
    bool ok = true;
    for (std::size_t i = 0; i < xs.size() && ok; ++i) {
        const double x = xs[i];
        if (x < first || x > last || (x == 0.0 && (std::signbit(x) || has_negative_zero(s.times)))) {
            ok = false;
            break;
        }
        while (p < m && t[p] < x) ++p;
        const bool point = p < m && t[p] == x;
        if (!point) {
            // A candidate only as a point time minus the other offset.
            if (std::isfinite(other)) {
                while (k < m && t[k] - other < x) ++k;
            }
            if (!(std::isfinite(other) && k < m && t[k] - other == x)) {
                ok = false;
                break;
            }
        }
        // x lies strictly inside the range unless it is a point.
        const double at_zero = read_with(t, v, m, point ? p : p - 1, x);
        double inner, ea, eb;
        if constexpr (zero_lower) {
            const double hi = x + b;
            while (r < m && t[r] < hi) ++r;
            eb = read_with(t, v, m, r < m && t[r] == hi ? r : r - 1, hi);
            ea = at_zero;
            inner = extremum.over(point ? p + 1 : p, r);
        } else {
            const double lo = x + a;
            while (r < m && t[r] <= lo) ++r;
            ea = read_with(t, v, m, r - 1, lo);
            eb = at_zero;
            inner = extremum.over(r, p);
        }
        out[i] = pick<kind>(inner, pick<kind>(ea, eb));
    }
    return ok;
}

// The window extremum at candidate times only: each value is the one
// window_extremum computes at that candidate, from the same readings.
template <Extremum kind>
bool window_extremum_at(const PwlSignal& s, double a, double b, std::span<const double> xs,
                        std::span<double> out, bool& held_any) {
    held_any = false;
    if (a == 0.0) return window_extremum_at_zero<kind, ZeroOffset::Lower>(s, a, b, xs, out);
    if (b == 0.0) return window_extremum_at_zero<kind, ZeroOffset::Upper>(s, a, b, xs, out);
    const double* t = s.times.data();
    const std::size_t m = s.size();
    const double first = t[0], last = t[m - 1];
    Cursor ca(s), cb(s);
    Interior<kind> inner(s, a, b);
    SettledTimes settled(t, m, a, b);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        if (x < first || x > last || !settled.at(x)) return false;
        // A zero x names the point at -0 or at +0, whose readings may differ:
        // only +0 with no point of s at -0 (none shifts to -0 then) is taken.
        if (x == 0.0 && (std::signbit(x) || has_negative_zero(s.times))) return false;
        const double ea = ca.at(x + a);
        const double eb = cb.at(x + b);
        out[i] = pick<kind>(inner.at(x), pick<kind>(ea, eb));
    }
    held_any = settled.held();
    return true;
}

}  // namespace

bool pwl_window_extremum_at(const PwlSignal& s, Extremum kind, double a, double b,
                            std::span<const double> xs, std::span<double> out, bool* held) {
    bool held_any = false;
    const bool ok = kind == Extremum::Max ? window_extremum_at<Extremum::Max>(s, a, b, xs, out, held_any)
                                          : window_extremum_at<Extremum::Min>(s, a, b, xs, out, held_any);
    if (held) *held = held_any;
    return ok;
}

namespace {

// out[k] = pick(pick(eb[k], pick(ea[k], fill)), out[k]) for k < len, with
// pick the window's (see window_at_own_points): one loop the compiler turns
// into packed min/max instructions, whose operand order is the same.
// Returns the sign bit of any zero written (see zero_sign).
template <Extremum kind>
std::uint64_t combine_edges(const double* ea, const double* eb, double* out, std::size_t len) {
    constexpr double fill = SlidingExtremum<kind>::kFill;
    std::uint64_t zeros = 0;
    for (std::size_t k = 0; k < len; ++k) {
        double e, o = out[k];
        if constexpr (kind == Extremum::Max) {
            e = ea[k] > fill ? ea[k] : fill;
            e = eb[k] > e ? eb[k] : e;
            o = e > o ? e : o;
        } else {
            e = ea[k] < fill ? ea[k] : fill;
            e = eb[k] < e ? eb[k] : e;
            o = e < o ? e : o;
        }
        out[k] = o;
        zeros |= zero_sign(o);
    }
    return zeros;
}

// The readings of the signal through the points (t[k], v[k]) (m >= 2 of
// them) at its own point times and at window edges, as read_with gives them.
struct PointReadings {
    const double* t;
    const double* v;
    std::size_t m;

    // read_with(t, v, m, k, t[k]): a point's own value, except an inner -0
    // that the segment's form turns into +0 (the next value finite and not
    // below zero).
    double point(std::size_t k) const {
        if (k > 0 && k + 1 < m && std::bit_cast<std::uint64_t>(v[k]) == 0x8000000000000000u && v[k + 1] >= 0.0 &&
            v[k + 1] < kInf) {
            return 0.0;
        }
        return v[k];
    }
    // read_with at y strictly inside segment k (t[k] < y < t[k + 1]): the
    // plain form, or segment_value itself where an operand is not finite.
    double inside(std::size_t k, double y) const {
        const double vk = v[k], vk1 = v[k + 1];
        const double run = t[k + 1] - t[k];
        const double value = vk + ((y - t[k]) * (vk1 - vk)) / run;
        if (std::isfinite(vk) && std::isfinite(vk1) && std::isfinite(value) && std::isfinite(run)) [[likely]] {
            return value;
        }
        return segment_value(t, v, k, y);
    }
    // read_with at the edge y, from k: the first point at or after y
    // (`at_or_after`) or after y.
    template <bool at_or_after>
    double edge(std::size_t k, double y) const {
        if constexpr (at_or_after) {
            if (k < m && t[k] == y) return point(k);
        } else {
            if (k > 0 && t[k - 1] == y) return point(k - 1);
        }
        if (k == 0) return v[0];
        if (k == m) return v[m - 1];
        return inside(k - 1, y);
    }
};

// window_extremum_at with xs the point times themselves (m >= 2, no point at
// -0, and each x a time the former scan takes), in three passes over each
// chunk: the positions of both edges, x + a (the interior starts after it)
// and x + b (the interior ends before it); the interior extrema (runs of
// windows that move on by one point at both ends, as evenly spaced points
// give, in one `over_shifted` run each); then the edge readings. A zero
// offset is an edge at x itself, read at its own point. Every reading is the
// one the former scan takes, and the three values are combined as it
// combines them: min*(inner, min*(ea, eb)) with min* the NaN-ignoring
// minimum (max* for a maximum), written with the window's `pick` (the later
// operand on a tie or a NaN earlier one) as pick(pick(eb, pick(ea, fill)),
// inner): inner is never NaN, a NaN ea is replaced by the fill, and a NaN or
// infinite eb then yields inner as well. Returns whether some output may be
// -0 (false: none is).
//
// With a `values_fill`, the values come from it, held from the chunk's first
// lower edge to its last upper one (v points into that stretch, at the index of
// its first value); where the fill fails, `filled` is cleared and the
// outputs are unspecified.
template <Extremum kind>
bool window_at_own_points(const double* t, const double* v, std::size_t m, double a, double b, double* out,
                          const PointValuesFill* values_fill = nullptr, bool* filled = nullptr) {
    constexpr double fill = SlidingExtremum<kind>::kFill;
    auto pick2 = [](double earlier, double later) {
        if constexpr (kind == Extremum::Max) {
            return earlier > later ? earlier : later;
        } else {
            return earlier < later ? earlier : later;
        }
    };
    std::uint64_t zeros = 0;  ///< zero_sign of every output
    std::vector<double> scratch;  // about one window of points
    // Made anew where the values move: its state only caches folds of
    // values, and every grouping of those gives the same bits.
    std::optional<SlidingExtremum<kind>> extremum;
    if (!values_fill) extremum.emplace(v, scratch);
    HeldValues held(values_fill);
    EdgePositions lower(t, m, a, false), upper(t, m, b, true);
    std::vector<std::size_t> runs = detail::take_index_buffer(), breaks = detail::take_index_buffer();
    for (std::size_t c0 = 0; c0 < m; c0 += kPointChunk) {
        const std::size_t c1 = std::min(m, c0 + kPointChunk);
        const std::size_t* ql = lower.q.data() - c0;  // ql[i]: the first point after x + a
        const std::size_t* qe = upper.q.data() - c0;  // qe[i]: the first point at or after x + b
        breaks.clear();
        const bool exact_lower = lower.fill(c0, c1, breaks);
        const std::size_t lower_breaks = breaks.size();
        const bool exact_upper = upper.fill(c0, c1, breaks);
        if (values_fill) {
            // The edges read the points around them, the folds those between.
            const std::size_t lo = ql[c0] > 0 ? ql[c0] - 1 : 0, hi = std::max(lo, std::min(m, qe[c1 - 1] + 2));
            bool moved = false;
            if (!held.cover(lo, hi, moved)) {
                *filled = false;
                break;
            }
            v = held.values();
            if (moved || !extremum) extremum.emplace(v, scratch);
        }
        const PointReadings read{t, v, m};
        // Runs start at c0 and wherever either edge breaks.
        runs.resize(breaks.size() + 2);
        runs[0] = c0;
        std::merge(breaks.begin(), breaks.begin() + static_cast<std::ptrdiff_t>(lower_breaks),
                   breaks.begin() + static_cast<std::ptrdiff_t>(lower_breaks), breaks.end(), runs.begin() + 1);
        runs.resize(static_cast<std::size_t>(std::unique(runs.begin(), runs.end() - 1) - runs.begin()));
        runs.push_back(c1);
        for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
            const std::size_t i = runs[k], j = runs[k + 1];
            if (j - i > 1) {
                extremum->over_shifted(ql[i], qe[i], std::span<double>(out + i, j - i));
            } else {
                out[i] = extremum->over(ql[i], qe[i]);
            }
        }
        // Where every edge is a point and no value the edges read is -0,
        // each edge reads its point's own value: in a run, consecutive
        // points. The values read lie between the chunk's first lower edge
        // and its last upper one, just folded, so the check costs little.
        if (exact_lower && exact_upper) {
            const std::size_t lo = ql[c0] - 1, hi = qe[c1 - 1] + 1;
            if (!has_negative_zero_value(v + lo, v + hi)) {
                for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
                    const std::size_t i = runs[k], j = runs[k + 1];
                    zeros |= combine_edges<kind>(v + (ql[i] - 1), v + qe[i], out + i, j - i);
                }
                continue;
            }
        }
        for (std::size_t i = c0; i < c1; ++i) {
            const double ea = read.template edge<false>(ql[i], t[i] + a);
            const double eb = read.template edge<true>(qe[i], t[i] + b);
            out[i] = pick2(pick2(eb, pick2(ea, fill)), out[i]);
            zeros |= zero_sign(out[i]);
        }
    }
    detail::give_index_buffer(std::move(runs));
    detail::give_index_buffer(std::move(breaks));
    return zeros != 0;
}

// With a `fill` (values empty), false also where the general scan would be
// needed, which reads the whole signal, and where the fill fails.
template <Extremum kind>
bool window_extremum_at_points(std::span<const double> times, std::span<const double> values, double a,
                               double b, std::span<double> out, bool& negative_zero, bool& held,
                               const PointValuesFill* fill = nullptr) {
    const std::size_t m = times.size();
    negative_zero = true;
    held = false;
    // Points at -0 (whose readings are those of their own time, not those of
    // +0) take the general scan.
    const auto zero = std::lower_bound(times.begin(), times.end(), 0.0);
    if (m < 2 || (zero != times.end() && *zero == 0.0 && std::signbit(*zero))) {
        if (fill) return false;
        PwlSignal s{take_buffer(), take_buffer()};
        s.times.assign(times.begin(), times.end());
        s.values.assign(values.begin(), values.end());
        const bool ok = window_extremum_at<kind>(s, a, b, times, out, held);
        detail::recycle(std::move(s));
        return ok;
    }
    // With a zero offset every point time is a point of the window signal.
    if (a != 0.0 && b != 0.0) {
        SettledTimes settled(times.data(), m, a, b);
        if (!settled.all_times()) return false;
        held = settled.held();
    }
    bool filled = true;
    negative_zero = window_at_own_points<kind>(times.data(), values.data(), m, a, b, out.data(), fill, &filled);
    return filled;
}

}  // namespace

bool pwl_window_extremum_at_points(std::span<const double> times, std::span<const double> values,
                                   Extremum kind, double a, double b, std::span<double> out,
                                   bool* negative_zero, bool* held) {
    bool zero = true, held_any = false;
    const bool ok = kind == Extremum::Max
                        ? window_extremum_at_points<Extremum::Max>(times, values, a, b, out, zero, held_any)
                        : window_extremum_at_points<Extremum::Min>(times, values, a, b, out, zero, held_any);
    if (negative_zero) *negative_zero = zero;
    if (held) *held = held_any;
    return ok;
}

bool pwl_window_extremum_over(std::span<const double> times, const PointValuesFill& fill, Extremum kind, double a,
                              double b, std::span<double> out, bool* negative_zero, bool* held) {
    if (out.size() != times.size()) return false;
    bool zero = true, held_any = false;
    const bool ok = kind == Extremum::Max
                        ? window_extremum_at_points<Extremum::Max>(times, {}, a, b, out, zero, held_any, &fill)
                        : window_extremum_at_points<Extremum::Min>(times, {}, a, b, out, zero, held_any, &fill);
    if (negative_zero) *negative_zero = zero;
    if (held) *held = held_any;
    return ok;
}

}  // namespace korvel::semantics
