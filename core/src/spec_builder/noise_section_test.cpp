// Noise sections as lifting registries: the family table with its names and
// defaults, every message, the variant overlay and the order in which
// faulty entries are met.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "spec_builder/noise_section.h"
#include "spec_builder/reader_test_support.h"
#include "spec_builder/readers.h"
#include "spec_builder/registry.h"

namespace korvel::spec_builder {
namespace {

using test_support::from_toml;
using test_support::library;

using stats::NoiseFamily;
using stats::NoiseInteraction;
using stats::NoiseModel;

// Enough of a template for the TOML reader to accept the text, so the cases can append what they
// test. It ends inside `[formulas]`, so appended text has to open with a table header of its own
// or its keys would land in that table. The name "N" turns up again in the message expected for an
// unknown variant.
const std::string kHead =
    "[metadata]\nname = \"N\"\ndomain = \"t\"\n[parameters]\n[formulas]\ndeterministic = \"x > 0\"\n";

// The registry's entries as "name: repr additive|multiplicative", or the
// failure's message.
std::string describe(const SpecBuilder& b) {
    const Result<stats::LiftingRegistry> r = build_lifting_registry(b);
    if (!r) return r.error().message();
    std::string out;
    // The names come in the registry's own order, not in the order the entries were built: a
    // variant's new signal `extra` is added after `out` and `ref`, yet is expected first. A
    // successful description therefore says nothing about build order; the cases with several
    // faulty entries test that.
    for (const std::string& name : r->variables()) {
        // The pointer is used without a check because the name was just listed by the same
        // registry.
        const stats::LiftingEntry* e = r->find(name);
        if (!out.empty()) out += "; ";
        out += name + ": " + e->model.repr() +
               (e->interaction == NoiseInteraction::Additive ? " additive" : " multiplicative");
    }
    // A registry without entries gives "", which the cases with an empty or absent noise table
    // expect.
    return out;
}

// Dereferences the result unchecked, so it suits only parameters the family accepts. The case with
// a standard deviation of -1 calls `NoiseModel::gaussian` itself and takes the error's message.
std::string gaussian(double mean, double sd) { return NoiseModel::gaussian(mean, sd)->repr(); }

TEST(NoiseSection, LibraryExamples) {
    // These expectations repeat the noise sections of library templates, so a change to one of
    // those templates has to be made here as well.
    EXPECT_EQ(describe(library("controls/overshoot")), "output: " + gaussian(0.0, 0.01) + " additive");
    EXPECT_EQ(describe(library("controls/gain_margin_proxy")), "output: " + gaussian(1.0, 0.1) + " multiplicative");
    EXPECT_EQ(describe(library("controls/disturbance_rejection")),
              "disturbance: " + NoiseModel::uniform(-1.0, 1.0)->repr() + " additive; output: " +
                  gaussian(0.0, 0.05) + " additive");
    EXPECT_EQ(describe(library("automotive/safe_following_distance")),
              "gap: " + gaussian(0.0, 0.2) + " additive; v_f: " + gaussian(0.0, 0.1) + " additive; v_r: " +
                  gaussian(0.0, 0.1) + " additive");
    // Parameter values are never written into noise entries.
    SpecBuilder custom = library("controls/overshoot");
    // The active variant must exist in the template, since an unknown name fails the whole call.
    // That the output entry stays the same shows that neither this variant nor the override of 0.5
    // reaches the noise.
    custom.variants.push_back("bidirectional");
    custom.overrides.emplace_back("max_overshoot", 0.5);
    EXPECT_EQ(describe(custom), "output: " + gaussian(0.0, 0.01) + " additive");
}

TEST(NoiseSection, Families) {
    struct Case {
        const char* entry;     // the keys of one noise entry, TOML inline
        std::string expected;  // the model's repr, or the full failure message
    };
    const std::string spec = "invalid specification configuration: ";
    // Starts with the quote that closes the model's name, so an expected message is the prefix,
    // the opening quote, the lower-cased name and this tail. The families appear in the order the
    // message lists them, and a new family changes this text.
    const std::string unknown_tail =
        "'; supported: dirac, gaussian, uniform, lognormal, exponential, gamma, beta, weibull, rayleigh, gumbel, "
        "cauchy, studentt, truncatednormal, poisson, binomial. For bootstrap or mixture models, register them on a "
        "lifting registry directly";
    const Case cases[] = {
        {R"(model = "dirac", value = 2)", NoiseModel::dirac(2.0)->repr()},
        {R"(model = "Gaussian", mean = 1.0, std_dev = 0.1)", gaussian(1.0, 0.1)},
        {R"(model = "gaussian", std_dev = 0.1)", gaussian(0.0, 0.1)},
        {R"(model = "NORMAL", std_dev = 0.1)", gaussian(0.0, 0.1)},
        {R"(model = "Normal", mean = "x", std_dev = 0.1)", gaussian(0.0, 0.1)},  // a non-number optional: default
        {R"(model = "uniform", low = -1, high = 1.0, mean = 5.0)", NoiseModel::uniform(-1.0, 1.0)->repr()},
        {R"(model = "LogNormal", mu = 0.5, sigma = 0.25)", NoiseModel::log_normal(0.5, 0.25)->repr()},
        {R"(model = "log_normal", mu = 0.5, sigma = 0.25)", NoiseModel::log_normal(0.5, 0.25)->repr()},
        {R"(model = "exponential", lambda = 2.0)", NoiseModel::exponential(2.0)->repr()},
        {R"(model = "gamma", shape = 2.0, scale = 3.0)", NoiseModel::gamma(2.0, 3.0)->repr()},
        {R"(model = "beta", alpha = 2.0, beta = 3.0)", NoiseModel::beta(2.0, 3.0)->repr()},
        {R"(model = "weibull", shape = 1.5, scale = 2.0)", NoiseModel::weibull(1.5, 2.0)->repr()},
        {R"(model = "rayleigh", scale = 2.0)", NoiseModel::rayleigh(2.0)->repr()},
        {R"(model = "gumbel", location = 1.0, scale = 2.0)", NoiseModel::gumbel(1.0, 2.0)->repr()},
        {R"(model = "cauchy", location = -1.0, scale = 0.5)", NoiseModel::cauchy(-1.0, 0.5)->repr()},
        {R"(model = "StudentT", df = 3)", NoiseModel::student_t(3.0, 0.0, 1.0)->repr()},
        {R"(model = "student_t", df = 3.0, location = 1.0, scale = 2.0)", NoiseModel::student_t(3.0, 1.0, 2.0)->repr()},
        {R"(model = "TruncatedNormal", std_dev = 1.0, lower = -1.0, upper = 2.0)",
         NoiseModel::truncated_normal(0.0, 1.0, -1.0, 2.0)->repr()},
        {R"(model = "truncated_normal", mean = 0.5, std_dev = 1.0, lower = -1.0, upper = 2.0)",
         NoiseModel::truncated_normal(0.5, 1.0, -1.0, 2.0)->repr()},
        {R"(model = "poisson", lambda = 3)", NoiseModel::poisson(3.0)->repr()},
        {R"(model = "binomial", n = 10, p = 0.5)", NoiseModel::binomial(10, 0.5)->repr()},
        {R"(model = "binomial", n = 10.0, p = 0.5)", NoiseModel::binomial(10, 0.5)->repr()},
        {R"(model = "binomial", n = 1e19, p = 0.5)", NoiseModel::binomial(10000000000000000000u, 0.5)->repr()},
        // Unknown models, named lower-cased.
        {R"(model = "bootstrap")", spec + "unknown noise model 'bootstrap" + unknown_tail},
        {R"(model = "Mixture", std_dev = 1.0)", spec + "unknown noise model 'mixture" + unknown_tail},
        {R"(model = "Student-T", df = 1.0)", spec + "unknown noise model 'student-t" + unknown_tail},
        {R"(model = "GAUSS\u0130AN", std_dev = 1.0)", spec + "unknown noise model 'gaussi\u0307an" + unknown_tail},
        {R"(model = "")", spec + "unknown noise model '" + unknown_tail},
        // Missing and non-numeric parameters, keys listed sorted.
        {R"(model = "Gaussian", std_dev = "0.1", mean = 0.0)",
         spec + "noise model 'Gaussian' needs a numeric parameter 'std_dev'; given [mean, std_dev]"},
        {R"(model = "normal")", spec + "noise model 'Gaussian' needs a numeric parameter 'std_dev'; given []"},
        {R"(model = "uniform", low = true, high = 1.0)",
         spec + "noise model 'Uniform' needs a numeric parameter 'low'; given [high, low]"},
        {R"(model = "uniform", low = 0.0, high = [1.0], b = 1, A = 2)",
         spec + "noise model 'Uniform' needs a numeric parameter 'high'; given [A, b, high, low]"},
        {R"(model = "exponential", lambda = inf)",  // a non-finite number is stored as null
         spec + "noise model 'Exponential' needs a numeric parameter 'lambda'; given [lambda]"},
        {R"(model = "log_normal", sigma = 1.0)", spec + "noise model 'LogNormal' needs a numeric parameter 'mu'; given [sigma]"},
        {R"(model = "student_t", scale = 1.0)", spec + "noise model 'StudentT' needs a numeric parameter 'df'; given [scale]"},
        {R"(model = "truncatednormal", std_dev = 1.0, upper = 1.0)",
         spec + "noise model 'TruncatedNormal' needs a numeric parameter 'lower'; given [std_dev, upper]"},
        // Binomial counts: checked before `p` is read.
        {R"(model = "binomial", n = 2.5)", spec + "binomial 'n' must be a non-negative integer that fits a u64, got 2.5"},
        {R"(model = "binomial", n = -1, p = 0.5)", spec + "binomial 'n' must be a non-negative integer that fits a u64, got -1"},
        {R"(model = "binomial", n = 18446744073709551616.0, p = 0.5)",
         spec + "binomial 'n' must be a non-negative integer that fits a u64, got 18446744073709552000"},
        {R"(model = "binomial", n = 3)", spec + "noise model 'Binomial' needs a numeric parameter 'p'; given [n]"},
        {R"(model = "binomial", n = 0, p = 0.5)", "invalid Binomial noise model: number of trials must be positive"},
        // The families' own checks.
        {R"(model = "exponential", lambda = 0.0)", "invalid Exponential noise model: rate must be positive, got 0"},
        {R"(model = "poisson", lambda = -2)", "invalid Poisson noise model: rate must be positive, got -2"},
        {R"(model = "rayleigh", scale = -1.5)", "invalid Rayleigh noise model: scale must be positive, got -1.5"},
        {R"(model = "gaussian", std_dev = -1.0)", NoiseModel::gaussian(0.0, -1.0).error().message()},
        {R"(model = "uniform", low = 1.0, high = 0.0)", NoiseModel::uniform(1.0, 0.0).error().message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A valid interaction is added to the entry, so a failure can come only from the model or
        // its parameters.
        const std::string text = kHead + "[noise]\nx = { " + c.entry + ", interaction = \"additive\" }\n";
        const Result<SpecTemplate> spec_read = spec_from_toml(text);
        // The read has to succeed even for entries whose model is faulty, because the reader
        // stores the model name and the extra keys without judging them; `std_dev = "0.1"` fails
        // only when the model is built. A failed assertion leaves the whole test, as the next line
        // dereferences the template.
        ASSERT_TRUE(spec_read.ok()) << spec_read.error().message();
        // Goes straight to the one entry, without builder, variant or registry, so a mismatch here
        // points at the family table and not at the overlay.
        const Result<NoiseModel> model = noise_model_from_def(spec_read->noise->at("x"));
        EXPECT_EQ(model.ok() ? model->repr() : model.error().message(), c.expected);
        // The registry reports the same.
        const std::string described = describe(from_toml(text));
        // A success gains the signal's name and the interaction, while a failure must pass through
        // unchanged, without naming the signal. The branch follows `model.ok()`, so the check
        // above is what settles whether the case should succeed.
        EXPECT_EQ(described, model.ok() ? "x: " + c.expected + " additive" : c.expected);
    }
}

TEST(NoiseSection, BinomialCountIsExact) {
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. It lies midway
    // between 2^53 and 2^53 + 2, and rounding to even picks 2^53, so the count ends in 992.
    const Result<SpecTemplate> spec =
        spec_from_toml(kHead + "[noise]\nx = { model = \"binomial\", n = 9007199254740993, p = 0.5, "
                               "interaction = \"additive\" }\n");
    ASSERT_TRUE(spec.ok());
    // Integers convert to the nearest float before the count is taken.
    const Result<NoiseModel> model = noise_model_from_def(spec->noise->at("x"));
    ASSERT_TRUE(model.ok());
    // Compares the stored integer instead of the model's text, so number formatting has no part in
    // the result.
    EXPECT_EQ(model->get_if<stats::noise::Binomial>()->n, 9007199254740992u);
}

TEST(NoiseSection, Interactions) {
    struct Case {
        const char* entry;
        std::string expected;
    };
    // Letter case is ignored but nothing else is: " Additive" keeps its leading space and fails,
    // and the message quotes the lower-cased text. The `nan` value is stored as null, so it counts
    // as not a number although its key is still listed among those given.
    const Case cases[] = {
        {R"(model = "dirac", value = 1.0, interaction = "Multiplicative")",
         "x: " + NoiseModel::dirac(1.0)->repr() + " multiplicative"},
        {R"(model = "dirac", value = 1.0, interaction = "ADDITIVE")", "x: " + NoiseModel::dirac(1.0)->repr() + " additive"},
        {R"(model = "dirac", value = 1.0, interaction = "mult")",
         "invalid specification configuration: unknown noise interaction 'mult'; use 'additive' or 'multiplicative'"},
        {R"(model = "dirac", value = 1.0, interaction = " Additive")",
         "invalid specification configuration: unknown noise interaction ' additive'; use 'additive' or "
         "'multiplicative'"},
        // The model is built, and fails, before the interaction is read.
        {R"(model = "dirac", value = nan, interaction = "mult")",
         "invalid specification configuration: noise model 'Dirac' needs a numeric parameter 'value'; given [value]"},
        {R"(model = "rayleigh", scale = 0, interaction = "mult")",
         "invalid Rayleigh noise model: scale must be positive, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Here the entry brings its own interaction, so nothing is appended to it as in the family
        // cases.
        EXPECT_EQ(describe(from_toml(kHead + "[noise]\nx = { " + c.entry + " }\n")), c.expected);
    }
}

TEST(NoiseSection, VariantsAndOrder) {
    const std::string g = gaussian(0.0, 1.0);
    const std::string u = NoiseModel::uniform(0.0, 2.0)->repr();
    // `expected` is the full description for a success but may be just a part of the message for a
    // failure; the loop below tells the two apart by their wording.
    struct Case {
        std::string noise;     // the template's noise table, if any
        std::string variants;  // variant tables
        std::vector<std::string> active;
        std::string expected;
    };
    // Holds two variants: `v` replaces `out` and adds `extra`, while `quiet` has no noise table,
    // which must leave the template's entries as they are.
    const std::string variant =
        "[variants.v]\nnoise.out = { model = \"uniform\", low = 0.0, high = 2.0, interaction = \"additive\" }\n"
        "noise.extra = { model = \"gaussian\", std_dev = 1.0, interaction = \"multiplicative\" }\n"
        "[variants.quiet]\ndescription = \"no noise of its own\"\n";
    const std::string table =
        "[noise]\nout = { model = \"gaussian\", std_dev = 1.0, interaction = \"additive\" }\n"
        "ref = { model = \"gaussian\", std_dev = 1.0, interaction = \"additive\" }\n";
    // With `v` and `quiet` both active the template's own entries are expected, so the later
    // variant decides and the entries of `v` do not carry over. In the case of variant `w`, `c` is
    // written before `a`, yet `a` fails first: it takes the template's place for `a`, giving the
    // order b, a, c, and "fourth" is met before "third".
    const Case cases[] = {
        {table, variant, {}, "out: " + g + " additive; ref: " + g + " additive"},
        {table, variant, {"quiet"}, "out: " + g + " additive; ref: " + g + " additive"},
        // Replaced whole (the uniform has no std_dev) and extended.
        {table, variant, {"v"}, "extra: " + g + " multiplicative; out: " + u + " additive; ref: " + g + " additive"},
        {table, variant, {"v", "quiet"}, "out: " + g + " additive; ref: " + g + " additive"},
        {"[noise]\n", variant, {}, ""},
        {"[noise]\n", variant, {"v"}, "extra: " + g + " multiplicative; out: " + u + " additive"},
        {"", variant, {}, ""},
        // Without a noise table a variant's entries still apply.
        {"", variant, {"v"}, "extra: " + g + " multiplicative; out: " + u + " additive"},
        // Of several faulty entries the first in document order is reported.
        {"[noise]\nzeta = { model = \"first\", interaction = \"additive\" }\n"
         "alpha = { model = \"second\", interaction = \"additive\" }\n",
         "", {}, "unknown noise model 'first'"},
        {"[noise]\nzeta = { model = \"dirac\", value = 1.0, interaction = \"bad\" }\n"
         "alpha = { model = \"second\", interaction = \"additive\" }\n",
         "", {}, "unknown noise interaction 'bad'"},
        // A variant's replacement keeps the template entry's place; its new
        // signals come after the template's.
        {"[noise]\nb = { model = \"dirac\", value = 1.0, interaction = \"additive\" }\n"
         "a = { model = \"dirac\", value = 1.0, interaction = \"additive\" }\n",
         "[variants.w]\nnoise.c = { model = \"third\", interaction = \"additive\" }\n"
         "noise.a = { model = \"fourth\", interaction = \"additive\" }\n",
         {"w"}, "unknown noise model 'fourth'"},
        // A failing resolution comes first.
        {table, variant, {"nope"}, "variant 'nope' not found in 'N'; available: [quiet, v]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noise + c.variants);
        SpecBuilder b = from_toml(kHead + c.noise + c.variants);
        // `from_toml` gives a builder without variants, and names assigned here are not checked at
        // this point. That is how "nope" gets as far as the call and fails there.
        b.variants = c.active;
        const std::string got = describe(b);
        // Fragments such as "unknown noise model 'first'" omit the prefix and the list of
        // families, so they are searched for within the message. Successes are compared whole. A
        // signal name containing "unknown", or a first signal starting with "variant", would slip
        // a success into the looser check.
        if (c.expected.find("unknown") != std::string::npos || c.expected.find("variant") == 0) {
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

}  // namespace
}  // namespace korvel::spec_builder
