#include "semantics/pwl.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/time_window.h"

namespace korvel::semantics {

namespace detail {

namespace {

template <class T>
struct Pool {
    std::vector<std::vector<T>> free;
    std::size_t retained = 0;

    // The largest buffer: the lists of an evaluation are about equally long,
    // so any of them serves any use without growing.
    std::vector<T> take() {
        std::vector<T> b = take_as_left();
        b.clear();
        return b;
    }
    // The largest buffer with the length and values it was given back with.
    std::vector<T> take_as_left() {
        if (free.empty()) return {};
        std::size_t best = 0;
        for (std::size_t i = 1; i < free.size(); ++i) {
            if (free[i].capacity() > free[best].capacity()) best = i;
        }
        std::swap(free[best], free.back());
        std::vector<T> b = std::move(free.back());
        free.pop_back();
        retained -= b.capacity();
        return b;
    }
    void give(std::vector<T>&& b) {
        if (b.capacity() == 0 || (retained + b.capacity()) * sizeof(T) > kScratchRetainedBytes) return;
        retained += b.capacity();
        free.push_back(std::move(b));
    }
};

thread_local Pool<double> tls_doubles;
thread_local Pool<std::size_t> tls_indices;

}  // namespace

std::vector<double> take_buffer() { return tls_doubles.take(); }
std::vector<double> take_buffer_of_size(std::size_t n) {
    std::vector<double> b = tls_doubles.take_as_left();
    if (b.size() > n) {
        b.resize(n);
    } else {
        resize_large(b, n);
    }
    return b;
}
void give_buffer(std::vector<double>&& buffer) { tls_doubles.give(std::move(buffer)); }
std::vector<std::size_t> take_index_buffer() { return tls_indices.take(); }
void give_index_buffer(std::vector<std::size_t>&& buffer) { tls_indices.give(std::move(buffer)); }
void recycle(PwlSignal&& s) {
    give_buffer(std::move(s.times));
    give_buffer(std::move(s.values));
}

}  // namespace detail

using detail::give_buffer;
using detail::take_buffer;
using detail::take_buffer_of_size;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// IEEE total order on the (never NaN) times: -0 sorts before +0.
inline bool total_less(double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

bool strictly_increasing(const std::vector<double>& t) {
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (!(t[i - 1] < t[i])) return false;
    }
    return true;
}

// Drops every time that compares equal to the one kept before it.
void thin_sorted(std::vector<double>& t) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (kept == 0 || !(t[i] == t[kept - 1])) t[kept++] = t[i];
    }
    resize_large(t, kept);
}

// Merges two sorted lists of times into one sorted, thinned list.
std::vector<double> merge_times(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out = take_buffer();
    resize_large(out, a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin(), total_less);
    thin_sorted(out);
    return out;
}

// The value of a segment whose plain form overflows: ends of opposite sign
// near the top of the double range, or times that far apart. Halved operands
// keep every step finite.
[[gnu::cold, gnu::noinline]] double scaled_segment_value(double t0, double t1, double v0, double v1,
                                                         double x) {
    const double run = t1 - t0;
    const double along = std::isfinite(run) ? (x - t0) / run : (x * 0.5 - t0 * 0.5) / (t1 * 0.5 - t0 * 0.5);
    const double half = (v1 * 0.5 - v0 * 0.5) * along + v0 * 0.5;
    // The value lies between the two ends, whatever the rounding.
    return std::clamp(half * 2.0, std::min(v0, v1), std::max(v0, v1));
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

// The value of the aligned list (t, v) at an arbitrary time.
double value_at(const std::vector<double>& t, const std::vector<double>& v, double x) {
    if (x <= t.front()) return v.front();
    if (x >= t.back()) return v.back();
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), x) - t.begin()) - 1;
    return segment_value(t.data(), v.data(), k, x);
}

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

// Appends the point (t, v); the lists grow geometrically, advised as large
// buffers.
inline void append_point(PwlSignal& s, double t, double v) {
    if (s.times.size() == s.times.capacity()) {
        const std::size_t cap = 2 * s.times.capacity() + 16;
        reserve_large(s.times, cap);
        reserve_large(s.values, cap);
    }
    s.times.push_back(t);
    s.values.push_back(v);
}

// Appends the points (times[k], values[k]) for k < count.
inline void append_points(PwlSignal& s, const double* times, const double* values, std::size_t count) {
    const std::size_t size = s.times.size() + count;
    if (size > s.times.capacity()) {
        const std::size_t cap = std::max(size, 2 * s.times.capacity() + 16);
        reserve_large(s.times, cap);
        reserve_large(s.values, cap);
    }
    s.times.insert(s.times.end(), times, times + count);
    s.values.insert(s.values.end(), values, values + count);
}

// The forms used when the plain arithmetic of a crossing or a meeting point
// overflows for finite operands near the top of the double range: halved
// operands keep every step finite. Out of line, so that the plain forms stay
// small in the hot loops.

// The crossing of finite differences of opposite sign: its share of the run,
// from halved differences, lies in (0, 1].
[[gnu::cold, gnu::noinline]] double scaled_crossing(double u, double du, double w, double dw) {
    const double share = (du * 0.5) / (du * 0.5 - dw * 0.5);
    const double run = w - u;
    return std::isfinite(run) ? run * share + u : ((w * 0.5 - u * 0.5) * share + u * 0.5) * 2.0;
}

// A difference of finite operands overflowed: halved operands cross at the
// same time. Infinite or NaN operands keep their plain differences.
[[gnu::cold, gnu::noinline]] bool halved_cross_pieces(double u, double au, double bu, double w, double aw,
                                                       double bw, double& x) {
    if (std::isfinite(au) && std::isfinite(bu) && std::isfinite(aw) && std::isfinite(bw)) {
        return crossing_point(u, au * 0.5 - bu * 0.5, w, aw * 0.5 - bw * 0.5, x);
    }
    return crossing_point(u, au - bu, w, aw - bw, x);
}

[[gnu::cold, gnu::noinline]] bool scaled_meeting_value(double lv, double rv, double lu, double ru, double& value) {
    if (!std::isfinite(lv) || !std::isfinite(rv) || !std::isfinite(lu) || !std::isfinite(ru)) return false;
    const double dv = rv * 0.5 - lv * 0.5;
    const double du = ru * 0.5 - lu * 0.5;
    if (dv == 0.0 || du == 0.0 || (dv < 0.0) == (du < 0.0)) return false;
    const double share = (dv * 0.5) / (dv * 0.5 - du * 0.5);
    const double half = (ru * 0.5 - rv * 0.5) * share + rv * 0.5;
    // The meeting value lies between the right operand's two ends.
    value = std::clamp(half * 2.0, std::min(rv, ru), std::max(rv, ru));
    return true;
}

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
std::size_t edge_crossings(double u, double pa, double pb, double w, double ea, double eb, double im,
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
constexpr double kModerate = 0x1p500;

#if defined(__SSE2__)
// The lanes where the plain crossing form finds a crossing of (au, bu) at u
// and (aw, bw) at w, all moderate or the b's infinite (then the differences
// are infinite of one sign, which never cross, as in cross_pieces), at x.
inline __m128d crossing_lanes(__m128d u, __m128d w, __m128d run, __m128d au, __m128d bu, __m128d aw, __m128d bw,
                              __m128d& x) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d du = _mm_sub_pd(au, bu), dw = _mm_sub_pd(aw, bw);
    const __m128d opposite =
        _mm_and_pd(_mm_xor_pd(_mm_cmplt_pd(du, zero), _mm_cmplt_pd(dw, zero)),
                   _mm_and_pd(_mm_cmpneq_pd(du, zero), _mm_cmpneq_pd(dw, zero)));
    x = _mm_add_pd(_mm_div_pd(_mm_mul_pd(run, du), _mm_sub_pd(du, dw)), u);
    return _mm_and_pd(opposite, _mm_and_pd(_mm_cmpgt_pd(x, u), _mm_cmplt_pd(x, w)));
}
#endif

// A block of gaps' points in time order: each gap's kept crossings
// (found[k][g] where bit k of kept[g] is set, in that order) and then the
// point ending the gap, at time at[g] with the value folded from w[g] and its
// edges lower[g], upper[g]. Per crossing, its gap (high half) and its place
// among the points go to `crossings`, for its value to be filled in. Returns
// the number of crossings; `count` is set to the number of points. Branch
// free: a crossing not kept is written and then overwritten.
template <Extremum kind>
std::size_t block_points(const double* at, const double* w, const double* lower, const double* upper,
                         const double* const (&found)[3], const std::uint8_t* kept, std::size_t gaps, double* times,
                         double* values, std::uint64_t* crossings, std::size_t& count) {
    std::size_t p = 0, q = 0;
    for (std::size_t g = 0; g < gaps; ++g) {
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t keep = kept[g] >> k & 1u;
            times[p] = found[k][g];
            crossings[q] = static_cast<std::uint64_t>(g) << 32 | p;
            p += keep;
            q += keep;
        }
        times[p] = at[g];
        values[p] = pick<kind>(w[g], pick<kind>(lower[g], upper[g]));
        ++p;
    }
    count = p;
    return q;
}

// The crossings edge_crossings finds in `count` consecutive gaps, gap g
// from time t[g] (edges ea[g], eb[g]) to t[g + 1] (edges ea[g + 1],
// eb[g + 1]) with the interior im[g]: found[k][g] for k < 3, and bit k of
// kept[g] set where found[k][g] is kept (the kept ones come first and
// ascend). Gaps whose edges are moderate and whose interior is moderate or
// infinite go two at a time through lanes, one gap per lane, with cross's
// own arithmetic (so the same bits), kept by masks, sorted by a network of
// min/max and thinned where equal: no branch on the data. A crossing lies
// strictly inside its gap, so it is never -0 and IEEE order is plain <; the
// ones not kept sort last as +inf. Other gaps, and every gap where the runs
// are not moderate (`lanes` false) or the target has no SSE2, go through
// edge_crossings.
void block_crossings(const double* t, const double* ea, const double* eb, const double* im, std::size_t count,
                     bool lanes, double* const (&found)[3], std::uint8_t* kept) {
    auto one = [&](std::size_t g) {
        double x[3] = {0.0, 0.0, 0.0};
        const std::size_t n = edge_crossings(t[g], ea[g], eb[g], t[g + 1], ea[g + 1], eb[g + 1], im[g], x);
        for (std::size_t k = 0; k < 3; ++k) found[k][g] = x[k];
        kept[g] = static_cast<std::uint8_t>((1u << n) - 1u);
    };
    std::size_t g = 0;
#if defined(__SSE2__)
    if (lanes) {
        const __m128d sign = _mm_set1_pd(-0.0), moderate = _mm_set1_pd(kModerate);
        const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
        auto small = [&](__m128d x) { return _mm_cmplt_pd(_mm_andnot_pd(sign, x), moderate); };
        auto last_if = [&](__m128d keep, __m128d x) { return _mm_or_pd(_mm_and_pd(keep, x), _mm_andnot_pd(keep, inf)); };
        for (; g + 2 <= count; g += 2) {
            const __m128d u = _mm_loadu_pd(t + g), w = _mm_loadu_pd(t + g + 1);
            const __m128d pa = _mm_loadu_pd(ea + g), qa = _mm_loadu_pd(ea + g + 1);
            const __m128d pb = _mm_loadu_pd(eb + g), qb = _mm_loadu_pd(eb + g + 1);
            const __m128d in = _mm_loadu_pd(im + g);
            const __m128d fit = _mm_and_pd(_mm_and_pd(_mm_and_pd(small(pa), small(qa)), _mm_and_pd(small(pb), small(qb))),
                                           _mm_or_pd(small(in), _mm_cmpeq_pd(_mm_andnot_pd(sign, in), inf)));
            const __m128d run = _mm_sub_pd(w, u);
            __m128d x0, x1, x2;
            const __m128d k0 = crossing_lanes(u, w, run, pa, pb, qa, qb, x0);
            const __m128d k1 = crossing_lanes(u, w, run, pa, in, qa, in, x1);
            const __m128d k2 = crossing_lanes(u, w, run, pb, in, qb, in, x2);
            const __m128d a0 = last_if(k0, x0), a1 = last_if(k1, x1), a2 = last_if(k2, x2);
            const __m128d lo = _mm_min_pd(a0, a1), hi = _mm_max_pd(a0, a1);
            const __m128d s0 = _mm_min_pd(lo, a2), top = _mm_max_pd(lo, a2);
            const __m128d s1 = _mm_min_pd(hi, top), s2 = _mm_max_pd(hi, top);
            _mm_storeu_pd(found[0] + g, s0);
            _mm_storeu_pd(found[1] + g, s1);
            _mm_storeu_pd(found[2] + g, s2);
            const int keep0 = _mm_movemask_pd(_mm_cmplt_pd(s0, inf));
            const int keep1 = _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(s1, inf), _mm_cmpneq_pd(s1, s0)));
            const int keep2 = _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(s2, inf), _mm_cmpneq_pd(s2, s1)));
            kept[g] = static_cast<std::uint8_t>((keep0 & 1) | (keep1 & 1) << 1 | (keep2 & 1) << 2);
            kept[g + 1] = static_cast<std::uint8_t>((keep0 >> 1) | (keep1 >> 1) << 1 | (keep2 >> 1) << 2);
            const int misfit = ~_mm_movemask_pd(fit) & 3;
            if (misfit != 0) [[unlikely]] {
                if (misfit & 1) one(g);
                if (misfit & 2) one(g + 1);
            }
        }
    }
