/*
 * Turns a template and a builder's choices into formula text, and from there into a parsed
 * formula. resolve_builder checks the choices and yields a ResolvedSpec, formula_text picks the
 * text and merges the values, substitute_parameters writes them in, and build_formula hands the
 * outcome to the parser. A failure comes back as a Result, and build_formula stops at the first
 * stage that fails. A ResolvedSpec points into the builder it came from, so that builder must
 * outlive it.
 */
#include "spec_builder/customize.h"

#include <cmath>  // isfinite

#include "debug_quote.h"
#include "number_format.h"

namespace korvel::spec_builder {
namespace {

CoreError spec_error(std::string message) {
    return CoreError::invalid_config(kSpecSubject, std::move(message));
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

std::vector<std::string> variant_names(const SpecTemplate& spec) {
    return spec.variants ? spec.variants->sorted_names() : std::vector<std::string>{};
}

Result<ResolvedSpec> resolve_builder(const SpecBuilder& builder) {
    const SpecTemplate& spec = builder.spec;
    const std::string& title = spec.metadata.name;
    ResolvedSpec resolved{&spec, std::nullopt, {}};

    // An unknown name fails even when a valid one follows it, although only the last name is kept.
    // With no names the body never runs, so a template without variants still resolves.
    for (const std::string& name : builder.variants) {
        if (!spec.variants) return spec_error("'" + title + "' defines no variants");
        if (!spec.variants->contains(name)) {
            return spec_error("variant '" + name + "' not found in '" + title + "'; available: [" +
                              joined(variant_names(spec)) + "]");
        }
        resolved.variant = name;
    }

    for (const auto& [name, value] : builder.overrides) {
        // This test must come before the range test: NaN compares false with both ends and would
        // pass there, and an infinity would pass wherever no range is set.
        if (!std::isfinite(value)) {
            return spec_error("parameter '" + name + "' must be finite, got " + display_number(value));
        }
        // The lookup uses the template's own table, so a parameter that only a variant defines
        // cannot be overridden, although parameter_values lists it.
        const auto def = spec.parameters.find(name);
        if (def == spec.parameters.end()) {
            return spec_error("parameter '" + name + "' is not defined in '" + title + "'; available: [" +
                              joined(spec.parameters.sorted_names()) + "]");
        }
        if (const auto& range = def->second.range) {
            const double lo = (*range)[0], hi = (*range)[1];
            // Inclusive at both ends; a NaN end rejects nothing on its side.
            if (lo > value || value > hi) {
                return spec_error("parameter '" + name + "' value " + display_number(value) +
                                  " is outside the allowed range [" + display_number(lo) + ", " +
                                  display_number(hi) + "]");
            }
        }
        resolved.overrides.insert_or_assign(name, value);
    }
    return resolved;
}

const VariantDef* active_variant(const ResolvedSpec& resolved) {
    const SpecTemplate& spec = *resolved.spec;
    // These checks guard the dereferences below. The pointer returned leads into the template, so
    // it lives only as long as the template does.
    if (!resolved.variant || !spec.variants) return nullptr;
    const auto it = spec.variants->find(*resolved.variant);
    return it == spec.variants->end() ? nullptr : &it->second;
}

NameMap<double> parameter_values(const ResolvedSpec& resolved) {
    const SpecTemplate& spec = *resolved.spec;
    NameMap<double> values;
    values.reserve(spec.parameters.size());
    // Three layers are written in turn and the later one wins: a template default of 0.02, a
    // variant default of 0.05 and an override of 0.03 leave 0.03.
    for (const auto& [name, def] : spec.parameters) values.insert_or_assign(name, def.default_value);
    if (const VariantDef* variant = active_variant(resolved); variant && variant->parameters) {
        for (const auto& [name, def] : *variant->parameters) values.insert_or_assign(name, def.default_value);
    }
    for (const auto& [name, value] : resolved.overrides) values.insert_or_assign(name, value);
    return values;
}

Result<std::string> formula_text(const ResolvedSpec& resolved, bool deterministic) {
    const SpecTemplate& spec = *resolved.spec;
    const std::string* text = nullptr;
    if (const VariantDef* variant = active_variant(resolved); variant && variant->formulas) {
        // The choice is made for each text apart: a variant with only a deterministic text still
        // takes the template's probabilistic one.
        const auto& own = deterministic ? variant->formulas->deterministic : variant->formulas->probabilistic;
        if (own) text = &*own;
    }
    if (!text) {
        if (deterministic) {
            text = &spec.formulas.deterministic;
        } else if (spec.formulas.probabilistic) {
            text = &*spec.formulas.probabilistic;
        } else {
            return spec_error("'" + spec.metadata.name + "' does not define a probabilistic formula");
        }
    }
    return substitute_parameters(*text, parameter_values(resolved), resolved);
}

Result<std::string> substitute_parameters(std::string_view text, const NameMap<double>& values,
                                          const ResolvedSpec& resolved) {
    std::string current(text);
    std::string next, placeholder, written;
    for (const auto& [name, value] : values) {
        // The braces belong to the search key, so a parameter T matches neither a bare T nor the
        // start of {T_hold}.
        placeholder.assign("{").append(name).append("}");
        written.clear();
        append_fixed_form(written, value);
        // Left to right without overlap, into a fresh text so that a written
        // value is never searched again.
        next.clear();
        // With a = 1.5, "x > {a}{a}" matches at 4, moves from to 7, matches again at 7 and moves
        // from to 10, giving "x > 1.51.5".
        std::size_t from = 0;
        for (std::size_t at; (at = current.find(placeholder, from)) != std::string::npos;
             from = at + placeholder.size()) {
            next.append(current, from, at - from).append(written);
        }
        // A match moves from past at least the two braces, so zero means none was found. next is
        // then empty and must not be swapped in.
        if (from == 0) continue;  // no occurrence
        next.append(current, from, std::string::npos);
        current.swap(next);
    }
    // Testing the first "{" is enough: if no "}" follows it, none follows a later "{" either.
    const std::size_t open = current.find('{');
    if (open != std::string::npos) {
        const std::size_t close = current.find('}', open + 1);
        if (close != std::string::npos) {
            return spec_error("unresolved parameter '{" + current.substr(open + 1, close - open - 1) +
                              "}' in the formula for '" + resolved.spec->metadata.name +
                              "'; it appears in the formula but is not defined in [parameters]");
        }
    }
    return current;
}

Result<formula::Formula> build_formula(const SpecBuilder& builder, bool deterministic) {
    Result<ResolvedSpec> resolved = resolve_builder(builder);
    if (!resolved) return resolved.error();
    Result<std::string> text = formula_text(*resolved, deterministic);
    if (!text) return text.error();
    return formula::parse_formula(*text);
}

std::string builder_repr(const SpecBuilder& builder) {
    std::string out = "SpecBuilder(variants=[";
    // The raw lists are printed without resolving them, so repeated and invalid entries show up as
    // well.
    for (std::size_t i = 0; i < builder.variants.size(); ++i) {
        if (i) out += ", ";
        append_debug_quoted(out, builder.variants[i]);
    }
    out += "], params=[";
    for (std::size_t i = 0; i < builder.overrides.size(); ++i) {
        if (i) out += ", ";
        out += '(';
        append_debug_quoted(out, builder.overrides[i].first);
        out += ", ";
        append_second_form(out, builder.overrides[i].second);
        out += ')';
    }
    out += "])";
    return out;
}

}  // namespace korvel::spec_builder
