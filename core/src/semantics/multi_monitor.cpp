/*
 * Drives a list of streaming monitors with the same input and time, and looks them up by id with a
 * linear scan in which the first match wins. An update visits every entry before it reports, so
 * monitors may have advanced even when the call returns an error.
 */
#include "semantics/multi_monitor.h"

#include <algorithm>

namespace korvel::semantics {

void MultiMonitor::add(std::string id, StreamMonitor monitor) {
    entries_.push_back(Entry{std::move(id), std::move(monitor)});
}

bool MultiMonitor::remove(std::string_view id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void MultiMonitor::reset() {
    // The qualifier is needed because the member reset() hides the free function of that name.
    for (Entry& e : entries_) semantics::reset(e.monitor);
}

Result<std::vector<StreamVerdict>> MultiMonitor::update(
    std::span<const std::pair<std::string_view, double>> pairs, double time) {
    std::vector<StreamVerdict> verdicts;
    verdicts.reserve(entries_.size());
    std::optional<CoreError> first_error;
    for (Entry& e : entries_) {
        auto r = stream_update(e.monitor, pairs, time);
        if (r) {
            verdicts.push_back(*r);
        } else if (!first_error) {
            first_error = std::move(r).error();
        }
    }
    if (first_error) return std::move(*first_error);
    return verdicts;
}

std::optional<double> MultiMonitor::probability(std::string_view id) const {
    for (const Entry& e : entries_) {
        // An empty result can also mean that the matching monitor has no probability.
        if (e.id == id) return last_probability(e.monitor);
    }
    return std::nullopt;
}

}  // namespace korvel::semantics
