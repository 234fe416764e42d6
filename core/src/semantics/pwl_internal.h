// What the dense-time signal files share and nothing else includes: the
// readings of a signal (`segment_value`, `read_with`, `Cursor`), the crossing
// of two straight pieces (`cross`, `cross_pieces`, `edge_crossings`), the
// window's fold of values (`pick`, `Interior`), the candidate times of a
// window or of Until and Since (`CandidateTimes`, `points_are_candidates`),
// and the chunked scans over the points of a long signal (`HeldValues`,
// `EdgePositions`). All of it is inline, the scans that use it being the hot
// loops of dense-time evaluation, but for `merge_times` and the cold forms
// for operands near the top of the double range (pwl_signal.cpp).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/pwl.h"

namespace korvel::semantics::pwl_internal {

// Defined in pwl_signal.cpp: called once per operation, or only where the
// plain forms overflow.

// Merges two sorted lists of times into one sorted, thinned list (a buffer
// taken from the pool).
std::vector<double> merge_times(const std::vector<double>& a, const std::vector<double>& b);

// The value of a segment whose plain form overflows (see segment_value).
[[gnu::cold, gnu::noinline]] double scaled_segment_value(double t0, double t1, double v0, double v1, double x);

// The forms used when the plain arithmetic of a crossing overflows for
// finite operands near the top of the double range (see cross and
// cross_pieces); out of line, so that the plain forms stay small in the hot
// loops.
[[gnu::cold, gnu::noinline]] double scaled_crossing(double u, double du, double w, double dw);
[[gnu::cold, gnu::noinline]] bool halved_cross_pieces(double u, double au, double bu, double w, double aw,
                                                       double bw, double& x);

// Internal linkage, as if these files were one: they compile as one unit
// (see CMakeLists.txt), and the compiler inlines local functions into the
// scans more readily than ones it must also keep out of line.
namespace {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Which offset of a window is 0: the lower, a window from 0 over [t, t + b],
// or the upper, a window up to 0 over [t + a, t]. Such a window reads the
// signal at t itself, and its candidates can be the operand's points.
enum class ZeroOffset { Lower, Upper };

// IEEE total order on the (never NaN) times: -0 sorts before +0.
inline bool total_less(double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

// The value at x on segment k (see pwl_segment_value), inlined in the scans.
[[gnu::always_inline]] inline double segment_value(const double* t, const double* v, std::size_t k, double x) {
    const double vk = v[k];
    const double vk1 = v[k + 1];
    if (!std::isfinite(vk) || !std::isfinite(vk1)) return vk;
    const double run = t[k + 1] - t[k];
    // At the point itself the form below adds a zero to v_k (the scaled form
    // gives v_k back too), which leaves v_k unless it is a zero whose sign
    // the sum can change: read it without the division.
    if (x == t[k] && vk != 0.0 && std::isfinite(run)) return vk;
    const double value = vk + ((x - t[k]) * (vk1 - vk)) / run;
    if (std::isfinite(value) && std::isfinite(run)) [[likely]] return value;
    return scaled_segment_value(t[k], t[k + 1], vk, vk1, x);
}

// The value Cursor::at reads at y, given k, the last point at or before y
// (unused when y is at or outside an end).
[[gnu::always_inline]] inline double read_with(const double* t, const double* v, std::size_t m, std::size_t k,
                                               double y) {
    if (y <= t[0]) return v[0];
    if (y >= t[m - 1]) return v[m - 1];
    return segment_value(t, v, k, y);
}

// Reads a signal at nondecreasing times with a forward-only scan.
class Cursor {
public:
    explicit Cursor(const PwlSignal& s) : t_(s.times.data()), v_(s.values.data()), n_(s.size()) {}
    Cursor(std::span<const double> t, std::span<const double> v) : t_(t.data()), v_(v.data()), n_(t.size()) {}

    double at(double x) {
        if (x <= t_[0]) return v_[0];
        if (x >= t_[n_ - 1]) return v_[n_ - 1];
        // x is below the last time, which stops the scan.
        while (t_[k_ + 1] <= x) ++k_;
        return segment_value(t_, v_, k_, x);
    }

private:
    const double* t_;
    const double* v_;
    std::size_t n_;
    std::size_t k_ = 0;
};

// Extremum of the point values strictly inside (c + a, c + b), for
// nondecreasing c; NaN values never count, and of equal values the later
// point's is the result. An infinite offset simply never closes that side,
// which gives the running or the suffix extremum. The value at c depends on
// c alone, not on the earlier queries.
template <Extremum kind>
class Interior {
public:
    Interior(const PwlSignal& s, double a, double b)
        : t_(s.times.data()), n_(s.size()), a_(a), b_(b), extremum_(s.values.data(), scratch_) {}
    Interior(const Interior&) = delete;
    Interior& operator=(const Interior&) = delete;

    double at(double c) {
        const double hi = c + b_;
        const double lo = c + a_;
        while (e_ < n_ && t_[e_] < hi) ++e_;
        while (l_ < n_ && t_[l_] <= lo) ++l_;
        return extremum_.over(l_, e_);
    }

private:
    const double* t_;
    std::size_t n_;
    double a_, b_;
    std::vector<double> scratch_;  ///< about one window's points
    SlidingExtremum<kind> extremum_;
    std::size_t l_ = 0;  ///< the first point after c + a
    std::size_t e_ = 0;  ///< the first point at or after c + b
};

template <Extremum kind>
inline double pick(double x, double y) {
    return kind == Extremum::Max ? max_ignoring_nan(x, y) : min_ignoring_nan(x, y);
}

// One step of the sliding extremum's fold: the earlier value when it is
// strictly better than the fold of the later ones, else that fold (so a NaN
// value never counts, and of equal values the later one is kept). A fold
// that starts one point earlier than another is this of that point and it.
template <Extremum kind>
inline double earlier_if_better(double earlier, double later) {
    if constexpr (kind == Extremum::Max) {
        return earlier > later ? earlier : later;
    } else {
        return earlier < later ? earlier : later;
    }
}

// Candidate times: the sorted list `base` plus, for each finite offset d,
// every point time minus d that lands inside [first, last] (`points`
// ascending), handed out one at a time in ascending IEEE total order, and of
// times that compare equal only the first (so -0 before +0): the list that
// sorting them all and thinning gives, without building it.
class CandidateTimes {
public:
    CandidateTimes(std::span<const double> base, std::span<const double> points, double first,
                   double last, double d1, double d2)
        : base_(base), points_(points.data()), shift_{d1, d2} {
        for (int s = 0; s < 2; ++s) {
            const double d = shift_[s];
            if (!std::isfinite(d)) continue;
            // Point times minus d ascend, so those inside [first, last] are
            // one run of points.
            at_[s] = static_cast<std::size_t>(
                std::partition_point(points.begin(), points.end(), [&](double tk) { return !(first <= tk - d); }) -
                points.begin());
            end_[s] = std::max(at_[s], static_cast<std::size_t>(
                                           std::partition_point(points.begin(), points.end(),
                                                                [&](double tk) { return tk - d <= last; }) -
                                           points.begin()));
        }
    }

    /// At most this many times are handed out.
    std::size_t bound() const { return base_.size() + (end_[0] - at_[0]) + (end_[1] - at_[1]); }

    /// The next candidate in c; false when there is none left.
    bool next(double& c) {
        for (;;) {
            int from = -1;
            double best = 0.0;
            if (next_base_ < base_.size()) {
                best = base_[next_base_];
                from = 2;
            }
            for (int s = 0; s < 2; ++s) {
                if (at_[s] == end_[s]) continue;
                const double v = points_[at_[s]] - shift_[s];
                if (from < 0 || total_less(v, best)) {
                    best = v;
                    from = s;
                }
            }
            if (from < 0) return false;
            if (from == 2) {
                ++next_base_;
            } else {
                ++at_[from];
            }
            if (any_ && best == last_) continue;
            any_ = true;
            last_ = best;
            c = best;
            return true;
        }
    }

private:
    std::span<const double> base_;
    const double* points_;
    double shift_[2];
    std::size_t at_[2] = {0, 0}, end_[2] = {0, 0};  ///< the points still to shift by each offset
    std::size_t next_base_ = 0;
    bool any_ = false;
    double last_ = 0.0;
};

// crossing_point, inlined in the scans.
inline bool cross(double u, double du, double w, double dw, double& x) {
    if (du == 0.0 || dw == 0.0) return false;
    if ((du < 0.0) == (dw < 0.0)) return false;
    const double scaled = (w - u) * du;
    const double gap = du - dw;
    // An infinite or NaN difference gives no crossing: x is then NaN or lands
    // on u.
    x = scaled / gap + u;
    if (!(std::isfinite(scaled) && std::isfinite(gap)) && std::isfinite(du) && std::isfinite(dw)) [[unlikely]] {
        x = scaled_crossing(u, du, w, dw);
    }
    return u < x && x < w;
}

// The crossing of the straight pieces a and b, through (u, au), (w, aw) and
// (u, bu), (w, bw): crossing_point of their differences, or of halved
// differences when a difference of finite values overflows.
inline bool cross_pieces(double u, double au, double bu, double w, double aw, double bw, double& x) {
    const double du = au - bu;
    const double dw = aw - bw;
    if (std::isfinite(du) && std::isfinite(dw)) [[likely]] return cross(u, du, w, dw, x);
    return halved_cross_pieces(u, au, bu, w, aw, bw, x);
}

// The crossings inside (u, w) among a window's two edge pieces (from pa, pb
// at u to ea, eb at w) and its interior extremum im, constant there: in
// ascending total order, each time once. Returns how many.
inline std::size_t edge_crossings(double u, double pa, double pb, double w, double ea, double eb, double im,
                           double (&found)[3]) {
    std::size_t count = 0;
    double x;
    if (cross_pieces(u, pa, pb, w, ea, eb, x)) found[count++] = x;
    if (cross_pieces(u, pa, im, w, ea, im, x)) found[count++] = x;
    if (cross_pieces(u, pb, im, w, eb, im, x)) found[count++] = x;
    // Insertion sort of at most three.
    for (std::size_t k = 1; k < count; ++k) {
        for (std::size_t j = k; j > 0 && total_less(found[j], found[j - 1]); --j) {
            std::swap(found[j], found[j - 1]);
        }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0 && found[k] == found[k - 1]) continue;
        found[kept++] = found[k];
    }
    return kept;
}

// Edge values below this in magnitude, over a run of times below it, keep
// every difference, product and quotient of the crossing forms finite.
inline constexpr double kModerate = 0x1p500;

// Whether a point of the ascending times is at -0.
inline bool has_negative_zero(std::span<const double> t) {
    const auto z = std::lower_bound(t.begin(), t.end(), 0.0);
    return z != t.end() && *z == 0.0 && std::signbit(*z);
}

// Whether a[q] - d == b[q] for every q < len: two at a time where SSE2 is
// at hand, without a branch per value.
inline bool all_shifted_onto(const double* a, const double* b, double d, std::size_t len) {
    std::size_t q = 0;
    bool onto = true;
#if defined(__SSE2__)
    const __m128d shift = _mm_set1_pd(d);
    __m128d equal = _mm_cmpeq_pd(shift, shift);  // d is finite
    for (; q + 2 <= len; q += 2) {
        equal = _mm_and_pd(equal, _mm_cmpeq_pd(_mm_sub_pd(_mm_loadu_pd(a + q), shift), _mm_loadu_pd(b + q)));
    }
    onto = _mm_movemask_pd(equal) == 3;
#endif
    for (; q < len; ++q) onto &= a[q] - d == b[q];
    return onto;
}

// The check of points_are_candidates for a zero offset and the other, d,
// over ascending ranges of the points in turn: every point time minus d
// that lands inside the range of the times is a point time.
class ShiftedOntoPoints {
public:
    ShiftedOntoPoints(std::span<const double> t, double d) : t_(t), d_(d) {}

