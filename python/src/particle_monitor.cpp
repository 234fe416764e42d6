// The probabilistic streaming monitors: OnlineMonitor.with_lifting and
// MultiMonitor.add_probabilistic build a particle ensemble for a `P` formula
// through a lifting registry. The other streaming members (update,
// last_probability, probabilities, ...) serve them unchanged.
#include "monitor.h"
#include "semantics/multi_monitor.h"
#include "stats/lifting.h"
#include "stats/particle_monitor.h"
#include "stats/settings.h"

namespace korvel::py {
namespace {

using stats::LiftingRegistry;
using stats::SmcConfig;

/// `config`: None or absent gives the default settings.
SmcConfig settings_arg(const Args& a, int i) {
    // A fresh SmcConfig starts with its own default member values, so a call without `config` and
    // one with None give the same settings.
    SmcConfig config;
    // The settings are copied out, so the caller's Python object is needed only inside this
    // statement and the returned value doesn't depend on it.
    if (auto c = a.borrow_opt<SmcConfig>(i, cls::SmcConfig)) config = *c;
    return config;
}

// Two of the three parameters are required; `config` may be left out. The formula is converted
// last, after the lifting and the settings have been read. The lifting stays borrowed until
// return, because compile_particle_monitor takes the registry itself and not a copy made here.
Ref online_with_lifting(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"OnlineMonitor", "with_lifting", 2, {"formula", "lifting", "config"}};
    Args a(p, args, kwargs);
    auto lifting = a.borrow<LiftingRegistry>(1, cls::LiftingRegistry);
    const SmcConfig config = settings_arg(a, 2);
    const formula::Formula f = formula_from_object(a.object(0));
    return new_object(cls::OnlineMonitor, unwrap(stats::compile_particle_monitor(f, *lifting, config)));
}

// In each docstring the text before `--` and the blank line is CPython's signature convention: it
// feeds `__text_signature__`, and the rest becomes `__doc__`. A static method has no `$self`
// there, while a normal method such as add_probabilistic does.
const Block online_lifting_block(cls::OnlineMonitor, {
    static_method<online_with_lifting>(
        "with_lifting",
        "with_lifting(formula, lifting, config=None)\n--\n\n"
        "A streaming monitor for a P~p(phi) formula lifted through the registry."),
});

// Takes the same formula, lifting and config as online_with_lifting, but the compiled monitor goes
// into an existing MultiMonitor under `id`. The exclusive borrow of `self` is taken before the
// arguments are read and lasts through compilation.
Ref multi_add_probabilistic(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"MultiMonitor", "add_probabilistic", 3, {"id", "formula", "lifting", "config"}};
    Args a(p, args, kwargs);
    auto mm = borrow_mut<semantics::MultiMonitor>(self, cls::MultiMonitor);
    std::string id = a.str(0);
    auto lifting = a.borrow<LiftingRegistry>(2, cls::LiftingRegistry);
    const SmcConfig config = settings_arg(a, 3);
    const formula::Formula f = formula_from_object(a.object(1));
    // The compile result is unwrapped while the arguments of `add` are still being evaluated. A
    // formula that fails to compile therefore raises before `add` is entered, and the MultiMonitor
    // keeps the entries it had.
    mm->add(std::move(id), unwrap(stats::compile_particle_monitor(f, *lifting, config)));
    return none_to_py();
}

const Block multi_probabilistic_block(cls::MultiMonitor, {
    method<multi_add_probabilistic>(
        "add_probabilistic",
        "add_probabilistic($self, id, formula, lifting, config=None)\n--\n\n"
        "Add a P~p(phi) formula tracked through a lifted particle ensemble."),
});

}  // namespace
}  // namespace korvel::py
