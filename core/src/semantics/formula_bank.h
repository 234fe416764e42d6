// An ordered collection of named formulas evaluated as a batch over one trace.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"

namespace korvel::semantics {

class FormulaBank {
public:
    struct Entry {
        std::string id;
        formula::Formula formula;
    };

    /// Appends one entry; ids need not be unique (a repeated id is a second
    /// entry, nothing existing is looked at).
    void add(std::string id, formula::Formula formula);

    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    /// The ids in entry order, duplicates included.
    std::vector<std::string> ids() const;

    /// The discrete robustness at the first sample of every entry, in entry
    /// order, each a value or that entry's error. Every entry is evaluated.
    std::vector<Result<double>> robustness(const signal::Trace& trace) const;

    /// The dense robustness at the first sample of every entry.
    std::vector<Result<double>> robustness_dense(const signal::Trace& trace) const;

private:
    std::vector<Entry> entries_;
};

}  // namespace korvel::semantics