    /// Whether the points [k0, k1) pass; ranges follow one another.
    bool over(std::size_t k0, std::size_t k1) {
        if (!std::isfinite(d_) || d_ == 0.0) return true;
        const double* t = t_.data();
        const double first = t_.front(), last = t_.back();
        const std::size_t m = t_.size();
        std::size_t j = j_;
        for (std::size_t k = k0; k < k1;) {
            const double c = t[k] - d_;
            if (!(first <= c && c <= last)) {
                ++k;
                continue;
            }
            while (j < m && t[j] < c) ++j;
            if (j == m || !(t[j] == c)) return false;
            // Where the points are evenly spaced the next ones shift onto
            // the points after j: checked a block at a time, without a
            // branch per point (a shifted time equal to a point lies inside
            // the range).
            const std::size_t len = std::min<std::size_t>(64, std::min(k1 - k, m - j) - 1);
            const bool onto = all_shifted_onto(t + k + 1, t + j + 1, d_, len);
            k += onto ? len + 1 : 1;
            j += onto ? len : 0;
        }
        j_ = j;
        return true;
    }

private:
    std::span<const double> t_;
    double d_;
    std::size_t j_ = 0;  ///< the first point not below the last shifted time checked
};

// Whether the window's candidate times (the ends of the operand's point
// times t and every point time minus a or minus b that lands inside them,
// sorted and thinned) are exactly t, bit for bit: one offset is zero, every
// point time minus the other that lands inside the range is a point time,
// and no point is at -0 (which a zero offset could turn into +0).
inline bool points_are_candidates(std::span<const double> t, double a, double b) {
    if (!(a == 0.0 || b == 0.0)) return false;
    const double d = a == 0.0 ? b : a;
    if (has_negative_zero(t)) return false;
    return ShiftedOntoPoints(t, d).over(0, t.size());
}

// The bits of x when it is a zero (only its sign bit then), else 0: or-ed
// over values, non-zero when one of them is -0, without a branch per value.
inline std::uint64_t zero_sign(double x) { return x == 0.0 ? std::bit_cast<std::uint64_t>(x) : 0; }

// The value of a min or max of two signals from their readings.
inline double combined(Combine op, double x, double y) {
    return op == Combine::Min ? min_ignoring_nan(x, y) : max_ignoring_nan(x, y);
}

// Samples whose window edges are found, and whose windows are folded, before
// their edge readings are added: the chunk's edge positions and outputs stay
// in cache between the passes.
inline constexpr std::size_t kPointChunk = 4096;
// Samples whose edges are checked at once against the guess that each moves
// on by one point.
inline constexpr std::size_t kEdgeGuess = 64;

// The values a PointValuesFill gives, held over the stretch of points a
// chunk reads: a stretch that only moves forward. The points before it are
// dropped once they are as many as those kept and a chunk, so each value is
// moved a bounded number of times, and points no stretch covers are never
// asked for. Over millions of points the values then stay in the cache
// instead of passing through memory whole.
class HeldValues {
public:
    explicit HeldValues(const PointValuesFill* fill)
        : fill_(fill), buffer_(fill ? detail::take_buffer() : std::vector<double>{}) {}
    ~HeldValues() {
        if (fill_) detail::give_buffer(std::move(buffer_));
    }
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;