#else
    (void)lanes;
#endif
    for (; g < count; ++g) one(g);
}

// Where the straight pieces of a left operand L and a right operand R meet
// between two points v and u, from their values lv, rv at v and lu, ru at
// u, all finite: when R - L is non-zero at both ends and changes sign,
// `value` is R there, (ru - rv) * (dv / (dv - du)) + rv with dv = rv - lv and
// du = ru - lu, or its scaled form when that overflows. False otherwise.
inline bool meet(double lv, double rv, double lu, double ru, double& value) {
    const double dv = rv - lv;
    const double du = ru - lu;
    if (std::isfinite(dv) && std::isfinite(du)) [[likely]] {
        if (dv == 0.0 || du == 0.0 || (dv < 0.0) == (du < 0.0)) return false;
        const double gap = dv - du;
        value = (ru - rv) * (dv / gap) + rv;
        if (std::isfinite(gap) && std::isfinite(value)) [[likely]] return true;
    }
    return scaled_meeting_value(lv, rv, lu, ru, value);
}


}  // namespace

double pwl_segment_value(std::span<const double> times, std::span<const double> values,
                         std::size_t k, double x) {
    return segment_value(times.data(), values.data(), k, x);
}

double pwl_value_at(const PwlSignal& s, double x) { return value_at(s.times, s.values, x); }

void pwl_values_at(const PwlSignal& s, std::span<const double> xs, std::span<double> out) {
    pwl_values_at(s.times, s.values, xs, out);
}

void pwl_values_at(std::span<const double> times, std::span<const double> values, std::span<const double> xs,
                   std::span<double> out) {
    Cursor c(times, values);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = c.at(xs[i]);
}

void sort_and_thin(std::vector<double>& times) {
    if (strictly_increasing(times)) return;
    std::stable_sort(times.begin(), times.end(), total_less);
    thin_sorted(times);
}

void normalize_pwl(PwlSignal& s) {
    if (strictly_increasing(s.times)) return;
    std::vector<std::size_t> order(s.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return total_less(s.times[i], s.times[j]); });
    PwlSignal out;
    for (std::size_t i : order) {
        if (!out.times.empty() && s.times[i] == out.times.back()) continue;
        out.times.push_back(s.times[i]);
        out.values.push_back(s.values[i]);
    }
    s = std::move(out);
}

bool crossing_point(double u, double du, double w, double dw, double& x) { return cross(u, du, w, dw, x); }

namespace {

// The value of a min or max of two signals from their readings.
inline double combined(Combine op, double x, double y) {
    return op == Combine::Min ? min_ignoring_nan(x, y) : max_ignoring_nan(x, y);
}

}  // namespace

PwlSignal pwl_combine(const PwlSignal& a, const PwlSignal& b, Combine op) {
    std::vector<double> base = merge_times(a.times, b.times);
    std::vector<double> times = take_buffer();
    reserve_large(times, base.size() * 2);
    {
        Cursor ca(a), cb(b);
        double pa = 0.0, pb = 0.0;  // the operands at the previous time
        for (std::size_t i = 0; i < base.size(); ++i) {
            const double ya = ca.at(base[i]);
            const double yb = cb.at(base[i]);
            double x;
            if (i > 0 && cross_pieces(base[i - 1], pa, pb, base[i], ya, yb, x)) times.push_back(x);
            times.push_back(base[i]);
            pa = ya;
            pb = yb;
        }
    }
    give_buffer(std::move(base));
    PwlSignal out;
    out.times = std::move(times);
    out.values = take_buffer();
    resize_large(out.values, out.times.size());
    Cursor ca(a), cb(b);
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        const double x = ca.at(out.times[i]);
        const double y = cb.at(out.times[i]);
        out.values[i] = combined(op, x, y);
    }
    return out;
}

PwlSignal pwl_combine_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                                Combine op) {
    // pwl_combine merges the two lists of times into this one list and reads
    // both signals at each time and at each crossing between two: a reading
    // at a point is the point's value, or read_with's at a zero, and a
    // crossing lies strictly inside a segment, read off that segment.
    const double* t = times.data();
    const double* va = a.data();
    const double* vb = b.data();
    const std::size_t m = times.size();
    PwlSignal out{take_buffer(), take_buffer()};
    reserve_large(out.times, m * 2);
    reserve_large(out.values, m * 2);
    auto combine = [op](double x, double y) { return combined(op, x, y); };
    double pa = 0.0, pb = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double ya = read_with(t, va, m, k, t[k]);
        const double yb = read_with(t, vb, m, k, t[k]);
        double x;
        if (k > 0 && cross_pieces(t[k - 1], pa, pb, t[k], ya, yb, x)) {
            out.times.push_back(x);
            out.values.push_back(combine(segment_value(t, va, k - 1, x), segment_value(t, vb, k - 1, x)));
        }
        out.times.push_back(t[k]);
        out.values.push_back(combine(ya, yb));
        pa = ya;
        pb = yb;
    }
    return out;
}

PwlSignal abs_with_crossings(std::span<const double> times, std::span<const double> d, bool negate) {
    PwlSignal base{take_buffer(), take_buffer()};
    reserve_large(base.times, times.size());
    base.times.assign(times.begin(), times.end());
    reserve_large(base.values, d.size());
    base.values.assign(d.begin(), d.end());
    normalize_pwl(base);
    PwlSignal out{take_buffer(), take_buffer()};
    reserve_large(out.times, base.size() * 2);
    for (std::size_t i = 0; i < base.size(); ++i) {
        double x;
        if (i > 0 && cross(base.times[i - 1], base.values[i - 1], base.times[i], base.values[i], x)) {
            out.times.push_back(x);
        }
        out.times.push_back(base.times[i]);
    }
    resize_large(out.values, out.times.size());
    Cursor c(base);
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        const double v = std::fabs(c.at(out.times[i]));
        out.values[i] = negate ? -v : v;
    }
    detail::recycle(std::move(base));
    return out;
}

