// A window from 0 over a window from 0 over the signal through the sample
// points, read at those points without building the inner window's signal
// (`pwl_nested_windows_at_points`, `pwl_nested_windows_over`), and a window
// off 0 read as a window from 0 at later samples
// (`pwl_window_from_zero_shifts`, `pwl_shift_window_from_zero`).
#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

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
// The inner window's signal W, as window_extremum_with_zero builds it, has
// a point at every t_j and, inside the gap before t_j, the crossings it
// inserts there. Where every inner edge t_j + b1 and every outer edge t_i + b2 is a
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
// window_extremum_with_zero's own arithmetic.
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
    // the values window_extremum_with_zero gives them: pe and e are E_{j-1}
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
    // The plain case of window_extremum_with_zero, whose candidates are the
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

}  // namespace korvel::semantics
