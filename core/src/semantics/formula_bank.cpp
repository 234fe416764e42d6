/*
 * Evaluates a list of formulas, in insertion order, against one trace. The two batch calls differ
 * just in the per-formula evaluator and store each Result unopened, so a failure stays in its own
 * position and result i belongs to ids()[i].
 */
#include "semantics/formula_bank.h"

#include <utility>

#include "semantics/dense.h"
#include "semantics/discrete.h"

namespace korvel::semantics {

void FormulaBank::add(std::string id, formula::Formula formula) {
    // Growth may reallocate the vector, so references taken earlier from entries() can dangle.
    entries_.push_back({std::move(id), std::move(formula)});
}

std::vector<std::string> FormulaBank::ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.id);
    return out;
}

std::vector<Result<double>> FormulaBank::robustness(const signal::Trace& trace) const {
    std::vector<Result<double>> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(robustness_at_start(e.formula, trace));
    return out;
}

std::vector<Result<double>> FormulaBank::robustness_dense(const signal::Trace& trace) const {
    std::vector<Result<double>> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(dense_robustness_at_start(e.formula, trace));
    return out;
}

}  // namespace korvel::semantics