namespace {

// Whether a point of the ascending times is at -0.
bool has_negative_zero(std::span<const double> t) {
    const auto z = std::lower_bound(t.begin(), t.end(), 0.0);
    return z != t.end() && *z == 0.0 && std::signbit(*z);
}

// The candidate times of a window whose candidates are exactly the points of
// its operand (see points_are_candidates), handed out in order.
class PointTimes {
public:
    explicit PointTimes(const PwlSignal& s) : t_(s.times.data()), n_(s.size()) {}
    std::size_t bound() const { return n_; }
    bool next(double& c) {
        if (i_ == n_) return false;
        c = t_[i_++];
        return true;
    }

private:
    const double* t_;
    std::size_t n_;
    std::size_t i_ = 0;
};

// Whether a[q] - d == b[q] for every q < len: two at a time where SSE2 is
// at hand, without a branch per value.
bool all_shifted_onto(const double* a, const double* b, double d, std::size_t len) {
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

// Whether the window's candidate times (the ends of the operand's point
// times t and every point time minus a or minus b that lands inside them,
// sorted and thinned) are exactly t, bit for bit: one offset is zero, every
// point time minus the other that lands inside the range is a point time,
// and no point is at -0 (which a zero offset could turn into +0).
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

bool points_are_candidates(std::span<const double> t, double a, double b) {
    if (!(a == 0.0 || b == 0.0)) return false;
    const double d = a == 0.0 ? b : a;
    if (has_negative_zero(t)) return false;
    return ShiftedOntoPoints(t, d).over(0, t.size());
}

// The window extremum in one forward pass over the candidates: at each one
// the edge values, the interior extremum at the midpoint of the gap before it
// and the crossings inside that gap, then the values at the crossings and at
// the candidate itself. Every reading (edges, interior) depends only on the
// time it is taken at, so each kind of reading keeps its own forward scan.
template <Extremum kind, class Candidates>
PwlSignal window_extremum(const PwlSignal& s, double a, double b, Candidates& cand) {
    PwlSignal out{take_buffer(), take_buffer()};
    // Random data adds about one crossing per two points; more grows the
    // lists.
    const std::size_t expected = std::min(cand.bound(), s.size()) * 2 + 16;
    reserve_large(out.times, expected);
    reserve_large(out.values, expected);

    Cursor ca(s), cb(s);  // edges at the candidates
    Interior<kind> mid(s, a, b), inner(s, a, b);
    double u = 0.0;
    (void)cand.next(u);  // there is always a first candidate
    double pa = ca.at(u + a), pb = cb.at(u + b);
    append_point(out, u, pick<kind>(inner.at(u), pick<kind>(pa, pb)));
    double w;
    while (cand.next(w)) {
        // The edges at the crossings inside (u, w) are read on from where
        // those at u were.
        Cursor xa = ca, xb = cb;
        const double ea = ca.at(w + a);
        const double eb = cb.at(w + b);
        const double im = mid.at((w - u) * 0.5 + u);
        double found[3];
        const std::size_t count = edge_crossings(u, pa, pb, w, ea, eb, im, found);
        for (std::size_t k = 0; k < count; ++k) {
            const double c = found[k];
            const double edges = pick<kind>(xa.at(c + a), xb.at(c + b));
            append_point(out, c, pick<kind>(inner.at(c), edges));
        }
        append_point(out, w, pick<kind>(inner.at(w), pick<kind>(ea, eb)));
        u = w;
        pa = ea;
        pb = eb;
    }
    return out;
}

// window_extremum for a window from 0 (a = 0) whose candidates are the
// points of s: the same readings, with the positions they need found
// directly. The lower edge at a candidate is that point and at a crossing
// inside the gap before point j is on segment j - 1; the interior starts
// after the query time, at j inside the gap and at j + 1 at point j; the
// upper edge and the interior's end come from forward scans of the shifted
// times. A crossing c inside the gap (u, w) has c + b between u + b and
// w + b, so the first point at or after it lies between theirs.
//
// The gaps go in blocks of kGaps, in passes over each, so that the number
// of crossings per gap, a coin toss on noisy data, steers no branch: the
// first pass reads each candidate's edges and interiors; block_crossings
// finds the crossings of the block without branches; the next pass writes
// the candidates' points and the kept crossings' times at positions that
// advance by how many were kept; the last computes the crossings' values
// from a list of them. Each reading depends only on the time it is taken at
// (an interior only on the points it spans), so reading them in that order
// gives the values the gap-by-gap order gave.
template <Extremum kind>
PwlSignal window_extremum_from_zero(const PwlSignal& s, double b) {
    constexpr std::size_t kGaps = 1024;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const double* t = s.times.data();
    const double* v = s.values.data();
    const std::size_t m = s.size();
    PwlSignal out{take_buffer(), take_buffer()};
    const std::size_t expected = m * 2 + 16;
    reserve_large(out.times, expected);
    reserve_large(out.values, expected);
    // Interiors at the midpoints, at the candidates and at the crossings,
    // each read at ascending positions; about one window's points each.
    std::vector<double> mid_scratch, inner_scratch, cross_scratch;
    SlidingExtremum<kind> mid(v, mid_scratch), inner(v, inner_scratch), across(v, cross_scratch);
    // The first point at or after: w + b (candidates) and the midpoint plus b.
    std::size_t rw = 0, rm = 0;
    auto first_at_or_after = [&](std::size_t& r, double y) {
        while (r < m && t[r] < y) ++r;
        return r;
    };
    // The crossings without branches where the runs between points are
    // moderate (see block_crossings).
    const bool lanes = t[m - 1] - t[0] < kModerate;
    // Plain values (finite, non-zero and moderate) read at their own point
    // as themselves, and between points by the plain form of
    // segment_value, whose result is then finite.
    const bool plain = lanes && std::all_of(v, v + m, [](double x) {
        const double size = std::fabs(x);
        return size > 0.0 && size < kModerate;
    });
    // Reading at y from the first point r at or after it.
    auto read_from = [&](std::size_t r, double y) { return read_with(t, v, m, r < m && t[r] == y ? r : r - 1, y); };
    // The same over plain values, for y after the first point: past the
    // last point the last value, at a point its value, else the plain
    // interpolation between the points around y.
    auto read_plain = [&](std::size_t r, double y) {
        if (r == m) return v[m - 1];
        if (t[r] == y) return v[r];
        return v[r - 1] + ((y - t[r - 1]) * (v[r] - v[r - 1])) / (t[r] - t[r - 1]);
    };

    // One block: its points and crossings in order; the edges at its
    // candidates, from the one before the block on; per gap the first point
    // at or after w + b (from the gap before the block on), the midpoint's
    // interior and where that interior ends when it starts at j (kNone
    // otherwise), the interior at the candidate, the three crossings found
    // and which are kept (bit k for the k-th); per kept crossing its gap in
    // the block (high half) and its place among the block's points.
    std::vector<double> times(4 * kGaps), values(4 * kGaps), lower(kGaps + 1), upper(kGaps + 1);
    std::vector<double> im_value(kGaps), at_w(kGaps), found_at(3 * kGaps);
    double* const found[3] = {found_at.data(), found_at.data() + kGaps, found_at.data() + 2 * kGaps};
    std::vector<std::size_t> ends(kGaps + 1), im_end(kGaps);
    std::vector<std::uint8_t> kept(kGaps);
    std::vector<std::uint64_t> crossings(3 * kGaps);

    double u = t[0];
    {
        const double hi = u + b;
        const std::size_t e = first_at_or_after(rw, hi);
        lower[0] = v[0];
        upper[0] = read_from(e, hi);
        append_point(out, u, pick<kind>(inner.over(1, e), pick<kind>(lower[0], upper[0])));
        ends[0] = e;
    }
    for (std::size_t j0 = 1; j0 < m; j0 += kGaps) {
        const std::size_t gaps = std::min(m, j0 + kGaps) - j0;
        for (std::size_t g = 0; g < gaps; ++g) {
            const std::size_t j = j0 + g;
            const double w = t[j];
            const double hw = w + b;
            const std::size_t ew = first_at_or_after(rw, hw);
            lower[g + 1] = plain ? v[j] : read_with(t, v, m, j, w);
            upper[g + 1] = plain ? read_plain(ew, hw) : read_from(ew, hw);
            const double mm = (w - u) * 0.5 + u;
            const std::size_t lm = mm < w ? j : j + 1;
            const double hm = mm + b;
            // The interior at w spans the points after it up to ew; at the
            // midpoint it starts at j, or at j + 1 when the midpoint rounds
            // to w, and ends at the first point at or after hm, which is ew
            // unless the point before ew is at or after hm. Where it spans
            // one point more than at w, it folds that point in front, as the
            // sliding extremum would.
            const double iw = inner.over(j + 1, ew);
            double im;
            std::size_t em;
            if (ew == 0 || t[ew - 1] < hm) [[likely]] {
                em = ew;
                im = lm == j ? (j < ew ? earlier_if_better<kind>(v[j], iw) : iw) : iw;
            } else {
                em = first_at_or_after(rm, hm);
                im = mid.over(lm, em);
            }
            ends[g + 1] = ew;
            im_value[g] = im;
            im_end[g] = lm == j ? em : kNone;
            at_w[g] = iw;
            u = w;
        }
        block_crossings(t + j0 - 1, lower.data(), upper.data(), im_value.data(), gaps, lanes, found, kept.data());
        std::size_t p = 0;
        const std::size_t q = block_points<kind>(t + j0, at_w.data(), lower.data() + 1, upper.data() + 1, found,
                                                 kept.data(), gaps, times.data(), values.data(), crossings.data(), p);
        for (std::size_t k = 0; k < q; ++k) {
            const std::size_t g = static_cast<std::size_t>(crossings[k] >> 32);
            const std::size_t at = static_cast<std::size_t>(crossings[k] & 0xffffffffu);
            const std::size_t j = j0 + g;
            const double c = times[at];
            const double hc = c + b;
            std::size_t ec = ends[g];
            while (ec < ends[g + 1] && t[ec] < hc) ++ec;
            const double interior = im_end[g] == ec ? im_value[g] : across.over(j, ec);
            // c lies strictly inside segment j - 1.
            const double edge = plain ? v[j - 1] + ((c - t[j - 1]) * (v[j] - v[j - 1])) / (t[j] - t[j - 1])
                                      : segment_value(t, v, j - 1, c);
            values[at] = pick<kind>(interior, pick<kind>(edge, plain ? read_plain(ec, hc) : read_from(ec, hc)));
        }
        ends[0] = ends[gaps];
        lower[0] = lower[gaps];
        upper[0] = upper[gaps];
        append_points(out, times.data(), values.data(), p);
    }
    return out;
}

// window_extremum for a window up to 0 (b = 0, a < 0) whose candidates are
// the points of s: window_extremum_from_zero's passes, mirrored. The upper
// edge at a candidate is that point and at a crossing inside the gap before
// point j is on segment j - 1; the interior ends before j at both (every
// point before a time inside the gap is at or before its start); the lower
// edge and the interior's start, the first point after the query time plus
// a, come from forward scans of the shifted times. A crossing c inside the
// gap (u, w) has c + a between u + a and w + a, so the first point after it
// lies between theirs.
template <Extremum kind>
PwlSignal window_extremum_up_to_zero(const PwlSignal& s, double a) {
    constexpr std::size_t kGaps = 1024;
    const double* t = s.times.data();
    const double* v = s.values.data();
    const std::size_t m = s.size();
    PwlSignal out{take_buffer(), take_buffer()};
    const std::size_t expected = m * 2 + 16;
    reserve_large(out.times, expected);
    reserve_large(out.values, expected);
    // Interiors at the candidates, at the midpoints and at the crossings,
    // each read at ascending positions; about one window's points each.
    std::vector<double> mid_scratch, inner_scratch, cross_scratch;
    SlidingExtremum<kind> mid(v, mid_scratch), inner(v, inner_scratch), across(v, cross_scratch);
    // The first point after: w + a (candidates) and the midpoint plus a.
    std::size_t rw = 0, rm = 0;
    auto first_after = [&](std::size_t& r, double y) {
        while (r < m && t[r] <= y) ++r;
        return r;
    };
    const bool lanes = t[m - 1] - t[0] < kModerate;
    // Reading at y from the first point r after it (the last at or before
    // it is r - 1; none when y lies before the first point).
    auto read_from = [&](std::size_t r, double y) { return read_with(t, v, m, r == 0 ? 0 : r - 1, y); };
    // Plain values (finite, non-zero and moderate) read at their own point
    // as themselves, and between points by the plain form of
    // segment_value, whose result is then finite: the same reading over
    // them, before the first point the first value, past the last the last.
    const bool plain = lanes && std::all_of(v, v + m, [](double x) {
        const double size = std::fabs(x);
        return size > 0.0 && size < kModerate;
    });
    auto read_plain = [&](std::size_t r, double y) {
        if (r == 0) return v[0];
        if (r == m) return v[m - 1];
        const std::size_t k = r - 1;
        if (t[k] == y) return v[k];
        return v[k] + ((y - t[k]) * (v[r] - v[k])) / (t[r] - t[k]);
    };

    // One block, as in window_extremum_from_zero; per gap the first point
    // after w + a (from the gap before the block on), the midpoint's
    // interior and where it starts.
    std::vector<double> times(4 * kGaps), values(4 * kGaps), lower(kGaps + 1), upper(kGaps + 1);
    std::vector<double> im_value(kGaps), at_w(kGaps), found_at(3 * kGaps);
    double* const found[3] = {found_at.data(), found_at.data() + kGaps, found_at.data() + 2 * kGaps};
    std::vector<std::size_t> starts(kGaps + 1), im_start(kGaps);
    std::vector<std::uint8_t> kept(kGaps);
    std::vector<std::uint64_t> crossings(3 * kGaps);

    double u = t[0];
    {
        const double lo = u + a;
        const std::size_t l = first_after(rw, lo);
        lower[0] = read_from(l, lo);
        upper[0] = read_with(t, v, m, 0, u);
        append_point(out, u, pick<kind>(inner.over(l, 0), pick<kind>(lower[0], upper[0])));
        starts[0] = l;
    }
    for (std::size_t j0 = 1; j0 < m; j0 += kGaps) {
        const std::size_t gaps = std::min(m, j0 + kGaps) - j0;
        for (std::size_t g = 0; g < gaps; ++g) {
            const std::size_t j = j0 + g;
            const double w = t[j];
            const double lo = w + a;
            const std::size_t l = first_after(rw, lo);
            lower[g + 1] = plain ? read_plain(l, lo) : read_from(l, lo);
            upper[g + 1] = plain ? v[j] : read_with(t, v, m, j, w);
            const double mm = (w - u) * 0.5 + u;
            const double ml = mm + a;
            // The interior at w spans the points after w + a up to j; at the
            // midpoint it starts at the first point after ml, which is l
            // unless the point before l is after ml. Where it spans that
            // one point more, it folds it in front, as the sliding extremum
            // would.
            const double iw = inner.over(l, j);
            double im;
            std::size_t sm;
            if (l == 0 || t[l - 1] <= ml) {
                sm = l;
                im = iw;
            } else if (l == 1 || t[l - 2] <= ml) {
                sm = l - 1;
                im = sm < j ? earlier_if_better<kind>(v[sm], iw) : iw;
            } else {
                sm = first_after(rm, ml);
                im = mid.over(sm, j);
            }
            starts[g + 1] = l;
            im_value[g] = im;
            im_start[g] = sm;
            at_w[g] = iw;
            u = w;
        }
        block_crossings(t + j0 - 1, lower.data(), upper.data(), im_value.data(), gaps, lanes, found, kept.data());
        std::size_t p = 0;
        const std::size_t q = block_points<kind>(t + j0, at_w.data(), lower.data() + 1, upper.data() + 1, found,
                                                 kept.data(), gaps, times.data(), values.data(), crossings.data(), p);
        for (std::size_t k = 0; k < q; ++k) {
            const std::size_t g = static_cast<std::size_t>(crossings[k] >> 32);
            const std::size_t at = static_cast<std::size_t>(crossings[k] & 0xffffffffu);
            const std::size_t j = j0 + g;
            const double c = times[at];
            const double lc = c + a;
            std::size_t l = starts[g];
            while (l < starts[g + 1] && t[l] <= lc) ++l;
            const double interior = im_start[g] == l ? im_value[g] : across.over(l, j);
            // c lies strictly inside segment j - 1.
            const double edge = plain ? v[j - 1] + ((c - t[j - 1]) * (v[j] - v[j - 1])) / (t[j] - t[j - 1])
                                      : segment_value(t, v, j - 1, c);
            values[at] = pick<kind>(interior, pick<kind>(plain ? read_plain(l, lc) : read_from(l, lc), edge));
        }
        starts[0] = starts[gaps];
        lower[0] = lower[gaps];
        upper[0] = upper[gaps];
        append_points(out, times.data(), values.data(), p);
    }
    return out;
}

// The window extremum, its candidates taken straight from the points of s
// where they are exactly those (a window from 0 or up to 0 over an operand
// whose points every shift maps onto points), from the streamed merge
// otherwise: the same list either way.
template <Extremum kind>
PwlSignal window_extremum(const PwlSignal& s, double a, double b) {
    if (points_are_candidates(s.times, a, b)) {
        if (a == 0.0 && s.size() >= 2) return window_extremum_from_zero<kind>(s, b);
        if (b == 0.0 && s.size() >= 2) return window_extremum_up_to_zero<kind>(s, a);
        PointTimes cand(s);
        return window_extremum<kind>(s, a, b, cand);
    }
    const double ends[2] = {s.times.front(), s.times.back()};
    CandidateTimes cand(ends, s.times, ends[0], ends[1], a, b);
    return window_extremum<kind>(s, a, b, cand);
}

}  // namespace

PwlSignal pwl_window_extremum(const PwlSignal& s, Extremum kind, double a, double b) {
    return kind == Extremum::Max ? window_extremum<Extremum::Max>(s, a, b)
                                 : window_extremum<Extremum::Min>(s, a, b);
}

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
template <Extremum kind, bool zero_lower>
bool window_extremum_at_zero(const PwlSignal& s, double a, double b, std::span<const double> xs,
                             std::span<double> out) {
    const double* t = s.times.data();
    const double* v = s.values.data();
    const std::size_t m = s.size();
    const double first = t[0], last = t[m - 1];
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
    if (a == 0.0) return window_extremum_at_zero<kind, true>(s, a, b, xs, out);
    if (b == 0.0) return window_extremum_at_zero<kind, false>(s, a, b, xs, out);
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

// The bits of x when it is a zero (only its sign bit then), else 0: or-ed
// over values, non-zero when one of them is -0, without a branch per value.
inline std::uint64_t zero_sign(double x) { return x == 0.0 ? std::bit_cast<std::uint64_t>(x) : 0; }

}  // namespace

bool has_negative_zero_value(const double* from, const double* to) {
    std::uint64_t found = 0;
    for (const double* x = from; x < to; ++x) found |= zero_sign(*x);
    return found != 0;
}

namespace {

// Samples whose window edges are found, and whose windows are folded, before
// their edge readings are added: the chunk's edge positions and outputs stay
// in cache between the passes.
constexpr std::size_t kPointChunk = 4096;
// Samples whose edges are checked at once against the guess that each moves
// on by one point.
constexpr std::size_t kEdgeGuess = 64;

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
bool edges_at_guess(const double* t, const double* g, std::size_t len, double other, bool at_or_after,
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

namespace {

// cross's plain form without a branch on the data: whether (u, du) and
// (w, dw) cross, at x, where `odd` stays false; `odd` is set where the plain
// form may not be the one cross takes (an overflow or a non-finite
// difference), and the caller asks cross itself.
inline bool plain_cross(double u, double du, double w, double dw, double& x, bool& odd) {
    const double scaled = (w - u) * du;
    const double gap = du - dw;
    x = scaled / gap + u;
    const bool opposite = (du != 0.0) & (dw != 0.0) & ((du < 0.0) != (dw < 0.0));
    odd = opposite & !(std::isfinite(scaled) & std::isfinite(gap));
    return opposite & (u < x) & (x < w);
}

// segment_value's plain form at x strictly inside the segment from (u, p)
// to (w, q), finite ends; `odd` is set where it is not the one
// segment_value takes.
inline double plain_segment_value(double u, double p, double w, double q, double x, bool& odd) {
    const double run = w - u;
    const double value = p + ((x - u) * (q - p)) / run;
    odd |= !(std::isfinite(value) & std::isfinite(run));
    return value;
}

// Whether every upper edge t[i] + b (b >= 0) is a point time or lies past
// the last one.
bool upper_edges_on_points(const double* t, std::size_t m, double b) {
    EdgePositions upper(t, m, b, true);
    std::vector<std::size_t> breaks = detail::take_index_buffer();
    bool on_points = true;
    for (std::size_t c0 = 0; c0 < m && on_points; c0 += kPointChunk) {
        const std::size_t c1 = std::min(m, c0 + kPointChunk);
        breaks.clear();
        if (upper.fill(c0, c1, breaks)) continue;
        const std::size_t* qe = upper.q.data() - c0;
        for (std::size_t i = c0; i < c1; ++i) {
            const std::size_t e = qe[i];
            on_points &= e == m || t[e < m ? e : m - 1] == t[i] + b;
        }
    }
    detail::give_index_buffer(std::move(breaks));
    return on_points;
}

// The window from 0 over [t, t + b] of a signal whose points are the points
// (t[k], v[k]) and at most one crossing inside each gap, h[k] the fold of
// gap k's crossing (from t[k - 1] to t[k]) with v[k] (v[k] where there is
// none), read at the times t, where the caller has shown that the signal
// reads v[k] at t[k] and that no value or crossing value is zero or NaN:
// then every grouping of a window's values gives the same bits, and a
// window that holds whole gaps only, its upper edge a point time or past
// the last one, folds v[i] and h over the gaps after t[i] up to its edge.
// False where an edge lies between two points or a time is -0 (m >= 2).
template <Extremum kind>
bool window_from_zero_over_gaps(const double* t, const double* v, const double* h, std::size_t m, double b,
                                double* out) {
    if (!(b >= 0.0) || has_negative_zero({t, m}) || !upper_edges_on_points(t, m, b)) return false;
    std::vector<double> scratch = detail::take_buffer();
    SlidingExtremum<kind> extremum(h, scratch);
    std::size_t r = 0;  // the first point at or after t[i] + b
    for (std::size_t i = 0; i < m; ++i) {
        const double hi = t[i] + b;
        while (r < m && t[r] < hi) ++r;
        const std::size_t e = r < m ? r : m - 1;
        out[i] = pick<kind>(v[i], extremum.over(i + 1, e + 1));
    }
    detail::give_buffer(std::move(scratch));
    return true;
}

// The window from 0 over [t, t + b] of a signal whose points are the points
// (t[k], v[k]) and crossings between them, read at the times t, where the
// caller has shown that the signal reads v[k] at t[k] and that every
// crossing is strictly beaten, in the window's order, by an end of its gap:
// then a window that holds whole gaps only, its upper edge a point time or
// past the last one, has the extremum, and of equal values the same one, as
// over the points alone, so out is the window over the signal through the
// points. False where an edge lies between two points or a time is -0 (m
// >= 2).
bool window_from_zero_beside_crossings(std::span<const double> times, std::span<const double> v, Extremum kind,
                                       double b, std::span<double> out, bool* negative_zero) {
    const double* t = times.data();
    const std::size_t m = times.size();
    const auto zero = std::lower_bound(times.begin(), times.end(), 0.0);
    if (!(b >= 0.0) || (zero != times.end() && *zero == 0.0 && std::signbit(*zero))) return false;
    if (!upper_edges_on_points(t, m, b)) return false;
    bool zeros = true, held = false;
    const bool ok = kind == Extremum::Max
                        ? window_extremum_at_points<Extremum::Max>(times, v, 0.0, b, out, zeros, held)
                        : window_extremum_at_points<Extremum::Min>(times, v, 0.0, b, out, zeros, held);
    if (negative_zero) *negative_zero = zeros;
    return ok;
}

}  // namespace

bool pwl_window_over_abs_at_points(std::span<const double> times, std::span<const double> d, bool negate,
                                   Extremum kind, double b, std::span<double> out, bool* negative_zero) {
    const double* t = times.data();
    const std::size_t m = times.size();
    if (m < 2 || (kind == Extremum::Min) != negate) return false;
    // The crossings, found and read as abs_with_crossings finds and reads
    // them: each must lie strictly nearer zero than the larger end of its
    // gap.
    bool harmless = true;
    for (std::size_t k = 0; k + 1 < m; ++k) {
        double x;
        bool odd, odd_value = false;
        const bool crossing = plain_cross(t[k], d[k], t[k + 1], d[k + 1], x, odd);
        double c = std::fabs(plain_segment_value(t[k], d[k], t[k + 1], d[k + 1], x, odd_value));
        const double end = std::max(std::fabs(d[k]), std::fabs(d[k + 1]));
        if (odd | (crossing & odd_value)) [[unlikely]] {
            if (!cross(t[k], d[k], t[k + 1], d[k + 1], x)) continue;
            c = std::fabs(segment_value(t, d.data(), k, x));
            harmless &= c < end;
            continue;
        }
        harmless &= !crossing | (c < end);
    }
    if (!harmless) return false;
    // The signal's readings and points at the times are those of the signal
    // through the points (t[k], -|d[k]|) (|d[k]| when not negated): a zero
    // there has no crossing after it, so the next point is the same.
    std::vector<double> v = detail::take_buffer_of_size(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double a = std::fabs(d[k]);
        v[k] = negate ? -a : a;
    }
    const bool ok = window_from_zero_beside_crossings(times, v, kind, b, out, negative_zero);
    detail::give_buffer(std::move(v));
    return ok;
}

bool pwl_window_over_combined_at_points(std::span<const double> times, std::span<const double> a,
                                        std::span<const double> b, Combine op, Extremum kind, double wb,
                                        std::span<double> out, bool* negative_zero) {
    const double* t = times.data();
    const double* va = a.data();
    const double* vb = b.data();
    const std::size_t m = times.size();
    if (m < 2) return false;
    const bool own_kind = (kind == Extremum::Min) == (op == Combine::Min);
    auto combine = [op](double x, double y) { return combined(op, x, y); };
    // The points and crossings pwl_combine_at_points gives. A window of the
    // combination's own kind passes over each crossing strictly beaten by
    // an end of its gap: the min of two straight pieces peaks where they
    // cross (the max dips), so the rounding alone could bring it level with
    // an end. The other kind, or where a crossing is not beaten, folds each
    // gap's crossing with the point after it, h[k], and needs every value
    // and crossing value to be neither zero nor NaN (`plain`).
    std::vector<double> v = detail::take_buffer_of_size(m);
    std::vector<double> h;
    bool harmless = true, plain = true;
    auto beaten = [kind](double c, double p, double q) {
        return kind == Extremum::Min ? (c > p) | (c > q) : (c < p) | (c < q);
    };
    auto ordinary = [](double x) { return (x != 0.0) & (x == x); };
    auto with_crossing = [kind](double c, double w) {
        return kind == Extremum::Max ? max_ignoring_nan(c, w) : min_ignoring_nan(c, w);
    };
    // One pass over the gaps; `fold` also keeps h and `plain`, which only
    // the fold over gaps reads.
    auto scan = [&](auto fold_tag) {
        constexpr bool fold = decltype(fold_tag)::value;
        harmless = true;
        if (has_negative_zero_value(va + 1, va + m - 1) || has_negative_zero_value(vb + 1, vb + m - 1)) {
            double pa = 0.0, pb = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const double ya = read_with(t, va, m, k, t[k]);
                const double yb = read_with(t, vb, m, k, t[k]);
                v[k] = combine(ya, yb);
                if constexpr (fold) {
                    h[k] = v[k];
                    plain &= ordinary(v[k]);
                }
                double x;
                if (k > 0 && cross_pieces(t[k - 1], pa, pb, t[k], ya, yb, x)) {
                    const double c = combine(segment_value(t, va, k - 1, x), segment_value(t, vb, k - 1, x));
                    harmless &= beaten(c, v[k - 1], v[k]);
                    if constexpr (fold) {
                        plain &= ordinary(c);
                        h[k] = with_crossing(c, v[k]);
                    }
                }
                pa = ya;
                pb = yb;
            }
        } else {
            // Every reading at a point is the point's value; the plain forms
            // without a branch, and cross_pieces and segment_value themselves
            // where those may differ.
            v[0] = combine(va[0], vb[0]);
            if constexpr (fold) {
                h[0] = v[0];
                plain &= ordinary(v[0]);
            }
            for (std::size_t k = 1; k < m; ++k) {
                const double u = t[k - 1], w = t[k];
                const double pa = va[k - 1], pb = vb[k - 1], ya = va[k], yb = vb[k];
                v[k] = combine(ya, yb);
                if constexpr (fold) plain &= ordinary(v[k]);
                double x;
                bool odd, odd_value = false;
                bool crossing = plain_cross(u, pa - pb, w, ya - yb, x, odd);
                double c = combine(plain_segment_value(u, pa, w, ya, x, odd_value),
                                   plain_segment_value(u, pb, w, yb, x, odd_value));
                if (odd | (crossing & odd_value)) [[unlikely]] {
                    crossing = cross_pieces(u, pa, pb, w, ya, yb, x);
                    if (crossing) c = combine(segment_value(t, va, k - 1, x), segment_value(t, vb, k - 1, x));
                }
                harmless &= (!crossing) | beaten(c, v[k - 1], v[k]);
                if constexpr (fold) {
                    plain &= (!crossing) | ordinary(c);
                    h[k] = crossing ? with_crossing(c, v[k]) : v[k];
                }
            }
        }
    };
    if (own_kind) {
        scan(std::false_type{});
    }
    if (!own_kind || !harmless) {
        h = detail::take_buffer_of_size(m);
        scan(std::true_type{});
    }
    bool ok;
    if (own_kind && harmless) {
        // A -0 between the first and the last point reads as -0 or +0
        // depending on the next point, which may be a crossing.
        ok = !has_negative_zero_value(v.data() + 1, v.data() + m - 1) &&
             window_from_zero_beside_crossings(times, v, kind, wb, out, negative_zero);
    } else {
        ok = plain && (kind == Extremum::Max ? window_from_zero_over_gaps<Extremum::Max>(t, v.data(), h.data(), m, wb,
                                                                                         out.data())
                                             : window_from_zero_over_gaps<Extremum::Min>(t, v.data(), h.data(), m, wb,
                                                                                         out.data()));
        // No value folded is a zero.
        if (ok && negative_zero) *negative_zero = false;
    }
    detail::give_buffer(std::move(v));
    if (h.capacity() > 0) detail::give_buffer(std::move(h));
    return ok;
}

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

namespace {

// Whether every value is finite, non-zero and moderate: two at a time where
// SSE2 is at hand, without a branch per value (NaN fails both comparisons).
bool all_plain(const double* v, std::size_t m) {
    std::size_t k = 0;
    bool plain = true;
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0), zero = _mm_setzero_pd(), moderate = _mm_set1_pd(kModerate);
    __m128d fit = _mm_cmpeq_pd(zero, zero);
    for (; k + 2 <= m; k += 2) {
        const __m128d size = _mm_andnot_pd(sign, _mm_loadu_pd(v + k));
        fit = _mm_and_pd(fit, _mm_and_pd(_mm_cmpgt_pd(size, zero), _mm_cmplt_pd(size, moderate)));
    }
    plain = _mm_movemask_pd(fit) == 3;
#endif
    for (; k < m; ++k) {
        const double size = std::fabs(v[k]);
        plain &= (size > 0.0) & (size < kModerate);
    }
    return plain;
}

// Whether the plain segment form v_p + ((x - t_p) * (v_q - v_p)) / run,
// run = t_q - t_p, read strictly inside a segment of plain values, may round
// past its end v_q = q to below `bound` (q < p). x - t_p is not above the
// run, so the form errs by a few units in the last place of |v_p| + |v_q|,
// and, where the product underflows, by half the smallest subnormal divided
// by the run (the division of a short run scales that up) plus one more
// half where the quotient is subnormal: each well inside its term of the
// margin q - bound is held to here, (|p| + |q|) 2^-48 + 2^-1060 + 2^-1068 /
// run. The last term is compared multiplied by the run, since a quotient of
// subnormal size would take the processor's slow path on every gap; the
// rounding of that test is far inside the slack of each term.
inline bool may_round_below(double p, double q, double run, double bound) {
    return (q - (std::fabs(p) + std::fabs(q)) * 0x1p-48 - 0x1p-1060 - bound) * run < 0x1p-1068;
}

// The nested windows of pwl_nested_windows_at_points over the points (t[k],
// v[k]) (m >= 2, plain values, moderate runs, no point at -0, and the inner
// window's candidates the points themselves), for the first `count` of them.
//
// The inner window's signal W, as window_extremum_from_zero builds it, has a
// point at every t_j and, inside the gap before t_j, the crossings it inserts
// there. Where every inner edge t_j + b1 and every outer edge t_i + b2 is a
// point time or lies past the last one, W_j is the extremum of v over [j,
// E_j] (E_j the edge's point, the last one past the end), and the outer
// window at t_i folds W_i and, for each gap j in (i, k] (t_k its edge), the
// crossings inside the gap and W_j: with h_j that fold per gap, a sliding
// extremum over h. Every value here is a finite non-zero operand value or a
// crossing's value (finite; +0 at most), so each fold is the extremum of the
// values it covers whatever the grouping: the bits the whole signal's
// readings have.
//
// Most gaps' crossings cannot decide an outer window, which always folds
// both W_{j-1} and W_j with them; those of the rest are computed with
// window_extremum_from_zero's own arithmetic.
//   - Outer kind unlike the inner one (a maximum over minima, say): a
//     crossing's value is at most its interior, the minimum of v from j up to
//     the first point at or after c + b1. Either that covers E_{j-1}, or c +
//     b1 is t_{E_{j-1}} itself and the upper edge reads that point's value:
//     so it is at most B_j, the minimum of v over [j, E_{j-1}]. Where B_j is
//     not above the larger of W_{j-1} and W_j, no crossing of the gap changes
//     a maximum. (In exact arithmetic B_j exceeds both only where the window
//     value peaks inside the gap.)
//   - Outer kind like the inner one: a crossing's value is at least the
//     smaller of W_{j-1} and W_j, from its interior (a part of W_j's span) and
//     its two edge lines, save where an edge line falls towards its end and
//     the rounding of the plain form (may_round_below) could take it below:
//     only where that end lies within the margin of the smaller of W_{j-1}
//     and W_j.
//
// With a `fill`, the values come from it, held from a little before the
// chunk to the farthest inner edge the chunk reads (v points into that
// stretch, at the index of its first value), for every point (count == m,
// not checked).
template <Extremum inner, Extremum outer>
bool nested_windows_at_points(const double* t, const double* v, std::size_t m, double b1, double b2, double* out,
                              std::size_t count, bool checked, const PointValuesFill* fill = nullptr) {
    constexpr double inner_fill = SlidingExtremum<inner>::kFill;
    constexpr double outer_fill = SlidingExtremum<outer>::kFill;
    // Every value is a number (no NaN), and equal ones have the same bits:
    // plain comparisons.
    auto in_ext = [](double x, double y) {
        if constexpr (inner == Extremum::Min) {
            return y < x ? y : x;
        } else {
            return y > x ? y : x;
        }
    };
    auto out_ext = [](double x, double y) {
        if constexpr (outer == Extremum::Min) {
            return y < x ? y : x;
        } else {
            return y > x ? y : x;
        }
    };
    const std::size_t chunk = std::min(m, kPointChunk);
    // h from the first value an outer window still reads (hb) to the end of
    // the chunk: the outer windows reach back over it, as far as they are
    // long, so at 10^7 points the whole of it would stream through memory.
    // Per chunk the interiors I_j (v over (j, E_j)), the outer windows' ends
    // and their folds.
    std::vector<double> h = detail::take_buffer();
    std::size_t hb = 0;
    std::vector<double> interiors(chunk), folds(chunk);
    std::vector<std::size_t> ends(chunk), breaks = detail::take_index_buffer();
    std::vector<double> within_scratch, across_scratch;  // about one window each
    HeldValues held(fill);
    // Over v. Both sliding extrema are made anew where their values move:
    // their state only caches folds of values, and every grouping of those
    // gives the same bits.
    std::optional<SlidingExtremum<inner>> within;
    if (!fill) within.emplace(v, within_scratch);
    // Over h, indexed from hb.
    std::optional<SlidingExtremum<outer>> across;
    EdgePositions upper(t, m, b1, true), reach(t, m, b2, true);
    // Where not checked before, the values are plain and the inner window's
    // candidates are the points: checked chunk by chunk, while they are in
    // cache. All outputs are asked for then, so every chunk is visited
    // before the result is true, and a failure in a later chunk discards
    // what was computed before it.
    ShiftedOntoPoints candidates({t, m}, b1);

    // The crossings inside the gap before point j, folded (outer kind) from
    // the values window_extremum_from_zero gives them: pe and e are E_{j-1}
    // and E_j, pi and ij the interiors I_{j-1} (v over [j, E_{j-1})) and I_j,
    // xj v over [j, E_j), pu and cu the upper edges at t_{j-1} and t_j. A
    // crossing's interior spans [j, E_{j-1}) or [j, E_j); the midpoint's may
    // start after j, which only a midpoint that rounds to t_j gives: false
    // where that needs [j + 1, E_{j-1}).
    auto crossings_of_gap = [&](std::size_t j, std::size_t pe, std::size_t e, double pi, double ij, double xj,
                                double pu, double cu, double& fold) {
        const double u = t[j - 1], w = t[j];
        const double mm = (w - u) * 0.5 + u;
        const double hm = mm + b1;
        std::size_t em = pe;
        while (em < e && t[em] < hm) ++em;
        double im;
        if (mm < w) {
            im = em == pe ? pi : xj;
        } else if (em == e) {
            im = ij;
        } else {
            return false;
        }
        double found[3];
        const std::size_t n = edge_crossings(u, v[j - 1], pu, w, v[j], cu, im, found);
        double f = outer_fill;
        for (std::size_t k = 0; k < n; ++k) {
            const double c = found[k];
            const double hc = c + b1;
            std::size_t ec = pe;
            while (ec < e && t[ec] < hc) ++ec;
            const double interior = ec == pe ? pi : xj;
            const double edge = v[j - 1] + ((c - t[j - 1]) * (v[j] - v[j - 1])) / (t[j] - t[j - 1]);
            // The last value only where the edge is past it: a stretch of
            // values that a fill gave ends before it otherwise.
            double up;
            if (ec < m) {
                up = t[ec] == hc ? v[ec] : v[ec - 1] + ((hc - t[ec - 1]) * (v[ec] - v[ec - 1])) / (t[ec] - t[ec - 1]);
            } else {
                up = v[m - 1];
            }
            f = out_ext(f, in_ext(interior, in_ext(edge, up)));
        }
        fold = f;
        return true;
    };
    // Whether the plain form along a segment from p to q, `run` long, may
    // round past q beyond `bound`, in the direction the window favours (no
    // branch).
    auto overshoots = [](double p, double q, double run, double bound) {
        if constexpr (inner == Extremum::Min) {
            return (q < p) & may_round_below(p, q, run, bound);
        } else {
            return (q > p) & may_round_below(-p, -q, run, -bound);
        }
    };

    std::size_t pe = 0;                   // E of the point before the chunk
    double pw = 0.0, pi = 0.0, pu = 0.0;  // its W, interior and upper edge
    std::size_t next = 0;                 // the next output
    bool ok = true;
    for (std::size_t c0 = 0; c0 < m && next < count && ok; c0 += kPointChunk) {
        const std::size_t c1 = std::min(m, c0 + kPointChunk);
        breaks.clear();
        const bool on_points = upper.fill(c0, c1, breaks);
        const std::size_t* qe = upper.q.data() - c0;
        if (fill) {
            // The chunk reads values from the point before it (two, for a
            // margin) up to its last inner edge.
            const std::size_t lo = c0 > 1 ? c0 - 2 : 0, hi = std::max(c1, std::min(m, qe[c1 - 1] + 1));
            bool moved = false;
            if (!held.cover(lo, hi, moved)) {
                ok = false;
                break;
            }
            v = held.values();
            if (moved || !within) within.emplace(v, within_scratch);
        }
        // Every edge is a point time or past the last one, one point on from
        // the last edge or the same. Between breaks the edges move on by one
        // point; at a break and across chunks that is checked here, and each
        // edge where one may lie off its point.
        bool off = c0 > 0 && qe[c0] - pe > 1;
        if (!checked) off |= !all_plain(v + c0, c1 - c0) || !candidates.over(c0, c1);
        for (const std::size_t at : breaks) off |= qe[at] - qe[at - 1] > 1;
        if (!on_points) {
            for (std::size_t i = c0; i < c1; ++i) {
                const std::size_t e = qe[i];
                off |= (e < m) & (t[e < m ? e : m - 1] != t[i] + b1);
            }
        }
        if (off) {
            ok = false;
            break;
        }
        // h[hb..c1) in the buffer. The stretch before the first value still
        // read is dropped once it is as long as the rest and a chunk, so each
        // value moves a bounded number of times.
        const std::size_t live = std::min(next + 1, c0);
        if (live - hb >= chunk && live - hb >= c0 - live) {
            std::copy(h.begin() + static_cast<std::ptrdiff_t>(live - hb),
                      h.begin() + static_cast<std::ptrdiff_t>(c0 - hb), h.begin());
            hb = live;
            across.reset();
        }
        if (h.size() < c1 - hb) {
            resize_large(h, std::max(c1 - hb, 2 * h.size()));
            across.reset();
        }
        if (!across) across.emplace(h.data(), across_scratch);
        // I_j: one over_shifted run per stretch where the edge moves on by
        // one point.
        double* in = interiors.data() - c0;
        std::size_t from = c0;
        auto fold_interiors = [&](std::size_t to) {
            if (to - from > 1) {
                within->over_shifted(from + 1, qe[from], std::span<double>(in + from, to - from));
            } else {
                in[from] = within->over(from + 1, qe[from]);
            }
            from = to;
        };
        for (const std::size_t at : breaks) fold_interiors(at);
        fold_interiors(c1);
        // W_j, and h_j from it.
        std::size_t j = c0;
        if (c0 == 0) {
            pe = qe[0];
            pu = v[pe < m ? pe : m - 1];
            pi = in[0];
            pw = in_ext(pi, in_ext(v[0], pu));
            h[0] = pw;
            out[0] = pw;
            j = 1;
        }
        for (; j < c1; ++j) {
            const std::size_t e = qe[j];
            const double cu = v[e < m ? e : m - 1], ij = in[j], vj = v[j];
            const double w = in_ext(ij, in_ext(vj, cu));
            if (j < count) out[j] = w;
            const double xj = e > j ? in_ext(vj, ij) : inner_fill;
            const double ends_fold = out_ext(pw, w);
            bool decides;
            if constexpr (inner == outer) {
                // The upper edges' segment runs from E_{j-1} to E_j; where
                // both lie past the last point, pu and cu are the last value.
                const double upper_run = t[e < m ? e : m - 1] - t[pe < m ? pe : m - 1];
                decides = overshoots(v[j - 1], vj, t[j] - t[j - 1], ends_fold) |
                          overshoots(pu, cu, upper_run, ends_fold);
            } else {
                double bound = pe == e && e < m ? w : xj;
                bound = pe < j ? inner_fill : bound;
                decides = outer == Extremum::Max ? !(bound <= ends_fold) : !(bound >= ends_fold);
            }
            double hj = w;
            if (decides) [[unlikely]] {
                double fold = outer_fill;
                if (!crossings_of_gap(j, pe, e, pi, ij, xj, pu, cu, fold)) {
                    ok = false;
                    break;
                }
                hj = out_ext(fold, w);
            }
            h[j - hb] = hj;
            pe = e;
            pw = w;
            pi = ij;
            pu = cu;
        }
        if (!ok) break;
        // The outputs whose windows end before c1 (all of them at the end):
        // the window at t_i folds h over (i, k], k = min(E2_i, m - 1) with
        // E2_i the outer edge's point, which is before c1 where t[c1 - 1] is
        // at or after t_i + b2.
        const std::size_t ready =
            c1 == m ? count
                    : static_cast<std::size_t>(std::partition_point(t + next, t + count,
                                                                    [&](double x) { return x + b2 <= t[c1 - 1]; }) -
                                               t);
        while (next < ready) {
            const std::size_t k = std::min(ready - next, chunk);
            breaks.clear();
            const bool exact = reach.fill(next, next + k, breaks);
            const std::size_t* q2 = reach.q.data();
            // Each window's end past its edge point: runs where it moves on
            // by one point are the stretches between fill's breaks when
            // every edge is a point; past the last point, or where an edge
            // may lie off its point, they are found here.
            if (exact) {
                std::size_t run = 0;
                for (const std::size_t at : breaks) {
                    ends[run] = at - next;
                    ++run;
                }
                ends[run++] = k;
                std::size_t start = 0;
                for (std::size_t r = 0; r < run; ++r) {
                    const std::size_t stop = ends[r];
                    const std::size_t l = next + start + 1, e = q2[start] + 1;
                    if (stop - start > 1) {
                        across->over_shifted(l - hb, e - hb, std::span<double>(folds.data() + start, stop - start));
                    } else {
                        folds[start] = across->over(l - hb, e - hb);
                    }
                    start = stop;
                }
            } else {
                bool missed = false;
                for (std::size_t i = 0; i < k; ++i) {
                    const std::size_t e = q2[i], ec = e < m ? e : m - 1;
                    missed |= (e < m) & (t[ec] != t[next + i] + b2);
                    ends[i] = ec + 1;
                }
                if (missed) {
                    ok = false;
                    break;
                }
                std::size_t start = 0;
                for (std::size_t q = 1; q <= k; ++q) {
                    if (q < k && ends[q] == ends[q - 1] + 1) continue;
                    const std::size_t l = next + start + 1;
                    if (q - start > 1) {
                        across->over_shifted(l - hb, ends[start] - hb,
                                             std::span<double>(folds.data() + start, q - start));
                    } else {
                        folds[start] = across->over(l - hb, ends[start] - hb);
                    }
                    start = q;
                }
            }
            for (std::size_t q = 0; q < k; ++q) out[next + q] = out_ext(out[next + q], folds[q]);
            next += k;
        }
    }
    detail::give_buffer(std::move(h));
    detail::give_index_buffer(std::move(breaks));
    return ok;
}

}  // namespace

bool pwl_nested_windows_at_points(std::span<const double> times, std::span<const double> values, Extremum inner,
                                  double inner_b, Extremum outer, double outer_b, std::span<double> out) {
    const std::size_t m = times.size();
    if (m < 2 || out.size() > m || !(inner_b >= 0.0) || !(outer_b >= 0.0)) return false;
    const double* t = times.data();
    const double* v = values.data();
    // The plain case of window_extremum_from_zero, whose candidates are the
    // points themselves.
    if (!(t[m - 1] - t[0] < kModerate) || has_negative_zero(times)) return false;
    double* o = out.data();
    const std::size_t count = out.size();
    // The values and the inner window's candidates are checked in the passes
    // over the whole trace, before the values of a part of it.
    const bool checked = count < m;
    if (checked && (!all_plain(v, m) || !points_are_candidates(times, 0.0, inner_b))) return false;
    if (inner == Extremum::Min) {
        return outer == Extremum::Min
                   ? nested_windows_at_points<Extremum::Min, Extremum::Min>(t, v, m, inner_b, outer_b, o, count, checked)
                   : nested_windows_at_points<Extremum::Min, Extremum::Max>(t, v, m, inner_b, outer_b, o, count, checked);
    }
    return outer == Extremum::Min
               ? nested_windows_at_points<Extremum::Max, Extremum::Min>(t, v, m, inner_b, outer_b, o, count, checked)
               : nested_windows_at_points<Extremum::Max, Extremum::Max>(t, v, m, inner_b, outer_b, o, count, checked);
}

bool pwl_nested_windows_over(std::span<const double> times, const PointValuesFill& fill, Extremum inner,
                             double inner_b, Extremum outer, double outer_b, std::span<double> out) {
    const std::size_t m = times.size();
    if (m < 2 || out.size() != m || !(inner_b >= 0.0) || !(outer_b >= 0.0)) return false;
    const double* t = times.data();
    if (!(t[m - 1] - t[0] < kModerate) || has_negative_zero(times)) return false;
    double* o = out.data();
    if (inner == Extremum::Min) {
        return outer == Extremum::Min
                   ? nested_windows_at_points<Extremum::Min, Extremum::Min>(t, nullptr, m, inner_b, outer_b, o, m,
                                                                            false, &fill)
                   : nested_windows_at_points<Extremum::Min, Extremum::Max>(t, nullptr, m, inner_b, outer_b, o, m,
                                                                            false, &fill);
    }
    return outer == Extremum::Min
               ? nested_windows_at_points<Extremum::Max, Extremum::Min>(t, nullptr, m, inner_b, outer_b, o, m, false,
                                                                        &fill)
               : nested_windows_at_points<Extremum::Max, Extremum::Max>(t, nullptr, m, inner_b, outer_b, o, m, false,
                                                                        &fill);
}

bool pwl_window_from_zero_shifts(std::span<const double> times, double a, double b, bool* held) {
    const double* t = times.data();
    const std::size_t m = times.size();
    if (held) *held = false;
    if (m < 2 || !(a > 0.0) || !(a <= b) || has_negative_zero(times)) return false;
    const double from_zero_b = b - a;
    // j: the first time at or after t + a; e, f: the first at or after t + b
    // and after t[j] + (b - a). All three only move forwards.
    std::size_t j = 0, e = 0, f = 0;
    bool past = false, same = true;
    const double last = t[m - 1];
    for (std::size_t i = 0; i < m; ++i) {
        const double x = t[i] + a;
        while (j < m && t[j] < x) ++j;
        if (j == m) {
            // The whole window signal is read at t as a point of its own
            // only where no point shifted back by a lies after t, and as the
            // held value only where the last point shifted back and forth
            // again reaches the last time; elsewhere it is read between its
            // points, rounded off that value.
            past = true;
            same &= i + 1 == m || ((last - a <= t[i]) & ((last - a) + a >= last));
            break;  // so are all later ones
        }
        const double y = t[i] + b, z = t[j] + from_zero_b;
        while (e < m && t[e] < y) ++e;
        while (f < m && t[f] < z) ++f;
        // t itself must be a point of the whole window signal, t[j] shifted
        // back by a: t + a landing on t[j] does not make it one.
        same &= (t[j] == x) & (t[j] - a == t[i]) & (e == f) & (e == m || ((t[e] == y) & (t[e] == z)));
    }
    if (held) *held = past;
    return same;
}

void pwl_shift_window_from_zero(std::span<const double> times, double a, std::span<double> values) {
    const double* t = times.data();
    const std::size_t m = times.size();
    // Every t + a is a time or past the last, so the first time at or after
    // it is its own, at or after i.
    std::size_t j = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double x = t[i] + a;
        while (j < m && t[j] < x) ++j;
        values[i] = values[j < m ? j : m - 1];
    }
}