    /// Holds the points lo..hi (lo and hi never below the last call's);
    /// `moved` tells whether values held before moved in memory. False
    /// where the fill fails.
    bool cover(std::size_t lo, std::size_t hi, bool& moved) {
        moved = false;
        if (lo >= end_) {
            // Nothing held is read again: the stretch starts afresh at lo,
            // at the buffer's start, so the values' place moves unless the
            // stretch already began there.
            moved = lo != base_;
            base_ = end_ = lo;
        } else if (lo - base_ >= kPointChunk && lo - base_ >= end_ - lo) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(lo - base_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_ - base_), buffer_.begin());
            base_ = lo;
            moved = true;
        }
        if (buffer_.size() < hi - base_) {
            resize_large(buffer_, std::max(hi - base_, 2 * buffer_.size()));
            moved = true;
        }
        if (end_ < hi) {
            if (!(*fill_)(end_, hi, buffer_.data() + (end_ - base_))) return false;
            end_ = hi;
        }
        return true;
    }
    /// values()[k] is point k's value, for k in the stretch held.
    const double* values() const { return buffer_.data() - base_; }

private:
    const PointValuesFill* fill_;
    std::vector<double> buffer_;
    std::size_t base_ = 0, end_ = 0;  ///< points base_..end_ are held, from buffer_[0]
};

