// Python class ConfidenceInterval and the functions of the `stats` submodule.
#include "binding.h"
#include "stats/intervals.h"

namespace korvel::py {
namespace {

using stats::ConfidenceInterval;
using stats::IntervalMethod;

// Both fixed_method_interval and interval return through here, so a result has the same Python
// class whichever method computed it.
Ref interval_object(const ConfidenceInterval& ci) { return new_object(cls::ConfidenceInterval, ci); }

// Calls width() on each read, whereas lower, upper and level are read as stored members.
Ref width(PyObject* self) { return float_to_py(borrow<ConfidenceInterval>(self, cls::ConfidenceInterval)->width()); }
Ref repr(PyObject* self) { return str_to_py(borrow<ConfidenceInterval>(self, cls::ConfidenceInterval)->repr()); }

const Block confidence_interval_block(cls::ConfidenceInterval, {
    field<&ConfidenceInterval::lower>("lower"),
    field<&ConfidenceInterval::upper>("upper"),
    field<&ConfidenceInterval::level>("level"),
    getter<width>("width"),
    slot<Py_tp_repr, repr>(),
});

// The three-argument interval functions of one method.
template <IntervalMethod M>
Ref fixed_method_interval(const Params& p, PyObject* args, PyObject* kwargs) {
    // Each argument is converted in its own statement because C++ leaves the evaluation order of
    // call arguments unspecified. The index passed to a conversion is the position of the name in
    // the Params list.
    Args a(p, args, kwargs);
    const std::uint64_t successes = a.u64(0);
    const std::uint64_t trials = a.u64(1);
    const double level = a.f64(2);
    return interval_object(stats::binomial_interval(M, successes, trials, level));
}

// The four named wrappers differ only in the name held by their Params and in the template
// argument, so a change to the argument handling belongs in fixed_method_interval.
Ref wilson_interval(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "wilson_interval", 3, {"successes", "trials", "level"}};
    return fixed_method_interval<IntervalMethod::Wilson>(p, args, kwargs);
}
Ref clopper_pearson(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "clopper_pearson", 3, {"successes", "trials", "level"}};
    return fixed_method_interval<IntervalMethod::ClopperPearson>(p, args, kwargs);
}
Ref jeffreys_interval(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "jeffreys_interval", 3, {"successes", "trials", "level"}};
    return fixed_method_interval<IntervalMethod::Jeffreys>(p, args, kwargs);
}
Ref agresti_coull(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "agresti_coull", 3, {"successes", "trials", "level"}};
    return fixed_method_interval<IntervalMethod::AgrestiCoull>(p, args, kwargs);
}

Ref interval(PyObject* args, PyObject* kwargs) {
    // The number after the name counts the required parameters: three of these four, which leaves
    // `method` optional.
    static constexpr Params p{nullptr, "interval", 3, {"successes", "trials", "level", "method"}};
    Args a(p, args, kwargs);
    const std::uint64_t successes = a.u64(0);
    const std::uint64_t trials = a.u64(1);
    const double level = a.f64(2);
    // Without a `method` argument this falls back to Wilson, so interval(8, 10, 0.95) computes the
    // same as wilson_interval(8, 10, 0.95).
    const auto method = a.enum_value<IntervalMethod>(3, cls::IntervalMethod, IntervalMethod::Wilson);
    return interval_object(stats::binomial_interval(method, successes, trials, level));
}

Ref z_score(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "z_score", 1, {"level"}};
    Args a(p, args, kwargs);
    const double level = a.f64(0);
    // Turns a two-sided level into the upper quantile point by leaving half of the remainder in
    // each tail. For level 0.95 that is 1.95 * 0.5 = 0.975, whose normal quantile is about 1.96;
    // level 0 gives 0.5 and so a score of 0.
    return float_to_py(stats::normal_quantile((level + 1.0) * 0.5));
}

Ref wilson_samples(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "wilson_samples", 2, {"epsilon", "level"}};
    Args a(p, args, kwargs);
    const double epsilon = a.f64(0);
    const double level = a.f64(1);
    return u64_to_py(unwrap(stats::wilson_samples(epsilon, level)));
}

// The second parameter is `delta`, not the `level` of wilson_samples. In the Chernoff-Hoeffding
// bound delta is the failure probability, so 95% confidence is written 0.05 here.
Ref chernoff_hoeffding_samples(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "chernoff_hoeffding_samples", 2, {"epsilon", "delta"}};
    Args a(p, args, kwargs);
    const double epsilon = a.f64(0);
    const double delta = a.f64(1);
    return u64_to_py(unwrap(stats::chernoff_hoeffding_samples(epsilon, delta)));
}

// These namespace-scope objects pair a dotted name with its function. The name is a separate
// literal from the one in the function's Params, so a rename has to change both.
const ProvideFunction provide_z_score("stats.z_score", z_score);
const ProvideFunction provide_interval("stats.interval", interval);
const ProvideFunction provide_agresti_coull("stats.agresti_coull", agresti_coull);
const ProvideFunction provide_wilson_samples("stats.wilson_samples", wilson_samples);
const ProvideFunction provide_clopper_pearson("stats.clopper_pearson", clopper_pearson);
const ProvideFunction provide_wilson_interval("stats.wilson_interval", wilson_interval);
const ProvideFunction provide_jeffreys_interval("stats.jeffreys_interval", jeffreys_interval);
const ProvideFunction provide_chernoff("stats.chernoff_hoeffding_samples", chernoff_hoeffding_samples);

}  // namespace
}  // namespace korvel::py