namespace {

enum class Direction { Forward, Backward };

// The best of min(L, R) along the straight pieces from v to u: at either end,
// or where the two lines meet between them.
[[gnu::always_inline]] inline double piece_peak(double lv, double rv, double lu, double ru) {
    const double k = max_ignoring_nan(min_ignoring_nan(lu, ru), min_ignoring_nan(lv, rv));
    const double dv = rv - lv;
    const double du = ru - lu;
    if (std::isfinite(dv) && std::isfinite(du)) [[likely]] {
        // Whether the pieces meet is a coin toss on noisy operands: the
        // meeting is computed either way (meet's arithmetic) and selected
        // without a branch.
        // Both non-zero and of opposite signs, from the bits alone.
        const std::uint64_t bv = std::bit_cast<std::uint64_t>(dv), bu = std::bit_cast<std::uint64_t>(du);
        const bool crosses = (((bv ^ bu) >> 63) & static_cast<std::uint64_t>((bv << 1) != 0) &
                              static_cast<std::uint64_t>((bu << 1) != 0)) != 0;
        const double gap = dv - du;
        const double value = (ru - rv) * (dv / gap) + rv;
        if (crosses && !(std::isfinite(gap) && std::isfinite(value))) [[unlikely]] {
            double meeting;
            return meet(lv, rv, lu, ru, meeting) ? max_ignoring_nan(meeting, k) : k;
        }
        const double with_meeting = max_ignoring_nan(value, k);
        const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(crosses);
        return std::bit_cast<double>((std::bit_cast<std::uint64_t>(with_meeting) & mask) |
                                     (std::bit_cast<std::uint64_t>(k) & ~mask));
    }
    double meeting;
    return meet(lv, rv, lu, ru, meeting) ? max_ignoring_nan(meeting, k) : k;
}

// Operands of Until and Since read on one aligned list of times.
struct Aligned {
    std::span<const double> t, l, r;