// Whether, for every k < len, the first point beyond the edge y = t[k] +
// other is g[k] (g points at the guessed points; g[-1] is valid): the point
// before it is not beyond y and it is, where a point beyond y is one at or
// after it (`at_or_after`) or one after it. `exact` is cleared unless each
// edge is a point time itself (y == g[k] when at_or_after, y == g[k - 1]
// otherwise). Two samples per step where SSE2 is at hand, no branch on the
// data.
inline bool edges_at_guess(const double* t, const double* g, std::size_t len, double other, bool at_or_after,
                    bool& exact) {
    std::size_t k = 0;
    bool bad = false, inexact = false;
#if defined(__SSE2__)
    const __m128d o = _mm_set1_pd(other);
    __m128d wrong = _mm_setzero_pd(), off = _mm_setzero_pd();
    if (at_or_after) {
        for (; k + 2 <= len; k += 2) {
            const __m128d y = _mm_add_pd(_mm_loadu_pd(t + k), o);
            const __m128d before = _mm_loadu_pd(g + k - 1), at = _mm_loadu_pd(g + k);
            wrong = _mm_or_pd(wrong, _mm_or_pd(_mm_cmpge_pd(before, y), _mm_cmplt_pd(at, y)));
            off = _mm_or_pd(off, _mm_cmpneq_pd(at, y));
        }
    } else {
        for (; k + 2 <= len; k += 2) {
            const __m128d y = _mm_add_pd(_mm_loadu_pd(t + k), o);
            const __m128d before = _mm_loadu_pd(g + k - 1), at = _mm_loadu_pd(g + k);
            wrong = _mm_or_pd(wrong, _mm_or_pd(_mm_cmpgt_pd(before, y), _mm_cmple_pd(at, y)));
            off = _mm_or_pd(off, _mm_cmpneq_pd(before, y));
        }
    }
    bad = _mm_movemask_pd(wrong) != 0;
    inexact = _mm_movemask_pd(off) != 0;
#endif
    for (; k < len; ++k) {
        const double y = t[k] + other;
        if (at_or_after) {
            bad |= g[k - 1] >= y || g[k] < y;
            inexact |= g[k] != y;
        } else {
            bad |= g[k - 1] > y || g[k] <= y;
            inexact |= g[k - 1] != y;
        }
    }
    if (!bad && inexact) exact = false;
    return !bad;
}

