/*
 * Both ways of resampling pass through the same two helpers: one makes the result trace from the
 * queries, the other reads a column off and adds it. They differ in where the spline tables come
 * from: the free function refills one buffer for each column, the prepared trace uses the table
 * kept in each entry. The first failure ends the call, so a partly filled trace is never returned.
 */
#include "signal/prepared_trace.h"

#include <utility>

namespace korvel::signal {
namespace {

/// The result trace on the query times, before any column is added.
Result<Trace> result_frame(std::span<const double> source_times, std::vector<double> queries) {
    if (source_times.empty()) return err::EmptyTrace{};
    return Trace::create(std::move(queries));
}

Result<void> add_resampled(Trace& out, const std::string& name, std::span<const double> times,
                           std::span<const double> values, std::span<const SplineSegment> table,
                           Interpolation interp) {
    std::vector<double> column(out.len());
    // The caller's query list was moved into `out`, so the queries are read back from its times.
    resample_signal(times, values, table, interp, out.times(), column);
    return out.add_signal(name, std::move(column));
}

// A segment needs two times to lie between, so a cubic spline over 0 or 1 times gets no table,
// though its kind is still passed on unchanged.
bool has_table(Interpolation interp, std::size_t len) {
    return interp == Interpolation::CubicSpline && len > 1;
}

}  // namespace

Result<Trace> resample(const Trace& trace, std::vector<double> queries, Interpolation interp) {
    Result<Trace> out = result_frame(trace.times(), std::move(queries));
    if (!out.ok()) return out;
    const bool spline = has_table(interp, trace.len());
    std::vector<SplineSegment> table;  // reused across columns
    for (std::size_t i = 0; i < trace.signal_count(); ++i) {
        const std::vector<double>& values = trace.values_at(i);
        // The buffer still holds the previous column's coefficients, so it must be refilled before
        // the values are read off.
        if (spline) natural_spline_coefficients(trace.times(), values, table);
        Result<void> added = add_resampled(*out, trace.name_at(i), trace.times(), values,
                                           spline ? std::span<const SplineSegment>(table)
                                                  : std::span<const SplineSegment>(),
                                           interp);
        if (!added.ok()) return std::move(added).error();
    }
    return out;
}

PreparedTrace PreparedTrace::prepare(const Trace& trace, Interpolation interp) {
    PreparedTrace p;
    p.times_ = trace.times();
    p.interp_ = interp;
    p.entries_.reserve(trace.signal_count());
    const bool spline = has_table(interp, trace.len());
    for (std::size_t i = 0; i < trace.signal_count(); ++i) {
        PreparedSignal entry{trace.name_at(i), trace.values_at(i), std::nullopt};
        if (spline) entry.table = natural_spline_coefficients(trace.times(), entry.values);
        p.entries_.push_back(std::move(entry));
    }
    return p;
}

Result<Trace> PreparedTrace::resample(std::vector<double> queries) const {
    // An empty source, which `prepare` accepts, is refused here.
    Result<Trace> out = result_frame(times_, std::move(queries));
    if (!out.ok()) return out;
    for (const PreparedSignal& entry : entries_) {
        // Declared anew for each entry, so one without a table passes an empty span, as the free
        // function does.
        std::span<const SplineSegment> table;
        if (entry.table) table = *entry.table;
        Result<void> added = add_resampled(*out, entry.name, times_, entry.values, table, interp_);
        if (!added.ok()) return std::move(added).error();
    }
    return out;
}

}  // namespace korvel::signal