    Aligned(const PwlSignal& a, const PwlSignal& b)
        : own_t_(merge_times(a.times, b.times)), own_l_(take_buffer()), own_r_(take_buffer()) {
        resize_large(own_l_, own_t_.size());
        resize_large(own_r_, own_t_.size());
        Cursor ca(a), cb(b);
        for (std::size_t k = 0; k < own_t_.size(); ++k) {
            own_l_[k] = ca.at(own_t_[k]);
            own_r_[k] = cb.at(own_t_[k]);
        }
        t = own_t_;
        l = own_l_;
        r = own_r_;
    }
    // The signals through the points (times[k], a[k]) and (times[k], b[k]),
    // whose times are already the merged list: the same aligned lists, read
    // without the merge.
    Aligned(std::span<const double> times, std::span<const double> a, std::span<const double> b) : t(times) {
        l = own_readings(a, own_l_);
        r = own_readings(b, own_r_);
        // Over a finite span, a list without a -0 between its first and its
        // last value reads as itself at its own points.
        plain = l.data() == a.data() && r.data() == b.data();
    }
    ~Aligned() {
        give_buffer(std::move(own_t_));
        give_buffer(std::move(own_l_));
        give_buffer(std::move(own_r_));
    }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;

    // The segment of the last point at or before x (x inside the range).
    std::size_t segment(std::size_t& k, double x) const {
        std::size_t s = k;
        while (s + 1 < t.size() && t[s + 1] <= x) ++s;
        k = s;
        return s;
    }
    [[gnu::always_inline]] double read(std::span<const double> v, std::size_t k, double x) const {
        return read_with(t.data(), v.data(), t.size(), k, x);
    }
    // The value of an aligned list at its own point k.
    [[gnu::always_inline]] double at_point(std::span<const double> v, std::size_t k) const {
        return plain ? v[k] : read(v, k, t[k]);
    }