// The positions of one window edge, y = t[i] + offset, for the samples of a
// chunk: the first point beyond it (at or after it, or after it), found a
// block at a time where each moves on by one point (as evenly spaced points
// give) and by a forward scan elsewhere.
struct EdgePositions {
    const double* t;
    std::size_t m;
    double offset;
    bool at_or_after;
    std::vector<std::size_t> q = detail::take_index_buffer();
    std::size_t r = 0;  ///< the first point beyond the last sample's edge

    EdgePositions(const double* times, std::size_t count, double off, bool at_or_after_edge)
        : t(times), m(count), offset(off), at_or_after(at_or_after_edge) {
        q.resize(std::min(m, kPointChunk));
    }
    ~EdgePositions() { detail::give_index_buffer(std::move(q)); }
    EdgePositions(const EdgePositions&) = delete;
    EdgePositions& operator=(const EdgePositions&) = delete;

    bool beyond(std::size_t k, double y) const { return at_or_after ? t[k] >= y : t[k] > y; }
    // The edge y is a point time, given k, the first point beyond it.
    bool on_point(std::size_t k, double y) const { return at_or_after ? k < m && t[k] == y : k > 0 && t[k - 1] == y; }

    // Fills the positions of samples [c0, c1); appends to `breaks` each
    // sample after c0 whose edge is not one point on from the last one's.
    // Returns whether every edge is a point time.
    bool fill(std::size_t c0, std::size_t c1, std::vector<std::size_t>& breaks) {
        std::size_t* at = q.data() - c0;
        if (offset == 0.0) {
            // The edge is x itself, a point (no point is at -0): the next
            // one is the first after it.
            for (std::size_t i = c0; i < c1; ++i) at[i] = at_or_after ? i : i + 1;
            return true;
        }
        bool exact = true;
        for (std::size_t i = c0; i < c1;) {
            const std::size_t to = std::min(c1, i + kEdgeGuess);
            if (i > 0 && r + (to - i) < m && edges_at_guess(t + i, t + r + 1, to - i, offset, at_or_after, exact)) {
                for (std::size_t k = i; k < to; ++k) at[k] = r + 1 + (k - i);
                r += to - i;
                i = to;
                continue;
            }
            for (; i < to; ++i) {
                const double y = t[i] + offset;
                while (r < m && !beyond(r, y)) ++r;
                at[i] = r;
                exact &= on_point(r, y);
                if (i > c0 && r != at[i - 1] + 1) breaks.push_back(i);
            }
        }
        return exact;
    }
};

}  // namespace

}  // namespace korvel::semantics::pwl_internal
