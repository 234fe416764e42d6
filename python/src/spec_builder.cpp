// Python class SpecBuilder: construction by name through the process's
// template registry, from a file, and the list of library templates; the
// customization by variant and parameter, and the products of a customized
// template (formula texts, formulas, verification settings, monitors and
// lifting registries).
//
// Every member but __repr__ resolves the builder afresh; nothing derived from
// a builder is kept.
#include "spec_builder.h"

#include "monitor/monitor.h"
#include "spec_builder/customize.h"
#include "spec_builder/library.h"
#include "spec_builder/noise_section.h"
#include "spec_builder/verification.h"
#include "stats/lifting.h"

namespace korvel::py {

// A builder holds a template plus the variants and parameter overrides chosen so far, and
// customizing it gives a new builder while the old one stays as it was. Products are computed on
// demand: the call borrows the builder, has the core resolve or build from it, and wraps the
// result. Invalid customizations are turned away in customized, before a builder object exists.
// This function has external linkage, unlike the rest of the code here, so other bindings can wrap
// a builder through it.
Ref new_spec_builder_object(spec_builder::SpecBuilder builder) {
    return new_object(cls::SpecBuilder, std::move(builder));
}

namespace {

using spec_builder::ResolvedSpec;
using spec_builder::SpecBuilder;
using spec_builder::SpecRegistry;

Shared<SpecBuilder> borrow_spec_builder(PyObject* self) { return borrow<SpecBuilder>(self, cls::SpecBuilder); }

// ------------------------------------------------------------- construction

Ref spec_builder_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SpecBuilder", "__new__", 1, {"name"}};
    Args a(p, args, kwargs);
    const std::string name = a.str(0);
    // The registry looks the name up and returns a ready builder; an unknown name fails in unwrap,
    // before any object is made.
    return new_object(cls::SpecBuilder, unwrap(SpecRegistry::global().builder(name)));
}

Ref spec_builder_from_file(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SpecBuilder", "from_file", 1, {"path"}};
    Args a(p, args, kwargs);
    const std::string path = a.str(0);
    // Called for its effect alone, as the result is dropped. It comes before the file is read, so
    // a problem with the registry shows up ahead of one with the file.
    SpecRegistry::global();
    // The two empty lists mean that no variant and no override is chosen yet. The file's template
    // goes straight into the builder and is not added to the registry here.
    return new_spec_builder_object(SpecBuilder{unwrap(spec_builder::spec_from_file(path)), {}, {}});
}

Ref spec_builder_available() {
    // The registry is obtained first here too, although the names come from a separate library
    // function.
    SpecRegistry::global();
    return string_list_to_py(spec_builder::library_spec_names());
}

// ------------------------------------------------------------ customization

Ref spec_builder_repr(PyObject* self) { return str_to_py(spec_builder::builder_repr(*borrow_spec_builder(self))); }

Ref spec_builder_parameters(PyObject* self) {
    auto builder = borrow_spec_builder(self);
    // Resolving applies the chosen variants and overrides, so the dictionary shows the values in
    // effect and not just those the template declares.
    const ResolvedSpec resolved = unwrap(spec_builder::resolve_builder(*builder));
    Ref dict = new_dict();
    for (const auto& [name, value] : spec_builder::parameter_values(resolved)) {
        // Keys are parameter names, and every value becomes a Python float, even a whole number
        // such as 3.
        dict_set(dict.get(), name, float_to_py(value));
    }
    return dict;
}

// The extended copy becomes a new builder only when it resolves.
Ref customized(SpecBuilder copy) {
    (void)unwrap(spec_builder::resolve_builder(copy));
    // The resolved form is thrown away after the check; the new object keeps only the template and
    // the choices, and later calls resolve them again.
    return new_spec_builder_object(std::move(copy));
}

Ref spec_builder_with_param(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SpecBuilder", "with_param", 2, {"name", "value"}};
    Args a(p, args, kwargs);
    auto builder = borrow_spec_builder(self);
    std::string name = a.str(0);
    const double value = a.f64(1);
    // The copy is what gets changed, so the builder the method was called on keeps its old
    // settings and can be the start of several different customizations.
    SpecBuilder copy = *builder;
    // The override is appended and does not replace an earlier one of the same name: setting k to
    // 1 and then to 2 leaves both entries, (k, 1) before (k, 2). Which one counts is settled when
    // the builder resolves.
    copy.overrides.emplace_back(std::move(name), value);
    return customized(std::move(copy));
}

Ref spec_builder_with_variant(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SpecBuilder", "with_variant", 1, {"variant"}};
    Args a(p, args, kwargs);
    auto builder = borrow_spec_builder(self);
    std::string variant = a.str(0);
    SpecBuilder copy = *builder;
    // Variants add up in the order they were selected, so with_variant("a").with_variant("b")
    // stores a before b. The combination as a whole must resolve, not only the newest variant.
    copy.variants.push_back(std::move(variant));
    return customized(std::move(copy));
}

Ref spec_builder_available_variants(PyObject* self) {
    // The names come from the template alone; variants and overrides already chosen do not change
    // the list.
    return string_list_to_py(spec_builder::variant_names(borrow_spec_builder(self)->spec));
}

// ------------------------------------------------------------ formula texts

Ref formula_text_to_py(PyObject* self, bool deterministic) {
    auto builder = borrow_spec_builder(self);
    // Resolving and making the text are two steps that can each fail, and either failure ends the
    // call before a string is made.
    const ResolvedSpec resolved = unwrap(spec_builder::resolve_builder(*builder));
    return str_to_py(unwrap(spec_builder::formula_text(resolved, deterministic)));
}

// The flag is the only difference between the two text methods: true asks for the deterministic
// text, false for the probabilistic one.
Ref spec_builder_build_deterministic(PyObject* self) { return formula_text_to_py(self, true); }
Ref spec_builder_build_probabilistic(PyObject* self) { return formula_text_to_py(self, false); }

Ref spec_builder_build_formula(PyObject* self) {
    // Gives a Formula object where build_deterministic gives text; true selects the deterministic
    // form, as it does for the text.
    return new_object(cls::Formula, unwrap(spec_builder::build_formula(*borrow_spec_builder(self), true)));
}

Ref spec_builder_build_probabilistic_formula(PyObject* self) {
    return new_object(cls::Formula, unwrap(spec_builder::build_formula(*borrow_spec_builder(self), false)));
}

// ------------------------------------------------------ verification settings

// The template's verification table after the builder has resolved, or
// nullptr when it has none.
const spec_builder::VerificationConfig* verification_of(const SpecBuilder& builder) {
    (void)unwrap(spec_builder::resolve_builder(builder));
    // The pointer refers into the builder itself, so it is valid only while the caller keeps its
    // borrow. Each settings method below therefore holds builder in a local variable until its
    // tuple is made.
    return builder.spec.verification ? &*builder.spec.verification : nullptr;
}

Ref spec_builder_smc_settings(PyObject* self) {
    auto builder = borrow_spec_builder(self);
    const auto* v = verification_of(*builder);
    // Two cases give None: the template has no verification table, or the table has no smc part.
    // The test of v must come first, since the second test reads through it.
    if (!v || !v->smc) return none_to_py();
    // Callers unpack by position, so the order (confidence, sample_budget) must stay as it is. The
    // budget stays an integer.
    return tuple_to_py(float_to_py(v->smc->confidence), u64_to_py(v->smc->sample_budget));
}

Ref spec_builder_sprt_settings(PyObject* self) {
    auto builder = borrow_spec_builder(self);
    const auto* v = verification_of(*builder);
    // The same two-step test as for smc. A builder that does not resolve has already failed in
    // verification_of, so None never hides a broken customization.
    if (!v || !v->sprt) return none_to_py();
    // A reference into the borrowed builder and not a copy; it is used only within this call.
    const auto& s = *v->sprt;
    return tuple_to_py(float_to_py(s.p0), float_to_py(s.p1), float_to_py(s.alpha), float_to_py(s.beta),
                       u64_to_py(s.max_samples));
}

Ref spec_builder_ams_settings(PyObject* self) {
    auto builder = borrow_spec_builder(self);
    const auto* v = verification_of(*builder);
    // None means that this part is absent, whichever other verification parts the template has.
    if (!v || !v->ams) return none_to_py();
    return tuple_to_py(u64_to_py(v->ams->num_particles), u64_to_py(v->ams->max_steps));
}

Ref spec_builder_build_monitor(PyObject* self) {
    // The core function receives the whole builder, so the chosen variants and overrides reach the
    // monitor. A failed build is caught by unwrap before a Monitor object exists.
    return new_object(cls::Monitor, unwrap(spec_builder::build_monitor(*borrow_spec_builder(self))));
}

// -------------------------------------------------------------------- noise

Ref spec_builder_build_lifting_registry(PyObject* self) {
    // Each call builds a new registry from the builder's current choices, so two calls return
    // separate objects.
    return new_object(cls::LiftingRegistry,
                      unwrap(spec_builder::build_lifting_registry(*borrow_spec_builder(self))));
}

const Block spec_builder_block(cls::SpecBuilder, {
    constructor<spec_builder_new>(),
    static_method<spec_builder_from_file>("from_file",
                                          "from_file(path)\n--\n\nLoad a specification template from a TOML file."),
    static_method<spec_builder_available>("available",
                                          "available()\n--\n\nThe names of every specification in the library."),
    slot<Py_tp_repr, spec_builder_repr>(),
    method<spec_builder_parameters>("parameters", "parameters($self)\n--\n\nThe resolved parameter values."),
    method<spec_builder_with_param>(
        "with_param",
        "with_param($self, name, value)\n--\n\nSet a parameter value, returning the customized builder."),
    method<spec_builder_with_variant>(
        "with_variant",
        "with_variant($self, variant)\n--\n\nSelect a named variant, returning the customized builder."),
    getter<spec_builder_available_variants>("available_variants"),
    method<spec_builder_build_deterministic>("build_deterministic", "build_deterministic($self)\n--\n\n"),
    method<spec_builder_build_probabilistic>("build_probabilistic", "build_probabilistic($self)\n--\n\n"),
    method<spec_builder_build_formula>("build_formula", "build_formula($self)\n--\n\n"),
    method<spec_builder_build_probabilistic_formula>("build_probabilistic_formula",
                                                     "build_probabilistic_formula($self)\n--\n\n"),
    method<spec_builder_smc_settings>(
        "smc_settings",
        "smc_settings($self)\n--\n\n"
        "The SMC settings the spec recommends as (confidence, sample_budget), or None."),
    method<spec_builder_sprt_settings>(
        "sprt_settings",
        "sprt_settings($self)\n--\n\nThe SPRT settings as (p0, p1, alpha, beta, max_samples), or None."),
    method<spec_builder_ams_settings>(
        "ams_settings",
        "ams_settings($self)\n--\n\nThe rare-event settings as (num_particles, max_steps), or None."),
    method<spec_builder_build_monitor>("build_monitor",
                                       "build_monitor($self)\n--\n\nBuild a monitor from the customized specification."),
    method<spec_builder_build_lifting_registry>("build_lifting_registry", "build_lifting_registry($self)\n--\n\n"),
});

}  // namespace
}  // namespace korvel::py