    bool plain = false;  ///< each list is its own values read at its own points

private:
    // The signal through (t[k], v[k]) read at each t[k]: v itself where no
    // value between the first and the last is -0, since every other value
    // reads as itself at its own point (a +0 stays +0, a non-finite value
    // is held); else the readings, into `own`.
    std::span<const double> own_readings(std::span<const double> v, std::vector<double>& own) const {
        if (v.size() <= 2 || !has_negative_zero_value(v.data() + 1, v.data() + v.size() - 1)) return v;
        own = take_buffer_of_size(t.size());
        Cursor c(t, v);
        for (std::size_t k = 0; k < t.size(); ++k) own[k] = c.at(t[k]);
        return own;
    }

    std::vector<double> own_t_, own_l_, own_r_;
};

// min* and max* of the scan. Where no operand value is NaN, no value the
// scan computes is NaN either (readings and meetings of finite values are
// finite, and infinite ones are only selected), and then the plain
// comparison selects the same operand, to the bit.
template <bool kNumbers>
[[gnu::always_inline]] inline double scan_min(double a, double b) {
    if constexpr (kNumbers) {
        return b < a ? b : a;
    } else {
        return min_ignoring_nan(a, b);
    }
}
template <bool kNumbers>
[[gnu::always_inline]] inline double scan_max(double a, double b) {
    if constexpr (kNumbers) {
        return b > a ? b : a;
    } else {
        return max_ignoring_nan(a, b);
    }
}

// Until or Since at candidate times that ascend, each the supremum over
// witnesses s in [start, end] of min(R(s), the minimum of L between the
// candidate and s), exact for piecewise-linear operands. The scan runs from
// f (start for Until, end for Since) over the aligned points strictly inside
// the window to the other end. The pieces between two aligned points do not
// depend on the candidate: each scores min*(peak, e) for the running left
// minimum e and hands on min*(e, the left operand at both ends), and both
// are computed once, in the direction the scan reads them. A window's pieces
// are stepped through when they are few and folded in a sliding window
// otherwise, as is the left minimum between the candidate and f, so a
// candidate costs the same however many points its window holds. The value
// at a candidate does not depend on which candidates came before it, so any
// ascending subset of them reads the same values.
class UntilSinceScan {
public:
    UntilSinceScan(const Aligned& al, Direction dir, std::size_t short_scan)
        : al_(al),
          dir_(dir),
          short_scan_(short_scan),
          peak_(take_buffer_of_size(al.t.size())),
          left_(take_buffer_of_size(al.t.size())),
          pieces_(piece_folds_, dir == Direction::Backward),
          between_(LeftAt{al.l.data()}, detail::take_index_buffer()) {
        // Piece k joins the points k - 1 and k; Until reads them upwards,
        // Since downwards.
        const bool forward = dir == Direction::Forward;
        double lv = al.at_point(al.l, 0), rv = al.at_point(al.r, 0);
        for (std::size_t k = 1; k < al.t.size(); ++k) {
            const double lu = al.at_point(al.l, k), ru = al.at_point(al.r, k);
            peak_[k] = forward ? piece_peak(lv, rv, lu, ru) : piece_peak(lu, ru, lv, rv);
            left_[k] = forward ? min_ignoring_nan(lv, lu) : min_ignoring_nan(lu, lv);
            lv = lu;
            rv = ru;
        }
    }
    ~UntilSinceScan() {
        give_buffer(std::move(peak_));
        give_buffer(std::move(left_));
        detail::give_index_buffer(between_.release());
    }
    UntilSinceScan(const UntilSinceScan&) = delete;
    UntilSinceScan& operator=(const UntilSinceScan&) = delete;

