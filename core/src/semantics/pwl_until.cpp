// Until and Since over piecewise-linear operands (`dense_until`,
// `dense_since`), and read at given times or at the operands' own points
// (`dense_until_at`, `dense_until_at_points` and their Since forms): the
// operands aligned on one list of times, and one scan over the witnesses
// that runs forwards for Until and backwards for Since.
#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/time_window.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

using detail::give_buffer;
using detail::take_buffer;
using detail::take_buffer_of_size;

namespace {

// meet's form where its plain arithmetic overflows for finite operands near
// the top of the double range: halved operands keep every step finite. Out
// of line, so that the plain form stays small in the scan.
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

// The window of Until over [lo, hi] at a candidate t runs from t + lo to
// t + hi, cut at the last aligned time; Since's from t - hi to t - lo, cut
// at the first. `edge` is that cut; the scan takes the window as [start,
// end], `near` the end lo gives and `far` the one hi gives.
template <Direction dir>
struct UntilSinceWindow {
    static constexpr bool kForward = dir == Direction::Forward;

    static double edge(std::span<const double> times) { return kForward ? times.back() : times.front(); }
    // The candidate offset that lo gives (see candidates_of).
    static double offset(double lo) { return kForward ? lo : -lo; }
    // Whether the window lies wholly beyond the edge, where it has no witness.
    static bool beyond(double t, double lo, double edge) {
        if constexpr (kForward) {
            return t + lo > edge + kTimeTolerance;
        } else {
            return edge - kTimeTolerance > t - lo;
        }
    }
    static double near(double t, double lo) { return kForward ? t + lo : t - lo; }
    static double far(double t, double hi, double edge) {
        if constexpr (kForward) {
            return hi == kInf ? edge : min_ignoring_nan(edge, t + hi);
        } else {
            return hi == kInf ? edge : max_ignoring_nan(edge, t - hi);
        }
    }
    template <bool kNumbers>
    static double value(UntilSinceScan& scan, double t, double near, double far) {
        return kForward ? scan.dense_until_since_at<kNumbers>(t, near, far)
                        : scan.dense_until_since_at<kNumbers>(t, far, near);
    }
};

// Until or Since over [lo, hi] at the ascending candidates `at` (each inside
// the aligned times' range), into out.
template <Direction dir, bool kNumbers>
void until_since_at(UntilSinceScan& scan, double edge, double lo, double hi, std::span<const double> at,
                    std::span<double> out) {
    using Window = UntilSinceWindow<dir>;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = at[i];
        if (Window::beyond(t, lo, edge)) {
            out[i] = -kInf;
            continue;
        }
        out[i] = Window::template value<kNumbers>(scan, t, Window::near(t, lo), Window::far(t, hi, edge));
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


// dense_until and dense_since.
template <Direction dir>
PwlSignal until_since(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::size_t short_scan) {
    using Window = UntilSinceWindow<dir>;
    const Aligned al(a, b);
    PwlSignal out{candidates_of(al, Window::offset(lo), Window::offset(hi)), take_buffer()};
    resize_large(out.values, out.times.size());
    UntilSinceScan scan(al, dir, short_scan);
    until_since_at<dir, false>(scan, Window::edge(al.t), lo, hi, out.times, out.values);
    return out;
}

// dense_until_at and dense_since_at.
template <Direction dir>
bool until_since_at_times(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                          std::span<double> out) {
    const Aligned al(a, b);
    if (has_nan(al.l) || has_nan(al.r)) return false;
    UntilSinceScan scan(al, dir, kShortWitnessScan);
    until_since_at<dir, true>(scan, UntilSinceWindow<dir>::edge(al.t), lo, hi, xs, out);
    return true;
}

// dense_until_at_points and dense_since_at_points. Every sample time is an
// aligned time, and so a candidate: the result has a point there whatever
// its other candidates, with the value the scan gives at it alone.
template <Direction dir>
bool until_since_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out) {
    using Window = UntilSinceWindow<dir>;
    if (times.empty() || has_nan(a) || has_nan(b)) return false;
    const Aligned al(times, a, b);
    UntilSinceScan scan(al, dir, kShortWitnessScan);
    const double edge = Window::edge(times);
    if (lo == 0.0 && al.plain) {
        // Windows from (Until) or up to (Since) the candidate itself: t + 0
        // is t, never beyond the edge, and the window's other end is at or
        // beyond it.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = times[i];
            const double far = Window::far(t, hi, edge);
            if (!scan.at_own_point(i, far, out[i])) out[i] = Window::template value<true>(scan, t, t, far);
        }
        return true;
    }
    until_since_at<dir, true>(scan, edge, lo, hi, times, out);
    return true;
}

}  // namespace

PwlSignal dense_until(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::size_t short_scan) {
    return until_since<Direction::Forward>(a, b, lo, hi, short_scan);
}

PwlSignal dense_since(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::size_t short_scan) {
    return until_since<Direction::Backward>(a, b, lo, hi, short_scan);
}

bool dense_until_at(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                    std::span<double> out) {
    return until_since_at_times<Direction::Forward>(a, b, lo, hi, xs, out);
}

bool dense_since_at(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                    std::span<double> out) {
    return until_since_at_times<Direction::Backward>(a, b, lo, hi, xs, out);
}

bool dense_until_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out) {
    return until_since_at_points<Direction::Forward>(times, a, b, lo, hi, out);
}

bool dense_since_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out) {
    return until_since_at_points<Direction::Backward>(times, a, b, lo, hi, out);
}

}  // namespace korvel::semantics
