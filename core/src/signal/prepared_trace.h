// Resampling a whole trace at new times, in one call or through a
// PreparedTrace that fixes the interpolation kind and, for the cubic spline,
// computes each column's coefficient table once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "signal/interpolation.h"
#include "signal/trace.h"

namespace korvel::signal {

/// Reads every column of `trace` off at `queries` and returns a new trace on
/// those times, columns under the same names. Fails with EmptyTrace when the
/// source has no times (before the queries are looked at), then as
/// Trace::create does on the queries (non-finite or not strictly
/// increasing), then with NonFinite "value" when an interpolated value
/// overflows. The spline tables are computed anew on every call. The query
/// list becomes the result's times (pass it by move to spare a copy).
Result<Trace> resample(const Trace& trace, std::vector<double> queries, Interpolation interp);

/// One column of a prepared trace.
struct PreparedSignal {
    std::string name;
    std::vector<double> values;
    /// Present exactly for a cubic spline over more than one time.
    std::optional<std::vector<SplineSegment>> table;
};

/// A trace copied together with its interpolation kind and coefficient
/// tables. It never changes after preparation and shares nothing with its
/// source, so columns added to the source later do not appear here.
class PreparedTrace {
public:
    /// Never fails; an empty trace or one without columns is accepted.
    static PreparedTrace prepare(const Trace& trace, Interpolation interp);

    /// Same results, bit for bit, as `signal::resample` on the source with
    /// the same queries and kind, without recomputing the tables.
    Result<Trace> resample(std::vector<double> queries) const;

    const std::vector<double>& times() const { return times_; }
    const std::vector<PreparedSignal>& entries() const { return entries_; }
    Interpolation interp() const { return interp_; }

private:
    std::vector<double> times_;
    std::vector<PreparedSignal> entries_;  ///< ascending byte order of the names
    Interpolation interp_ = Interpolation::Linear;
};

}  // namespace korvel::signal