    // Candidates, and with them start and end, never decrease. kNumbers:
    // no operand value is NaN.
    template <bool kNumbers = false>
    double dense_until_since_at(double at, double start, double end) {
        if (start > end + kTimeTolerance) return -kInf;
        const std::span<const double> t = al_.t;
        const std::span<const double> l = al_.l;
        const std::span<const double> r = al_.r;
        const std::size_t n = t.size();
        // The positions move in locals, which stay in registers.
        std::size_t kb = kb_, ke = ke_;
        while (kb < n && t[kb] <= start + kTimeTolerance) ++kb;
        while (ke < n && t[ke] < end - kTimeTolerance) ++ke;
        kb_ = kb;
        ke_ = ke;
        const bool forward = dir_ == Direction::Forward;
        const double f = forward ? start : end;
        const double other = forward ? end : start;
        const std::size_t sat = al_.segment(at_, at);
        const std::size_t sf = al_.segment(f_, f);

        // Running minimum of the left operand from `at` to f.
        double lv = al_.read(l, sf, f);
        double rv = al_.read(r, sf, f);
        double e = scan_min<kNumbers>(al_.read(l, sat, at), lv);
        {
            const double lo = std::min(at, f), hi = std::max(at, f);
            std::size_t from = from_, to = to_;
            while (from < n && t[from] <= lo) ++from;
            to = std::max(to, from);
            while (to < n && t[to] < hi) ++to;
            from_ = from;
            to_ = to;
            // An empty stretch leaves e as it is, but for which NaN a NaN e
            // is: slid through all the same where e may be one.
            if (!kNumbers || from < to) {
                between_.slide(from, to);
                e = min_ignoring_nan(e, between_.fold());
            }
        }
        double best = std::fabs(f - at) <= kTimeTolerance ? min_ignoring_nan(rv, kInf) : scan_min<kNumbers>(rv, e);
        auto step = [&](double lu, double ru) {
            best = scan_max<kNumbers>(best, scan_min<kNumbers>(piece_peak(lv, rv, lu, ru), e));
            e = scan_min<kNumbers>(e, scan_min<kNumbers>(lv, lu));
            lv = lu;
            rv = ru;
        };
        const double* peak = peak_.data();
        const double* left = left_.data();
        auto step_over = [&](std::size_t k) {
            best = scan_max<kNumbers>(best, scan_min<kNumbers>(peak[k], e));
            e = scan_min<kNumbers>(e, left[k]);
        };
        if (kb < ke) {
            // From f to the first aligned point: where f is the point before
            // it, read there as at_point reads it, that is a piece.
            const std::size_t first = forward ? kb : ke - 1;
            const std::size_t last = forward ? ke - 1 : kb;
            const std::size_t before = forward ? kb - 1 : ke;  // a point only if f lies on it
            if ((forward ? kb > 0 : ke < n) && t[before] == f) {
                step_over(forward ? kb : ke);
            } else {
                step(al_.at_point(l, first), al_.at_point(r, first));
            }
            // The pieces between aligned points, which end at the last one.
            if (ke - kb >= 2) {
                if (ke - kb <= short_scan_) {
                    // In locals of the loop, so that they stay in registers.
                    double b = best, m = e;
                    auto over = [&b, &m, peak, left](std::size_t k) {
                        b = scan_max<kNumbers>(b, scan_min<kNumbers>(peak[k], m));
                        m = scan_min<kNumbers>(m, left[k]);
                    };
                    if (forward) {
                        for (std::size_t k = kb + 1; k < ke; ++k) over(k);
                    } else {
                        for (std::size_t k = ke - 1; k > kb; --k) over(k);
                    }
                    best = b;
                    e = m;
                } else {
                    pieces_.slide(kb + 1, ke, [peak, left](std::size_t k) {
                        const double p = peak[k];
                        return WitnessRun::single([p](double x) { return min_ignoring_nan(p, x); }, left[k]);
                    });
                    const WitnessRun run = pieces_.fold();
                    best = max_ignoring_nan(best, run.value(e));
                    e = min_ignoring_nan(e, run.left);
                }
            }
            if (!(other == f)) {
                // On to the other end: a piece where that is the next point.
                const std::size_t after = forward ? ke : kb - 1;  // a point only if `other` lies on it
                if ((forward ? ke < n : kb > 0) && t[after] == other) {
                    step_over(forward ? ke : kb);
                } else {
                    lv = al_.at_point(l, last);
                    rv = al_.at_point(r, last);
                    const std::size_t so = al_.segment(other_, other);
                    step(al_.read(l, so, other), al_.read(r, so, other));
                }
            }
        } else if (!(other == f)) {
            const std::size_t so = al_.segment(other_, other);
            step(al_.read(l, so, other), al_.read(r, so, other));
        }
        return best;
    }

