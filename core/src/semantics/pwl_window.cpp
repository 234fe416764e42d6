// The whole signal of a window's minimum or maximum (`pwl_window_extremum`):
// its candidate times (the operand's ends and its points shifted by either
// offset), the crossings of the window's edges and interior between two
// candidates, and the value at each. A window from or up to 0 whose
// candidates are the operand's points takes them in blocks without a branch
// on the data.
#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

using detail::take_buffer;

namespace {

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

// window_extremum for a window from 0 (a = 0, ZeroOffset::Lower) or up to 0
// (b = 0, ZeroOffset::Upper) whose candidates are the points of s, with d
// the other offset: the same readings, with the positions they need found
// directly. The edge at the zero offset is the candidate's own point, and at
// a crossing inside the gap before point j lies on segment j - 1. The other
// edge, at y = t + d, is read from r, the first point beyond it: at or after
// y for a window from 0, after y for one up to 0, found by forward scans of
// the shifted times. A crossing c inside the gap (u, w) has c + d between
// u + d and w + d, so its r lies between theirs. The interior runs from
// after the query time to r (from 0: at j inside the gap, at j + 1 at point
// j) or from r to before j (up to 0: every point before a time inside the
// gap is at or before its start).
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
template <Extremum kind, ZeroOffset zero>
PwlSignal window_extremum_with_zero(const PwlSignal& s, double d) {
    constexpr bool from_zero = zero == ZeroOffset::Lower;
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
    // Whether point r is not yet beyond y.
    auto before = [&](std::size_t r, double y) {
        if constexpr (from_zero) {
            return t[r] < y;
        } else {
            return t[r] <= y;
        }
    };
    // The first point beyond y, from r on: at w + d (candidates, rw) and at
    // the midpoint plus d (rm).
    std::size_t rw = 0, rm = 0;
    auto first_beyond = [&](std::size_t& r, double y) {
        while (r < m && before(r, y)) ++r;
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
    // Reading at y from r, the first point beyond it.
    auto read_from = [&](std::size_t r, double y) {
        if constexpr (from_zero) {
            return read_with(t, v, m, r < m && t[r] == y ? r : r - 1, y);
        } else {
            // The last point at or before y is r - 1; none when y lies
            // before the first point.
            return read_with(t, v, m, r == 0 ? 0 : r - 1, y);
        }
    };
    // The same over plain values: before the first point the first value,
    // past the last the last, at a point its value, else the plain
    // interpolation between the points around y.
    auto read_plain = [&](std::size_t r, double y) {
        if constexpr (from_zero) {
            // y is at or after the first point.
            if (r == m) return v[m - 1];
            if (t[r] == y) return v[r];
            return v[r - 1] + ((y - t[r - 1]) * (v[r] - v[r - 1])) / (t[r] - t[r - 1]);
        } else {
            if (r == 0) return v[0];
            if (r == m) return v[m - 1];
            const std::size_t k = r - 1;
            if (t[k] == y) return v[k];
            return v[k] + ((y - t[k]) * (v[r] - v[k])) / (t[r] - t[k]);
        }
    };
    // The window's lower and upper edges from the one at the zero offset
    // (`own`) and the one at d (`far`).
    auto lower_of = [](double own, double far) { return from_zero ? own : far; };
    auto upper_of = [](double own, double far) { return from_zero ? far : own; };

    // One block: its points and crossings in order; the edges at its
    // candidates, from the one before the block on; per gap the first point
    // beyond w + d (from the gap before the block on), the midpoint's
    // interior and, where its span can serve a crossing's, where it ends
    // (from 0: when it starts at j, kNone otherwise) or starts (up to 0);
    // the interior at the candidate, the three crossings found and which
    // are kept (bit k for the k-th); per kept crossing its gap in the block
    // (high half) and its place among the block's points.
    std::vector<double> times(4 * kGaps), values(4 * kGaps), lower(kGaps + 1), upper(kGaps + 1);
    std::vector<double> im_value(kGaps), at_w(kGaps), found_at(3 * kGaps);
    double* const found[3] = {found_at.data(), found_at.data() + kGaps, found_at.data() + 2 * kGaps};
    std::vector<std::size_t> reach(kGaps + 1), im_bound(kGaps);
    std::vector<std::uint8_t> kept(kGaps);
    std::vector<std::uint64_t> crossings(3 * kGaps);

    double u = t[0];
    {
        const double y = u + d;
        const std::size_t r = first_beyond(rw, y);
        // The reading at the first point itself is its value.
        const double far = read_from(r, y);
        lower[0] = lower_of(v[0], far);
        upper[0] = upper_of(v[0], far);
        const double interior = from_zero ? inner.over(1, r) : inner.over(r, 0);
        append_point(out, u, pick<kind>(interior, pick<kind>(lower[0], upper[0])));
        reach[0] = r;
    }
    for (std::size_t j0 = 1; j0 < m; j0 += kGaps) {
        const std::size_t gaps = std::min(m, j0 + kGaps) - j0;
        for (std::size_t g = 0; g < gaps; ++g) {
            const std::size_t j = j0 + g;
            const double w = t[j];
            const double y = w + d;
            const std::size_t r = first_beyond(rw, y);
            // The edge at the zero offset reads the point itself.
            auto own = [&] { return plain ? v[j] : read_with(t, v, m, j, w); };
            auto far = [&] { return plain ? read_plain(r, y) : read_from(r, y); };
            lower[g + 1] = from_zero ? own() : far();
            upper[g + 1] = from_zero ? far() : own();
            const double mm = (w - u) * 0.5 + u;
            const double ym = mm + d;
            double iw, im;
            std::size_t bound;
            if constexpr (from_zero) {
                const std::size_t lm = mm < w ? j : j + 1;
                // The interior at w spans the points after it up to r; at
                // the midpoint it starts at j, or at j + 1 when the midpoint
                // rounds to w, and ends at the first point at or after ym,
                // which is r unless the point before r is at or after ym.
                // Where it spans one point more than at w, it folds that
                // point in front, as the sliding extremum would.
                iw = inner.over(j + 1, r);
                std::size_t em;
                if (r == 0 || t[r - 1] < ym) [[likely]] {
                    em = r;
                    im = lm == j ? (j < r ? earlier_if_better<kind>(v[j], iw) : iw) : iw;
                } else {
                    em = first_beyond(rm, ym);
                    im = mid.over(lm, em);
                }
                bound = lm == j ? em : kNone;
            } else {
                // The interior at w spans the points after w + d up to j; at
                // the midpoint it starts at the first point after ym, which
                // is r unless the point before r is after ym. Where it spans
                // that one point more, it folds it in front, as the sliding
                // extremum would.
                iw = inner.over(r, j);
                if (r == 0 || t[r - 1] <= ym) {
                    bound = r;
                    im = iw;
                } else if (r == 1 || t[r - 2] <= ym) {
                    bound = r - 1;
                    im = bound < j ? earlier_if_better<kind>(v[bound], iw) : iw;
                } else {
                    bound = first_beyond(rm, ym);
                    im = mid.over(bound, j);
                }
            }
            reach[g + 1] = r;
            im_value[g] = im;
            im_bound[g] = bound;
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
            const double y = c + d;
            std::size_t r = reach[g];
            while (r < reach[g + 1] && before(r, y)) ++r;
            double interior;
            if constexpr (from_zero) {
                interior = im_bound[g] == r ? im_value[g] : across.over(j, r);
            } else {
                interior = im_bound[g] == r ? im_value[g] : across.over(r, j);
            }
            // c lies strictly inside segment j - 1.
            const double own = plain ? v[j - 1] + ((c - t[j - 1]) * (v[j] - v[j - 1])) / (t[j] - t[j - 1])
                                     : segment_value(t, v, j - 1, c);
            const double far = plain ? read_plain(r, y) : read_from(r, y);
            values[at] = pick<kind>(interior, pick<kind>(lower_of(own, far), upper_of(own, far)));
        }
        reach[0] = reach[gaps];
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
        if (a == 0.0 && s.size() >= 2) return window_extremum_with_zero<kind, ZeroOffset::Lower>(s, b);
        if (b == 0.0 && s.size() >= 2) return window_extremum_with_zero<kind, ZeroOffset::Upper>(s, a);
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

}  // namespace korvel::semantics
