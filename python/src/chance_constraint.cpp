// Python classes ChanceConstraint and ChanceReport: a probabilistic
// requirement validated by simulating a stochastic system.
#include <utility>

#include "binding.h"
#include "formula/formula.h"
#include "stats/sim_model.h"
#include "synthesis/chance.h"

namespace korvel::py {
namespace {

using synthesis::ChanceConstraint;
using synthesis::ChanceReport;

// Lets Python state a requirement that must hold with some probability and test it by simulation.
// The constructor takes its own copy of the formula and passes everything to
// ChanceConstraint::create, whose failure is raised before an object is made. validate then runs
// the stored constraint against a borrowed system and wraps the outcome in a ChanceReport.
Ref chance_constraint_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"ChanceConstraint", "__new__", 2,
                              {"spec", "probability", "confidence", "tightening"}};
    Args a(p, args, kwargs);
    formula::Formula spec = a.clone<formula::Formula>(0, cls::Formula);
    const double probability = a.f64(1);
    // Only spec and probability are required. An omitted confidence or tightening becomes 0.0 and
    // goes through create like a value the caller gave.
    const double confidence = a.f64(2, 0.0);
    const double tightening = a.f64(3, 0.0);
    return new_object(cls::ChanceConstraint,
                      unwrap(ChanceConstraint::create(std::move(spec), probability, confidence, tightening)));
}

Ref chance_constraint_validate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"ChanceConstraint", "validate", 1, {"system", "samples", "seed"}};
    Args a(p, args, kwargs);
    auto constraint = borrow<ChanceConstraint>(self, cls::ChanceConstraint);
    auto system = a.borrow<stats::StochasticSystem>(0, cls::StochasticSystem);
    // The defaults 1000 and 42 are repeated in the text signature below, so a change here must be
    // made there too.
    const std::uint64_t samples = a.u64(1, 1000);
    const std::uint64_t seed = a.u64(2, 42);
    return new_object(cls::ChanceReport, unwrap(constraint->validate(*system, samples, seed)));
}

// A worked case of the test: probability 0.9 with tightening 0.05 asks for a lower bound of at
// least 0.95, so an estimate of 0.96 whose lower bound is 0.94 does not hold.
const Block chance_constraint_block(cls::ChanceConstraint, {
    constructor<chance_constraint_new>(),
    method<chance_constraint_validate>("validate",
        "validate($self, system, samples=1000, seed=42)\n--\n\n"
        "Estimate satisfaction over `samples` realizations and report the bound.\n\n"
        "Realization i is simulated from seed + i and satisfies the constraint when the robustness\n"
        "of `spec` at its first sample is at least 0. The report holds when probability plus\n"
        "tightening is at most the Wilson lower bound at the constraint's confidence level."),
});

Ref chance_report_repr(PyObject* self) { return str_to_py(borrow<ChanceReport>(self, cls::ChanceReport)->repr()); }

// No constructor is registered here; the reports are built by validate.
const Block chance_report_block(cls::ChanceReport, {
    field<&ChanceReport::estimate>("estimate"),
    field<&ChanceReport::lower_bound>("lower_bound"),
    field<&ChanceReport::samples>("samples"),
    field<&ChanceReport::holds>("holds"),
    slot<Py_tp_repr, chance_report_repr>(),
});

}  // namespace
}  // namespace korvel::py