    // dense_until_since_at at the aligned point i for a window that starts
    // (Until) or ends (Since) there, with `other` its other end, over plain
    // lists without NaN (Aligned::plain, no NaN value): the same value, from
    // the steps the scan can take there. The candidate and f are point i,
    // where each list reads as its value, so the left minimum between them
    // is empty and the first score is R there. Where the next point beyond
    // f lies within the tolerance of it, or the window holds more points than
    // are stepped through, it is false and the scan is left to
    // dense_until_since_at (the positions here only ever trail the ones that
    // asks for).
    bool at_own_point(std::size_t i, double other, double& value) {
        const double* t = al_.t.data();
        const double* l = al_.l.data();
        const double* r = al_.r.data();
        const std::size_t n = al_.t.size();
        const double f = t[i];
        const bool forward = dir_ == Direction::Forward;
        // The points strictly inside the window: [kb, ke).
        std::size_t kb, ke;
        if (forward) {
            if (i + 1 < n && !(t[i + 1] > f + kTimeTolerance)) return false;
            kb = i + 1;
            ke = ke_;
            while (ke < n && t[ke] < other - kTimeTolerance) ++ke;
            ke_ = ke;
            if (ke > kb && ke - kb > short_scan_) return false;
        } else {
            if (i > 0 && !(t[i - 1] < f - kTimeTolerance)) return false;
            ke = i;
            kb = kb_;
            while (kb < n && t[kb] <= other + kTimeTolerance) ++kb;
            kb_ = kb;
            if (ke > kb && ke - kb > short_scan_) return false;
        }
        const double* peak = peak_.data();
        const double* left = left_.data();
        double lv = l[i], rv = r[i];
        double best = rv, e = lv;
        auto step = [&](double lu, double ru) {
            best = scan_max<true>(best, scan_min<true>(piece_peak(lv, rv, lu, ru), e));
            e = scan_min<true>(e, scan_min<true>(lv, lu));
        };
        auto over = [&best, &e, peak, left](std::size_t k) {
            best = scan_max<true>(best, scan_min<true>(peak[k], e));
            e = scan_min<true>(e, left[k]);
        };
        if (kb < ke) {
            // From f, point i, to the first point inside: a piece. The fold
            // runs in locals of the loop, which stay in registers.
            double b = best, m = e;
            if (forward) {
                for (std::size_t k = kb; k < ke; ++k) {
                    b = scan_max<true>(b, scan_min<true>(peak[k], m));
                    m = scan_min<true>(m, left[k]);
                }
            } else {
                for (std::size_t k = ke; k > kb; --k) {
                    b = scan_max<true>(b, scan_min<true>(peak[k], m));
                    m = scan_min<true>(m, left[k]);
                }
            }
            best = b;
            e = m;
            if (!(other == f)) {
                const std::size_t last = forward ? ke - 1 : kb;
                const std::size_t after = forward ? ke : kb - 1;  // a point only if `other` lies on it
                if ((forward ? ke < n : kb > 0) && t[after] == other) {
                    over(forward ? ke : kb);
                } else {
                    lv = l[last];
                    rv = r[last];
                    const std::size_t so = al_.segment(other_, other);
                    step(al_.read(al_.l, so, other), al_.read(al_.r, so, other));
                }
            }
        } else if (!(other == f)) {
            const std::size_t so = al_.segment(other_, other);
            step(al_.read(al_.l, so, other), al_.read(al_.r, so, other));
        }
        value = best;
        return true;
    }

private:
    struct LeftAt {
        const double* l;
        double operator()(std::size_t k) const { return l[k]; }
    };

    const Aligned& al_;
    Direction dir_;
    std::size_t short_scan_;  ///< windows of at most this many points are stepped through
    // Forward-only positions: the segments holding the candidate, f and the
    // other end; the first point above start + 1e-9 (kb) and the first at or
    // above end - 1e-9 (ke); the points strictly between the candidate and f
    // are [from, to).
    std::size_t at_ = 0, f_ = 0, other_ = 0, kb_ = 0, ke_ = 0, from_ = 0, to_ = 0;
    std::vector<double> peak_;  ///< peak_[k]: the best score of piece k, before e
    std::vector<double> left_;  ///< left_[k]: min* of the left operand at piece k's ends
    std::vector<WitnessRun> piece_folds_;
    WitnessWindow<WitnessRun> pieces_;
    LeftMinimum<LeftAt> between_;
};

// Until [lo, hi] at the ascending candidates `at` (each inside the aligned
// times' range), into out.
template <bool kNumbers>
void until_at(UntilSinceScan& scan, double last, double lo, double hi, std::span<const double> at,
              std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = at[i];
        if (t + lo > last + kTimeTolerance) {
            out[i] = -kInf;
            continue;
        }
        const double end = hi == kInf ? last : min_ignoring_nan(last, t + hi);
        out[i] = scan.dense_until_since_at<kNumbers>(t, t + lo, end);
    }
}

// Since [lo, hi], as until_at.
template <bool kNumbers>
void since_at(UntilSinceScan& scan, double first, double lo, double hi, std::span<const double> at,
              std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = at[i];
        if (first - kTimeTolerance > t - lo) {
            out[i] = -kInf;
            continue;
        }
        const double start = hi == kInf ? first : max_ignoring_nan(first, t - hi);
        out[i] = scan.dense_until_since_at<kNumbers>(t, start, t - lo);
    }
}

// The candidate times of Until (Since with the offsets negated) over the
// aligned times, as a list.
std::vector<double> candidates_of(const Aligned& al, double d1, double d2) {
    CandidateTimes cand(al.t, al.t, al.t.front(), al.t.back(), d1, d2);
    std::vector<double> out = take_buffer();
    reserve_large(out, cand.bound());
    double c;
    while (cand.next(c)) out.push_back(c);
    return out;
}

bool has_nan(std::span<const double> v) {
    bool nan = false;
    for (const double x : v) nan |= std::isnan(x);
    return nan;
}

}  // namespace

PwlSignal dense_until(const PwlSignal& a, const PwlSignal& b, double lo, double hi,
                      std::size_t short_scan) {
    const Aligned al(a, b);
    PwlSignal out{candidates_of(al, lo, hi), take_buffer()};
    resize_large(out.values, out.times.size());
    UntilSinceScan scan(al, Direction::Forward, short_scan);
    until_at<false>(scan, al.t.back(), lo, hi, out.times, out.values);
    return out;
}

PwlSignal dense_since(const PwlSignal& a, const PwlSignal& b, double lo, double hi,
                      std::size_t short_scan) {
    const Aligned al(a, b);
    PwlSignal out{candidates_of(al, -lo, -hi), take_buffer()};
    resize_large(out.values, out.times.size());
    UntilSinceScan scan(al, Direction::Backward, short_scan);
    since_at<false>(scan, al.t.front(), lo, hi, out.times, out.values);
    return out;
}

bool dense_until_at(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                    std::span<double> out) {
    const Aligned al(a, b);
    if (has_nan(al.l) || has_nan(al.r)) return false;
    UntilSinceScan scan(al, Direction::Forward, kShortWitnessScan);
    until_at<true>(scan, al.t.back(), lo, hi, xs, out);
    return true;
}

bool dense_since_at(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                    std::span<double> out) {
    const Aligned al(a, b);
    if (has_nan(al.l) || has_nan(al.r)) return false;
    UntilSinceScan scan(al, Direction::Backward, kShortWitnessScan);
    since_at<true>(scan, al.t.front(), lo, hi, xs, out);
    return true;
}

// Every sample time is an aligned time, and so a candidate: the result has a
// point there whatever its other candidates, with the value the scan gives
// at it alone.
bool dense_until_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out) {
    if (times.empty() || has_nan(a) || has_nan(b)) return false;
    const Aligned al(times, a, b);
    UntilSinceScan scan(al, Direction::Forward, kShortWitnessScan);
    const double last = times.back();
    if (lo == 0.0 && al.plain) {
        // Windows from the candidate itself: t + 0 is t, never past the last
        // time, and the window's end is at or after it.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = times[i];
            const double end = hi == kInf ? last : min_ignoring_nan(last, t + hi);
            if (!scan.at_own_point(i, end, out[i])) out[i] = scan.dense_until_since_at<true>(t, t, end);
        }
        return true;
    }
    until_at<true>(scan, last, lo, hi, times, out);
    return true;
}

bool dense_since_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out) {
    if (times.empty() || has_nan(a) || has_nan(b)) return false;
    const Aligned al(times, a, b);
    UntilSinceScan scan(al, Direction::Backward, kShortWitnessScan);
    const double first = times.front();
    if (lo == 0.0 && al.plain) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = times[i];
            const double start = hi == kInf ? first : max_ignoring_nan(first, t - hi);
            if (!scan.at_own_point(i, start, out[i])) out[i] = scan.dense_until_since_at<true>(t, start, t);
        }
        return true;
    }
    since_at<true>(scan, first, lo, hi, times, out);
    return true;
}

}  // namespace korvel::semantics
