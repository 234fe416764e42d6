// GPU multilevel splitting from Python: Formula.check_rare_event_gpu and its
// result class GpuSplittingEstimate.
#include "binding.h"
#include "gpu/gpu_splitting.h"
#include "stats/settings.h"
#include "stats/sim_model.h"

namespace korvel::py {
namespace {

using gpu::GpuSplittingEstimate;

// Estimates rare violation probabilities on the GPU for a Formula and returns them as a small
// result object. The entry point is a method added to Formula through a block of its own, apart
// from the class's main block, and it is what creates the GpuSplittingEstimate objects here.
Ref gpu_splitting_estimate_repr(PyObject* self) {
    return str_to_py(borrow<GpuSplittingEstimate>(self, cls::GpuSplittingEstimate)->repr());
}

const Block gpu_splitting_estimate_block(cls::GpuSplittingEstimate, {
    field<&GpuSplittingEstimate::violation_probability>("violation_probability"),
    field<&GpuSplittingEstimate::particles>("particles"),
    field<&GpuSplittingEstimate::levels>("levels"),
    slot<Py_tp_repr, gpu_splitting_estimate_repr>(),
});

Ref formula_check_rare_event_gpu(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "check_rare_event_gpu", 1, {"model", "config"}};
    Args a(p, args, kwargs);
    auto f = borrow<formula::Formula>(self, cls::Formula);
    auto model = a.borrow<stats::SimModel>(0, cls::SimModel);
    stats::RareEventConfig config;
    // A given config replaces the default-constructed one as a whole; without it the run uses the
    // defaults of RareEventConfig.
    if (auto c = a.borrow_opt<stats::RareEventConfig>(1, cls::RareEventConfig)) config = *c;
    // Formula and model are borrowed, not cloned; their handles live until the return, so they
    // outlast the run.
    return new_object(cls::GpuSplittingEstimate, unwrap(gpu::check_rare_event_gpu(*f, *model, config)));
}

const Block formula_gpu_splitting_block(cls::Formula, {
    method<formula_check_rare_event_gpu>(
        "check_rare_event_gpu",
        "check_rare_event_gpu($self, model, config=None)\n--\n\n"
        "Estimate a rare violation probability on the GPU by multilevel splitting."),
});

}  // namespace
}  // namespace korvel::py
