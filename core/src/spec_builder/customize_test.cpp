// Customizing templates: resolving variants and parameter values with every
// failure message, the merged parameter values, the substitution into the
// formula texts, the parsed formulas and the builder's representation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "spec_builder/customize.h"
#include "spec_builder/reader_test_support.h"
#include "spec_builder/readers.h"
#include "spec_builder/registry.h"

namespace korvel::spec_builder {
namespace {

using test_support::from_toml;
using test_support::library;

constexpr double kInf = std::numeric_limits<double>::infinity();
// A NaN compares false with every number, so resolve_builder can catch it only through the
// finiteness test and not through the range comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the builder by value, so a caller's builder stays unchanged and can serve several
// customizations. Entries are appended in the order given and without any check, so unknown names,
// duplicates and non-finite values reach the code under test as they are.
SpecBuilder customized(SpecBuilder b, std::vector<std::string> variants,
                       std::vector<std::pair<std::string, double>> params) {
    for (auto& v : variants) b.variants.push_back(std::move(v));
    for (auto& p : params) b.overrides.push_back(std::move(p));
    return b;
}

// The full message of a failure, or "" on success.
template <class T>
std::string failure(const Result<T>& r) {
    return r.ok() ? "" : r.error().message();
}

// The text, or the failure's message.
std::string text_or_message(const SpecBuilder& b, bool deterministic) {
    // Runs the two stages in the order build_formula does, but stops before the parser. A failure
    // of either stage comes back through the same string as a text would, so one comparison covers
    // both outcomes.
    Result<ResolvedSpec> resolved = resolve_builder(b);
    if (!resolved) return resolved.error().message();
    Result<std::string> text = formula_text(*resolved, deterministic);
    return text ? *text : text.error().message();
}

// Copies the merged map into a vector of pairs, so that comparing with an expected list checks the
// order of the parameters as well as their values. A failed resolution is recorded against the
// test and gives an empty list; callers that index the outcome rely on the resolution succeeding.
std::vector<std::pair<std::string, double>> values_of(const SpecBuilder& b) {
    Result<ResolvedSpec> resolved = resolve_builder(b);
    EXPECT_TRUE(resolved.ok()) << failure(resolved);
    std::vector<std::pair<std::string, double>> out;
    if (!resolved) return out;
    for (const auto& [name, value] : parameter_values(*resolved)) out.emplace_back(name, value);
    return out;
}

// The lead-in that the expected configuration messages share, kept apart so that the case tables
// spell out only what differs. It is a plain pointer, so joining it to a literal needs a
// std::string on one side.
const char* const kPrefix = "invalid specification configuration: ";

// With nothing customized, the texts carry the template's defaults. Whole numbers keep a decimal
// part in a formula, so T = 30 is written 30.0, and p shows up only in the probabilistic text.
TEST(Customize, OvershootDefaults) {
    const SpecBuilder b = library("controls/overshoot");
    EXPECT_EQ(text_or_message(b, true), "always[0, 30.0](output - reference < 0.05 * 1.0)");
    EXPECT_EQ(text_or_message(b, false), "P >= 0.95(always[0, 30.0](output - reference < 0.05 * 1.0))");
    // Document order of the template.
    const std::vector<std::pair<std::string, double>> expected = {
        {"max_overshoot", 0.05}, {"step_amplitude", 1.0}, {"T", 30.0}, {"p", 0.95}};
    EXPECT_EQ(values_of(b), expected);
    // Variant names come out sorted, while the parameter values above keep the template's order.
    EXPECT_EQ(variant_names(b.spec), (std::vector<std::string>{"bidirectional", "step_down", "step_up"}));
}

// Each case runs against the overshoot template and pins the exact message, and so also which
// check fires first when a builder breaks several rules at once.
TEST(Customize, ResolutionFailures) {
    struct Case {
        std::vector<std::string> variants;
        std::vector<std::pair<std::string, double>> params;
        std::string message;  // "" when the builder resolves
    };
    // Messages use the display form of numbers, which drops the decimal part of whole values: 2.0
    // is shown as 2 here, but would be written as 2.0 in a formula. The available parameters are
    // listed in byte order, which puts the uppercase T before the lowercase names.
    const Case cases[] = {
        {{}, {{"max_overshoot", 1.0}}, ""},  // both ends inclusive
        {{}, {{"max_overshoot", 0.0}}, ""},
        {{}, {{"max_overshoot", 1.5}}, "parameter 'max_overshoot' value 1.5 is outside the allowed range [0, 1]"},
        {{}, {{"p", -1.0}}, "parameter 'p' value -1 is outside the allowed range [0, 1]"},
        {{}, {{"step_amplitude", -1e300}}, ""},  // no range
        {{}, {{"gain", 2.0}}, "parameter 'gain' is not defined in 'Overshoot'; available: [T, max_overshoot, p, step_amplitude]"},
        // Finiteness before definition, definition before range.
        {{}, {{"gain", kInf}}, "parameter 'gain' must be finite, got inf"},
        {{}, {{"T", kNaN}}, "parameter 'T' must be finite, got NaN"},
        {{}, {{"p", -kInf}}, "parameter 'p' must be finite, got -inf"},
        // The first failing pair in call order; a later repair does not help.
        {{}, {{"p", 2.0}, {"p", 0.5}}, "parameter 'p' value 2 is outside the allowed range [0, 1]"},
        {{}, {{"gain", 1.0}, {"p", 5.0}}, "parameter 'gain' is not defined in 'Overshoot'; available: [T, max_overshoot, p, step_amplitude]"},
        {{"sideways"}, {}, "variant 'sideways' not found in 'Overshoot'; available: [bidirectional, step_down, step_up]"},
        {{"step_up", "Step_Up"}, {}, "variant 'Step_Up' not found in 'Overshoot'; available: [bidirectional, step_down, step_up]"},
        // Every variant is examined before any parameter.
        {{"sideways"}, {{"gain", kNaN}}, "variant 'sideways' not found in 'Overshoot'; available: [bidirectional, step_down, step_up]"},
        {{"step_down", "step_up"}, {{"T", 45.0}, {"T", 60.0}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The builder is a temporary that is gone after this statement, so the spec pointer inside
        // the outcome must not be followed below. The variant may be read because the ResolvedSpec
        // owns its copy of the name.
        const Result<ResolvedSpec> r = resolve_builder(customized(library("controls/overshoot"), c.variants, c.params));
        EXPECT_EQ(failure(r), c.message.empty() ? "" : kPrefix + c.message);
        if (r) {
            // The last name given is the one kept: step_down followed by step_up must leave
            // step_up, and an empty list must leave no variant at all.
            EXPECT_EQ(r->variant, c.variants.empty() ? std::nullopt : std::optional(c.variants.back()));
        }
    }
}

TEST(Customize, VariantsOfOtherTemplates) {
    // The name holds escaped quotes in the TOML, so the messages below show that a title is put
    // between single quotes with its own double quotes left as they are.
    const std::string head = "[metadata]\nname = \"Plain \\\"one\\\"\"\ndomain = \"t\"\n"
                             "[parameters]\nx = { type = \"float\", default = 1.0 }\n"
                             "[formulas]\ndeterministic = \"a > {x}\"\n";
    // A template without a variants table and one with an empty table fail differently. The first
    // has nothing to look in; the second, tested next, reaches the lookup and reports an empty
    // list of choices.
    EXPECT_EQ(failure(resolve_builder(customized(from_toml(head), {"any"}, {}))),
              std::string(kPrefix) + "'Plain \"one\"' defines no variants");
    EXPECT_EQ(failure(resolve_builder(customized(from_toml(head + "[variants]\n"), {"any"}, {}))),
              std::string(kPrefix) + "variant 'any' not found in 'Plain \"one\"'; available: []");
    // The display name, not the name the template was looked up by.
    EXPECT_EQ(failure(resolve_builder(customized(library("automotive/speed_limit"), {"x"}, {}))),
              std::string(kPrefix) + "'Speed Limit' defines no variants");
}

// Pins the range comparison for unusual ends. For [nan, 1.0], -5 passes because neither NaN > -5
// nor -5 > 1 holds, while 2 fails on 2 > 1. For the reversed [1.0, 0.0], a value below 1 fails the
// lower test and any other fails the upper one, so nothing is accepted.
TEST(Customize, RangeEnds) {
    struct Case {
        const char* range;
        double value;
        std::string message;
    };
    const Case cases[] = {
        {"[nan, 1.0]", -5.0, ""},  // a NaN end rejects nothing on its side
        {"[nan, 1.0]", 2.0, "parameter 'x' value 2 is outside the allowed range [NaN, 1]"},
        {"[0.0, nan]", 1e300, ""},
        {"[1.0, 0.0]", 0.5, "parameter 'x' value 0.5 is outside the allowed range [1, 0]"},
        {"[-inf, inf]", -1e308, ""},
        {"[0.25, 0.25]", 0.25, ""},
        {"[0.25, 0.25]", 0.2500000001, "parameter 'x' value 0.2500000001 is outside the allowed range [0.25, 0.25]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        // The default 0.0 lies outside some of these ranges, such as [0.25, 0.25]. Resolution
        // still succeeds, because it compares only overrides with the range and leaves defaults
        // alone.
        const SpecBuilder b = from_toml(std::string("[metadata]\nname = \"R\"\ndomain = \"t\"\n[parameters]\n"
                                                    "x = { type = \"float\", default = 0.0, range = ") +
                                        c.range + " }\n[formulas]\ndeterministic = \"a > {x}\"\n");
        EXPECT_EQ(failure(resolve_builder(customized(b, {}, {{"x", c.value}}))),
                  c.message.empty() ? "" : kPrefix + c.message);
    }
}

// Follows variants and overrides through to both formula texts, so each case checks the choice of
// text, the merged values and the written number form together.
TEST(Customize, TextsFollowVariantsAndValues) {
    struct Case {
        std::vector<std::string> variants;
        std::vector<std::pair<std::string, double>> params;
        const char* deterministic;
        const char* probabilistic;
    };
    // The numeric cases pin the fixed form used in formulas: one third is cut to 0.3333333333,
    // 1e-11 becomes 0.0, -1e-11 becomes -0.0 with its sign kept, and 1e20 is written out in full
    // without an exponent.
    const Case cases[] = {
        {{"step_down"}, {},
         "always[0, 30.0](reference - output < 0.05 * 1.0)",
         "P >= 0.95(always[0, 30.0](reference - output < 0.05 * 1.0))"},
        {{"bidirectional"}, {{"max_overshoot", 0.1}},
         "always[0, 30.0](abs(output - reference) < 0.1 * 1.0)",
         "P >= 0.95(always[0, 30.0](abs(output - reference) < 0.1 * 1.0))"},
        // The last variant is the active one; step_up has no texts of its own.
        {{"step_down", "step_up"}, {},
         "always[0, 30.0](output - reference < 0.05 * 1.0)",
         "P >= 0.95(always[0, 30.0](output - reference < 0.05 * 1.0))"},
        {{}, {{"T", 45.0}, {"T", 60.0}},
         "always[0, 60.0](output - reference < 0.05 * 1.0)",
         "P >= 0.95(always[0, 60.0](output - reference < 0.05 * 1.0))"},
        {{}, {{"T", 45.5}, {"step_amplitude", 1e-11}, {"max_overshoot", 1.0 / 3.0}},
         "always[0, 45.5](output - reference < 0.3333333333 * 0.0)",
         "P >= 0.95(always[0, 45.5](output - reference < 0.3333333333 * 0.0))"},
        {{}, {{"T", 7.0}, {"step_amplitude", -0.0}, {"p", 1.0}},
         "always[0, 7.0](output - reference < 0.05 * -0.0)",
         "P >= 1.0(always[0, 7.0](output - reference < 0.05 * -0.0))"},
        {{}, {{"step_amplitude", -1e-11}, {"T", 1e20}},
         "always[0, 100000000000000000000.0](output - reference < 0.05 * -0.0)",
         "P >= 0.95(always[0, 100000000000000000000.0](output - reference < 0.05 * -0.0))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deterministic);
        // One builder serves both texts below, since resolving it leaves its lists untouched and
        // each call starts afresh.
        const SpecBuilder b = customized(library("controls/overshoot"), c.variants, c.params);
        EXPECT_EQ(text_or_message(b, true), c.deterministic);
        EXPECT_EQ(text_or_message(b, false), c.probabilistic);
    }
}

// Checks how a variant's parameter defaults combine with the template's and with overrides, first
// on library templates and then on one made for the purpose.
TEST(Customize, VariantDefaults) {
    // Settling time: epsilon 0.02, five_percent sets 0.05; an override wins
    // in either call order.
    const std::vector<std::pair<std::string, double>> defaults = {
        {"t_s", 5.0}, {"T_hold", 25.0}, {"epsilon", 0.05}, {"p", 0.95}};
    // The variant changes epsilon in place: it stays third, where the template put it, rather than
    // moving to the end. This is why the checks below can read it at index 2.
    EXPECT_EQ(values_of(customized(library("controls/settling_time"), {"five_percent"}, {})), defaults);
    const SpecBuilder overridden = customized(library("controls/settling_time"), {"five_percent"}, {{"epsilon", 0.03}});
    EXPECT_EQ(values_of(overridden)[2], (std::pair<std::string, double>{"epsilon", 0.03}));
    EXPECT_NE(text_or_message(overridden, true).find("0.03"), std::string::npos);
    // The absence of the template's 0.02 shows that the variant's default reached the text as well
    // as the list of values.
    EXPECT_EQ(text_or_message(customized(library("controls/settling_time"), {"five_percent"}, {}), true).find("0.02"),
              std::string::npos);
    EXPECT_EQ(values_of(customized(library("controls/settling_time"), {"one_percent"}, {}))[2].second, 0.01);

    // A variant may add a parameter the template lacks: it is substituted and
    // listed after the template's, but cannot be set.
    const SpecBuilder extra = from_toml(
        "[metadata]\nname = \"Extra\"\ndomain = \"t\"\n"
        "[parameters]\nb = { type = \"float\", default = 1.0 }\na = { type = \"float\", default = 2.0 }\n"
        "[formulas]\ndeterministic = \"x > {a} + {b} + {gain}\"\n"
        "[variants.wide]\nparameters.gain.default = 3.0\nparameters.b.default = 4.0\n");
    // The parameter b keeps its first place but takes the variant's 4.0, a keeps 2.0, and gain is
    // appended with 3.0. The text names them in another order, so it reads 2.0 + 4.0 + 3.0.
    const std::vector<std::pair<std::string, double>> merged = {{"b", 4.0}, {"a", 2.0}, {"gain", 3.0}};
    EXPECT_EQ(values_of(customized(extra, {"wide"}, {})), merged);
    EXPECT_EQ(text_or_message(customized(extra, {"wide"}, {}), true), "x > 2.0 + 4.0 + 3.0");
    // The override is refused even with the variant selected, and the list of choices leaves gain
    // out, because both come from the template's own parameters.
    EXPECT_EQ(failure(resolve_builder(customized(extra, {"wide"}, {{"gain", 1.0}}))),
              std::string(kPrefix) + "parameter 'gain' is not defined in 'Extra'; available: [a, b]");
    // Without the variant `gain` is an unresolved placeholder.
    EXPECT_EQ(text_or_message(extra, true),
              std::string(kPrefix) +
                  "unresolved parameter '{gain}' in the formula for 'Extra'; it appears in the formula but is "
                  "not defined in [parameters]");
}

// Pins the replacement scan and the check for leftover placeholders, using a single parameter a
// with the default 1.5. Adjacent placeholders must both be replaced, which needs the scan to
// resume right behind the first one.
TEST(Customize, Substitution) {
    struct Case {
        const char* deterministic;
        const char* result;  // the text, or the message after the prefix when it starts with '!'
    };
    const Case cases[] = {
        {"x > {a} and y < {a}", "x > 1.5 and y < 1.5"},
        {"x > {a}{a}", "x > 1.51.5"},
        {"x > {b}", "!unresolved parameter '{b}' in the formula for 'Subst'; it appears in the formula but is not defined in [parameters]"},
        // Placeholders match exactly: no trimming inside the braces.
        {"x > { a }", "!unresolved parameter '{ a }' in the formula for 'Subst'; it appears in the formula but is not defined in [parameters]"},
        // From the first "{" to the first "}" after it.
        {"x > {{a}}", "!unresolved parameter '{1.5}' in the formula for 'Subst'; it appears in the formula but is not defined in [parameters]"},
        {"} x > {a} {", "} x > 1.5 {"},  // a "{" with nothing closing it after stays
        {"x > {", "x > {"},
        {"x > 1", "x > 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deterministic);
        const SpecBuilder b = from_toml(std::string("[metadata]\nname = \"Subst\"\ndomain = \"t\"\n"
                                                    "[parameters]\na = { type = \"float\", default = 1.5 }\n"
                                                    "[formulas]\ndeterministic = \"") +
                                        c.deterministic + "\"\n");
        // The leading '!' only marks a case as a failure, so it is stepped over and the shared
        // prefix takes its place.
        const std::string expected =
            c.result[0] == '!' ? std::string(kPrefix) + (c.result + 1) : std::string(c.result);
        EXPECT_EQ(text_or_message(b, true), expected);
    }
}

// Covers the one text a template may leave out. Asking for it fails unless the active variant
// brings its own, while the deterministic text can always fall back to the template.
TEST(Customize, ProbabilisticText) {
    const std::string head = "[metadata]\nname = \"Det\"\ndomain = \"t\"\n"
                             "[parameters]\nq = { type = \"float\", default = 0.9 }\n"
                             "[formulas]\ndeterministic = \"x > 0\"\n";
    EXPECT_EQ(text_or_message(from_toml(head), false),
              std::string(kPrefix) + "'Det' does not define a probabilistic formula");
    // Each variant supplies just one of the two texts, so the four checks below cover a variant's
    // own text and the fallback for both kinds.
    const SpecBuilder b = from_toml(head + "[variants.prob]\nformulas.probabilistic = \"P >= {q}(x > 0)\"\n"
                                           "[variants.other]\nformulas.deterministic = \"x > 1\"\n");
    EXPECT_EQ(text_or_message(customized(b, {"prob"}, {}), false), "P >= 0.9(x > 0)");
    EXPECT_EQ(text_or_message(customized(b, {"prob"}, {}), true), "x > 0");  // the template's
    EXPECT_EQ(text_or_message(customized(b, {"other"}, {}), true), "x > 1");
    // The text that prob defines is not considered when other is active: the search goes from the
    // active variant straight to the template, which has none here.
    EXPECT_EQ(text_or_message(customized(b, {"other"}, {}), false),
              std::string(kPrefix) + "'Det' does not define a probabilistic formula");
}

// Runs the whole path from builder to parsed formula, and checks that a failure from each stage
// arrives unchanged.
TEST(Customize, BuildFormula) {
    const SpecBuilder overshoot = customized(library("controls/overshoot"), {}, {{"T", 45.0}});
    const Result<formula::Formula> det = build_formula(overshoot, true);
    // Stops the test on failure, since the next line dereferences the outcome.
    ASSERT_TRUE(det.ok()) << failure(det);
    // Compares parsed formulas rather than texts, so 45 and 1 here match the 45.0 and 1.0 that
    // substitution writes.
    EXPECT_TRUE(*det == *formula::parse_formula("always[0, 45](output - reference < 0.05 * 1)"));
    const Result<formula::Formula> prob = build_formula(overshoot, false);
    ASSERT_TRUE(prob.ok()) << failure(prob);
    EXPECT_TRUE(*prob == *formula::parse_formula("P >= 0.95(always[0, 45](output - reference < 0.05 * 1))"));

    // A syntax error is the parser's, positioned in the substituted text.
    const SpecBuilder broken = from_toml("[metadata]\nname = \"B\"\ndomain = \"t\"\n"
                                         "[parameters]\nlong_name = { type = \"float\", default = 12.0 }\n"
                                         "[formulas]\ndeterministic = \"x > {long_name} +\"\n");
    const Result<formula::Formula> parsed = build_formula(broken, true);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Parse);
    // The message must equal the parser's own for the substituted text. The placeholder
    // {long_name} takes 11 characters and 12.0 takes 4, so a position behind it would be 7 columns
    // off if it were counted in the template's text.
    EXPECT_EQ(parsed.error().message(), formula::parse_formula("x > 12.0 +").error().message());
    // A lone "{" passes the text stage and fails the parser.
    const SpecBuilder lone = from_toml("[metadata]\nname = \"L\"\ndomain = \"t\"\n[parameters]\n"
                                       "[formulas]\ndeterministic = \"x > {\"\n");
    EXPECT_EQ(text_or_message(lone, true), "x > {");
    EXPECT_EQ(build_formula(lone, true).error().kind(), ErrorKind::Parse);
    // Resolution fails first.
    EXPECT_EQ(build_formula(customized(lone, {"v"}, {}), true).error().message(),
              std::string(kPrefix) + "'L' defines no variants");
}

// Checks the printed form of a builder, including input that resolve_builder would refuse.
TEST(Customize, Repr) {
    struct Case {
        std::vector<std::string> variants;
        std::vector<std::pair<std::string, double>> params;
        const char* repr;
    };
    // Numbers here use another form than formulas do: 1e-5 and 1e16 keep an exponent, while 1e-4
    // is written as 0.0001. The name with a zero byte is built with an explicit length of 2,
    // because a plain literal would end at that byte.
    const Case cases[] = {
        {{}, {}, "SpecBuilder(variants=[], params=[])"},
        {{"step_down", "step_up"}, {{"T", 45.0}, {"T", 60.0}},
         R"(SpecBuilder(variants=["step_down", "step_up"], params=[("T", 45.0), ("T", 60.0)]))"},
        {{}, {{"a", 0.05}, {"b", 1e-5}, {"c", 1e16}, {"d", -0.0}, {"e", 1e-4}},
         R"(SpecBuilder(variants=[], params=[("a", 0.05), ("b", 1e-5), ("c", 1e16), ("d", -0.0), ("e", 0.0001)]))"},
        // Repr does not resolve: anything goes, and names are quoted.
        {{"q\"\\\t\r\n", std::string("z\0", 2), "e\u0301\x01\u00e9"}, {{"n\x7f", kNaN}, {"i", -kInf}},
         R"(SpecBuilder(variants=["q\"\\\t\r\n", "z\0", "e\u{301}\u{1}é"], params=[("n\u{7f}", NaN), ("i", -inf)]))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repr);
        // Both values given for T must appear in call order, whereas resolving the same builder
        // would keep only 60.
        EXPECT_EQ(builder_repr(customized(library("controls/overshoot"), c.variants, c.params)), c.repr);
    }
}

}  // namespace
}  // namespace korvel::spec_builder
