// Several streaming monitors advanced together under one clock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "semantics/stream.h"

namespace korvel::semantics {

class MultiMonitor {
public:
    struct Entry {
        std::string id;  ///< need not be unique
        StreamMonitor monitor;
    };

    /// Appends an entry; an earlier entry with the same id stays.
    void add(std::string id, StreamMonitor monitor);
    /// Removes the first entry with this id, keeping the order of the others.
    bool remove(std::string_view id);
    /// Resets every entry's monitor.
    void reset();

    /// Updates every entry with the same pairs and time, in entry order. An
    /// entry that fails does not stop the others; the first error is
    /// returned. On success, one verdict per entry in entry order.
    Result<std::vector<StreamVerdict>> update(
        std::span<const std::pair<std::string_view, double>> pairs, double time);

    /// The last probability of the first entry with this id.
    std::optional<double> probability(std::string_view id) const;

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace korvel::semantics
