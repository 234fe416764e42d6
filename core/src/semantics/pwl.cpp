#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "large_buffer.h"
#include "minmax.h"
#include "semantics/time_window.h"

namespace korvel::semantics {

namespace detail {

namespace {

// At most this many elements stay retained per thread and element type.
constexpr std::size_t kRetainedElements = std::size_t{1} << 23;

template <class T>
struct Pool {
    std::vector<std::vector<T>> free;
    std::size_t retained = 0;

    std::vector<T> take() {
        if (free.empty()) return {};
        std::vector<T> b = std::move(free.back());
        free.pop_back();
        retained -= b.capacity();
        b.clear();
        return b;
    }
    void give(std::vector<T>&& b) {
        if (b.capacity() == 0 || retained + b.capacity() > kRetainedElements) return;
        retained += b.capacity();
        free.push_back(std::move(b));
    }
};

thread_local Pool<double> tls_doubles;
thread_local Pool<std::size_t> tls_indices;

}  // namespace

std::vector<double> take_buffer() { return tls_doubles.take(); }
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
inline double segment_value(const double* t, const double* v, std::size_t k, double x) {
    const double vk = v[k];
    const double vk1 = v[k + 1];
    if (!std::isfinite(vk) || !std::isfinite(vk1)) return vk;
    const double run = t[k + 1] - t[k];
    const double value = vk + ((x - t[k]) * (vk1 - vk)) / run;
    if (std::isfinite(value) && std::isfinite(run)) [[likely]] return value;
    return scaled_segment_value(t[k], t[k + 1], vk, vk1, x);
}

// Reads a signal at nondecreasing times with a forward-only scan.
class Cursor {
public:
    explicit Cursor(const PwlSignal& s) : t_(s.times.data()), v_(s.values.data()), n_(s.size()) {}
    Cursor(const std::vector<double>& t, const std::vector<double>& v)
        : t_(t.data()), v_(v.data()), n_(t.size()) {}

