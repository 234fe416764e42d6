// Python side of resampling: Trace.resample, Trace.prepare and the
// PreparedTrace class.
#include "binding.h"
#include "signal/interpolation.h"
#include "signal/prepared_trace.h"
#include "signal/trace.h"

namespace korvel::py {
namespace {

// The receiver is borrowed for reading only and the samples go into a new Trace. Both arguments
// are required, so a caller has to name the interpolation; no default is chosen here.
Ref trace_resample(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "resample", 2, {"times", "interp"}};
    Args a(p, args, kwargs);
    auto trace = borrow<signal::Trace>(self, cls::Trace);
    std::vector<double> times = a.f64_list(0);
    const auto interp = a.enum_value<signal::Interpolation>(1, cls::Interpolation);
    // `times` is a local vector filled from the Python argument, so it can be moved into the call
    // without touching the caller's list.
    return new_object(cls::Trace, unwrap(signal::resample(*trace, std::move(times), interp)));
}

// The interpolation is settled at this step, which is why prepared_resample takes times and no
// `interp`. Unlike resample, prepare returns the object directly and not a result to unwrap.
Ref trace_prepare(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "prepare", 1, {"interp"}};
    Args a(p, args, kwargs);
    auto trace = borrow<signal::Trace>(self, cls::Trace);
    const auto interp = a.enum_value<signal::Interpolation>(0, cls::Interpolation);
    return new_object(cls::PreparedTrace, signal::PreparedTrace::prepare(*trace, interp));
}

// Uses the interpolation chosen in trace_prepare. The shared borrow lets one PreparedTrace serve
// many calls, each returning a new Trace; a failed resampling is raised by unwrap.
Ref prepared_resample(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"PreparedTrace", "resample", 1, {"times"}};
    Args a(p, args, kwargs);
    auto prepared = borrow<signal::PreparedTrace>(self, cls::PreparedTrace);
    std::vector<double> times = a.f64_list(0);
    return new_object(cls::Trace, unwrap(prepared->resample(std::move(times))));
}

const Block trace_resample_block(cls::Trace, {
    method<trace_resample>("resample", "resample($self, times, interp)\n--\n\n"),
    method<trace_prepare>("prepare",
                          "prepare($self, interp)\n--\n\n"
                          "Fix the interpolation coefficients for repeated resampling."),
});

// No constructor is listed: in this code a PreparedTrace is obtained through Trace.prepare.
const Block prepared_trace_block(cls::PreparedTrace, {
    method<prepared_resample>("resample", "resample($self, times)\n--\n\n"),
});

}  // namespace
}  // namespace korvel::py