    double at(double x) {
        if (x <= t_[0]) return v_[0];
        if (x >= t_[n_ - 1]) return v_[n_ - 1];
        while (k_ + 1 < n_ && t_[k_ + 1] <= x) ++k_;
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

// The value of the aligned list at its own point k.
double value_at_point(const std::vector<double>& t, const std::vector<double>& v, std::size_t k) {
    const double x = t[k];
    if (x <= t.front()) return v.front();
    if (x >= t.back()) return v.back();
    return segment_value(t.data(), v.data(), k, x);
}

// Extremum of the point values strictly inside (c + a, c + b), for
// nondecreasing c, with a monotone queue of point indices; NaN values never
// enter it. An infinite offset simply never closes that side, which gives the
// running or the suffix extremum.
class Interior {
public:
    Interior(const PwlSignal& s, Extremum kind, double a, double b)
        : t_(s.times), v_(s.values), kind_(kind), a_(a), b_(b), ring_(detail::take_index_buffer()) {}
    ~Interior() { detail::give_index_buffer(ring_.release()); }
    Interior(const Interior&) = delete;
    Interior& operator=(const Interior&) = delete;

    double at(double c) {
        const double hi = c + b_;
        const double lo = c + a_;
        auto value_at = [this](std::size_t k) { return v_[k]; };
        for (; j_ < t_.size() && t_[j_] < hi; ++j_) push_monotone(ring_, j_, value_at, kind_, Ties::KeepNewer);
        expire_front(ring_, [&](std::size_t k) { return t_[k] <= lo; });
        if (!ring_.empty()) return v_[ring_.front()];
        return kind_ == Extremum::Max ? -kInf : kInf;
    }

private:
    const std::vector<double>& t_;
    const std::vector<double>& v_;
    Extremum kind_;
    double a_, b_;
    Ring<std::size_t> ring_;  ///< grows to the most points queued at once
    std::size_t j_ = 0;
};

inline double pick(Extremum kind, double x, double y) {
    return kind == Extremum::Max ? max_ignoring_nan(x, y) : min_ignoring_nan(x, y);
}

// Candidate times: the sorted list `base` plus, for each finite offset d,
// every point time minus d that lands inside [first, last]; sorted, thinned
// in place.
void window_candidate_times(std::vector<double>& base, const std::vector<double>& points,
                            double first, double last, double d1, double d2) {
    std::vector<double> shifted = take_buffer();
    std::vector<double> merged = take_buffer();
    for (double d : {d1, d2}) {
        if (!std::isfinite(d)) continue;
        shifted.clear();
        for (double tk : points) {
            const double c = tk - d;
            if (first <= c && c <= last) shifted.push_back(c);
        }
        resize_large(merged, base.size() + shifted.size());
        std::merge(base.begin(), base.end(), shifted.begin(), shifted.end(), merged.begin(), total_less);
        base.swap(merged);
    }
    thin_sorted(base);
    give_buffer(std::move(shifted));
    give_buffer(std::move(merged));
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
        out.values[i] = op == Combine::Min ? min_ignoring_nan(x, y) : max_ignoring_nan(x, y);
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

PwlSignal pwl_window_extremum(const PwlSignal& s, Extremum kind, double a, double b) {
    const double t0 = s.times.front();
    const double tn = s.times.back();
    std::vector<double> cand = take_buffer();
    cand.push_back(t0);
    cand.push_back(tn);
    window_candidate_times(cand, s.times, t0, tn, a, b);

    // Edge values at the candidates and the interior extremum at the
    // midpoints; crossings of the three pieces inside each gap are added.
    std::vector<double> times = take_buffer();
    reserve_large(times, cand.size() * 2);
    {
        Cursor ca(s), cb(s);
        Interior mid(s, kind, a, b);
        double found[3];
        double pa = 0.0, pb = 0.0;  // edge values at the previous candidate
        for (std::size_t i = 0; i < cand.size(); ++i) {
            const double ea = ca.at(cand[i] + a);
            const double eb = cb.at(cand[i] + b);
            if (i > 0) {
                const double u = cand[i - 1], w = cand[i];
                const double im = mid.at((w - u) * 0.5 + u);
                std::size_t count = 0;
                double x;
                if (cross_pieces(u, pa, pb, w, ea, eb, x)) found[count++] = x;
                if (cross_pieces(u, pa, im, w, ea, im, x)) found[count++] = x;
                if (cross_pieces(u, pb, im, w, eb, im, x)) found[count++] = x;
                std::sort(found, found + count, total_less);
                for (std::size_t k = 0; k < count; ++k) {
                    if (k == 0 || !(found[k] == found[k - 1])) times.push_back(found[k]);
                }
            }
            times.push_back(cand[i]);
            pa = ea;
            pb = eb;
        }
    }

    give_buffer(std::move(cand));
    PwlSignal out;
    out.values = take_buffer();
    resize_large(out.values, times.size());
    Cursor ca(s), cb(s);
    Interior inner(s, kind, a, b);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double c = times[i];
        const double edges = pick(kind, ca.at(c + a), cb.at(c + b));
        out.values[i] = pick(kind, inner.at(c), edges);
    }
    out.times = std::move(times);
    return out;
}

namespace {

enum class Direction { Forward, Backward };

// The best of min(L, R) along the straight pieces from v to u: at either end,
// or where the two lines meet between them.
double piece_peak(double lv, double rv, double lu, double ru) {
    double k = max_ignoring_nan(min_ignoring_nan(lu, ru), min_ignoring_nan(lv, rv));
    double meeting;
    if (meet(lv, rv, lu, ru, meeting)) k = max_ignoring_nan(meeting, k);
    return k;
}

// Operands of Until and Since read on one aligned list of times.
struct Aligned {
    std::vector<double> t, l, r;

    Aligned(const PwlSignal& a, const PwlSignal& b)
        : t(merge_times(a.times, b.times)), l(take_buffer()), r(take_buffer()) {
        resize_large(l, t.size());
        resize_large(r, t.size());
        Cursor ca(a), cb(b);
        for (std::size_t k = 0; k < t.size(); ++k) {
            l[k] = ca.at(t[k]);
            r[k] = cb.at(t[k]);
        }
    }
    ~Aligned() {
        give_buffer(std::move(t));
        give_buffer(std::move(l));
        give_buffer(std::move(r));
    }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;

    // The segment of the last point at or before x (x inside the range).
    std::size_t segment(std::size_t& k, double x) const {
        while (k + 1 < t.size() && t[k + 1] <= x) ++k;
        return k;
    }
    double read(const std::vector<double>& v, std::size_t k, double x) const {
        if (x <= t.front()) return v.front();
        if (x >= t.back()) return v.back();
        return segment_value(t.data(), v.data(), k, x);
    }
    // The piece between the aligned points `from` and `to`, scanned from
    // `from`: it scores min*(peak, e) for the running left minimum e and
    // hands on min*(e, the left operand at both ends).
    WitnessRun piece(std::size_t from, std::size_t to) const {
        const double lv = value_at_point(t, l, from), rv = value_at_point(t, r, from);
        const double lu = value_at_point(t, l, to), ru = value_at_point(t, r, to);
        const double peak = piece_peak(lv, rv, lu, ru);
        return WitnessRun::single([peak](double e) { return min_ignoring_nan(peak, e); },
                                  min_ignoring_nan(lv, lu));
    }
};

// Until or Since at candidate times that ascend, each the supremum over
// witnesses s in [start, end] of min(R(s), the minimum of L between the
// candidate and s), exact for piecewise-linear operands. The scan runs from
// f (start for Until, end for Since) over the aligned points strictly inside
// the window to the other end. The pieces between two aligned points do not
// depend on the candidate: they are folded in a sliding queue, as is the left
// minimum between the candidate and f, so a candidate costs the same however
// many points its window holds.
class UntilSinceScan {
public:
    UntilSinceScan(const Aligned& al, Direction dir, std::size_t short_scan)
        : al_(al),
          dir_(dir),
          short_scan_(short_scan),
          queue_(dir == Direction::Backward),
          pieces_(queue_),
          between_(LeftAt{&al.l}, detail::take_index_buffer()) {}
    ~UntilSinceScan() { detail::give_index_buffer(between_.release()); }
    UntilSinceScan(const UntilSinceScan&) = delete;
    UntilSinceScan& operator=(const UntilSinceScan&) = delete;

    // Candidates, and with them start and end, never decrease.
    double dense_until_since_at(double at, double start, double end) {
        if (start > end + kTimeTolerance) return -kInf;
        const std::vector<double>& t = al_.t;
        const std::vector<double>& l = al_.l;
        const std::vector<double>& r = al_.r;
        const std::size_t n = t.size();
        while (kb_ < n && t[kb_] <= start + kTimeTolerance) ++kb_;
        while (ke_ < n && t[ke_] < end - kTimeTolerance) ++ke_;
        const std::size_t kb = kb_, ke = ke_;
        const bool forward = dir_ == Direction::Forward;
        const double f = forward ? start : end;
        const double other = forward ? end : start;
        const std::size_t sat = al_.segment(at_, at);
        const std::size_t sf = al_.segment(f_, f);

        // Running minimum of the left operand from `at` to f.
        double lv = al_.read(l, sf, f);
        double rv = al_.read(r, sf, f);
        double e = min_ignoring_nan(al_.read(l, sat, at), lv);
        {
            const double lo = std::min(at, f), hi = std::max(at, f);
            while (from_ < n && t[from_] <= lo) ++from_;
            to_ = std::max(to_, from_);
            while (to_ < n && t[to_] < hi) ++to_;
            between_.slide(from_, to_);
            e = min_ignoring_nan(e, between_.fold());
        }
        double best = std::fabs(f - at) <= kTimeTolerance ? min_ignoring_nan(rv, kInf)
                                                          : min_ignoring_nan(rv, e);
        auto step = [&](double lu, double ru) {
            best = max_ignoring_nan(best, min_ignoring_nan(piece_peak(lv, rv, lu, ru), e));
            e = min_ignoring_nan(e, min_ignoring_nan(lv, lu));
            lv = lu;
            rv = ru;
        };
        if (kb < ke && ke - kb <= short_scan_) {
            if (forward) {
                for (std::size_t k = kb; k < ke; ++k) step(value_at_point(t, l, k), value_at_point(t, r, k));
            } else {
                for (std::size_t k = ke; k-- > kb;) step(value_at_point(t, l, k), value_at_point(t, r, k));
            }
        } else if (kb < ke) {
            // From f to the first aligned point, then the pieces between
            // aligned points, which end at the last one.
            const std::size_t first = forward ? kb : ke - 1;
            const std::size_t last = forward ? ke - 1 : kb;
            step(value_at_point(t, l, first), value_at_point(t, r, first));
            if (ke - kb >= 2) {
                // Piece k joins the points k - 1 and k; Until reads them
                // upwards, Since downwards.
                pieces_.slide(kb + 1, ke, [&](std::size_t k) {
                    return forward ? al_.piece(k - 1, k) : al_.piece(k, k - 1);
                });
                const WitnessRun run = pieces_.fold();
                best = max_ignoring_nan(best, run.value(e));
                e = min_ignoring_nan(e, run.left);
                lv = value_at_point(t, l, last);
                rv = value_at_point(t, r, last);
            }
        }
        if (!(other == f)) {
            const std::size_t so = al_.segment(other_, other);
            step(al_.read(l, so, other), al_.read(r, so, other));
        }
        return best;
    }

private:
    struct LeftAt {
        const std::vector<double>* l;
        double operator()(std::size_t k) const { return (*l)[k]; }
    };

    const Aligned& al_;
    Direction dir_;
    std::size_t short_scan_;  ///< windows of at most this many points are stepped through
    // Forward-only positions: the segments holding the candidate, f and the
    // other end; the first point above start + 1e-9 (kb) and the first at or
    // above end - 1e-9 (ke); the points strictly between the candidate and f
    // are [from, to).
    std::size_t at_ = 0, f_ = 0, other_ = 0, kb_ = 0, ke_ = 0, from_ = 0, to_ = 0;
    WitnessQueue queue_;
    WitnessWindow pieces_;
    LeftMinimum<LeftAt> between_;
};

}  // namespace

PwlSignal dense_until(const PwlSignal& a, const PwlSignal& b, double lo, double hi,
                      std::size_t short_scan) {
    const Aligned al(a, b);
    const double first = al.t.front(), last = al.t.back();
    PwlSignal out{take_buffer(), take_buffer()};
    reserve_large(out.times, al.t.size());
    out.times.assign(al.t.begin(), al.t.end());
    window_candidate_times(out.times, al.t, first, last, lo, hi);
    resize_large(out.values, out.times.size());
    UntilSinceScan scan(al, Direction::Forward, short_scan);
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        const double t = out.times[i];
        if (t + lo > last + kTimeTolerance) {
            out.values[i] = -kInf;
            continue;
        }
        const double end = hi == kInf ? last : min_ignoring_nan(last, t + hi);
        out.values[i] = scan.dense_until_since_at(t, t + lo, end);
    }
    return out;
}

PwlSignal dense_since(const PwlSignal& a, const PwlSignal& b, double lo, double hi,
                      std::size_t short_scan) {
    const Aligned al(a, b);
    const double first = al.t.front(), last = al.t.back();
    PwlSignal out{take_buffer(), take_buffer()};
    reserve_large(out.times, al.t.size());
    out.times.assign(al.t.begin(), al.t.end());
    window_candidate_times(out.times, al.t, first, last, -lo, -hi);
    resize_large(out.values, out.times.size());
    UntilSinceScan scan(al, Direction::Backward, short_scan);
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        const double t = out.times[i];
        if (first - kTimeTolerance > t - lo) {
            out.values[i] = -kInf;
            continue;
        }
        const double start = hi == kInf ? first : max_ignoring_nan(first, t - hi);
        out.values[i] = scan.dense_until_since_at(t, start, t - lo);
    }
    return out;
}

}  // namespace korvel::semantics
