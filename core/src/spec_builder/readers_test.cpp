// The three syntaxes read one template into one record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "spec_builder/reader_test_support.h"

namespace korvel::spec_builder {
namespace {

using namespace test_support;

// Describes the same template as `kJson` and `kYaml`, so an edit to one has to be made in all
// three or the equality tests fail. `settle` uses the array form, giving type and default by
// position, and its integer 30 is read as the double 30.0. The noise entry carries extra keys of
// several kinds: unsigned, negative, float, text, boolean, list and table.
constexpr const char* kToml = R"toml(
[metadata]
name = "Overshoot"
domain = "controls"
description = "Step response overshoot"
references = ["Ogata 2010", "Astrom 2008"]

[variables.y]
unit = "m"

[parameters]
max_overshoot = { type = "float", default = 0.05, unit = "1", range = [0.0, 1.0], description = "bound" }
settle = ["float", 30]

[formulas]
deterministic = "always[0, {settle}](y < 1 + {max_overshoot})"
probabilistic = "P >= 0.95 (always(y < 1 + {max_overshoot}))"

[noise.y]
model = "Gaussian"
interaction = "additive"
mean = 0.0
std_dev = 0.01
count = 3
offset = -2
label = "sensor"
flag = true
list = [1, 2.5]
table = { a = 1, b = "x" }

[noise_fit.y]
algorithm = "em"
k = 3
max_iters = 100
interaction = "additive"

[verification.smc]
confidence = 0.95
sample_budget = 10000

[verification.sprt]
p0 = 0.9
p1 = 0.8
alpha = 0.05
beta = 0.1
max_samples = 5000

[verification.ams]
num_particles = 1000
max_steps = 50

[variants.tight]
description = "tighter"
formulas.deterministic = "always(y < {max_overshoot})"
parameters.max_overshoot.default = 0.02
noise.y = { model = "Uniform", interaction = "additive", low = -1, high = 1 }

[variants.empty]
)toml";

// Writes `ams` as the array [1000, 50] where the TOML text has a table, so equality also shows
// that fields by position land in the same members as fields by name.
constexpr const char* kJson = R"json({
  "metadata": {"name": "Overshoot", "domain": "controls",
               "description": "Step response overshoot", "references": ["Ogata 2010", "Astrom 2008"]},
  "variables": {"y": {"unit": "m"}},
  "parameters": {
    "max_overshoot": {"type": "float", "default": 0.05, "unit": "1", "range": [0.0, 1.0], "description": "bound"},
    "settle": ["float", 30]
  },
  "formulas": {"deterministic": "always[0, {settle}](y < 1 + {max_overshoot})",
               "probabilistic": "P >= 0.95 (always(y < 1 + {max_overshoot}))"},
  "noise": {"y": {"model": "Gaussian", "interaction": "additive", "mean": 0.0, "std_dev": 0.01,
                  "count": 3, "offset": -2, "label": "sensor", "flag": true, "list": [1, 2.5],
                  "table": {"a": 1, "b": "x"}}},
  "noise_fit": {"y": {"algorithm": "em", "k": 3, "max_iters": 100, "interaction": "additive"}},
  "verification": {"smc": {"confidence": 0.95, "sample_budget": 10000},
                   "sprt": {"p0": 0.9, "p1": 0.8, "alpha": 0.05, "beta": 0.1, "max_samples": 5000},
                   "ams": [1000, 50]},
  "variants": {
    "tight": {"description": "tighter", "formulas": {"deterministic": "always(y < {max_overshoot})"},
              "parameters": {"max_overshoot": {"default": 0.02}},
              "noise": {"y": {"model": "Uniform", "interaction": "additive", "low": -1, "high": 1}}},
    "empty": {}
  }
})json";

// Records are mappings throughout, `settle` and `ams` included, because this reader takes no array
// form. The variant's formula needs its quotes: it sits in a flow mapping, where a bare closing
// brace would end the mapping.
constexpr const char* kYaml = R"yaml(
metadata:
  name: Overshoot
  domain: controls
  description: Step response overshoot
  references:
    - Ogata 2010
    - Astrom 2008
variables:
  y: {unit: m}
parameters:
  max_overshoot: {type: float, default: 0.05, unit: "1", range: [0.0, 1.0], description: bound}
  settle:
    type: float
    default: 30
formulas:
  deterministic: "always[0, {settle}](y < 1 + {max_overshoot})"
  probabilistic: "P >= 0.95 (always(y < 1 + {max_overshoot}))"
noise:
  y:
    model: Gaussian
    interaction: additive
    mean: 0.0
    std_dev: 0.01
    count: 3
    offset: -2
    label: sensor
    flag: true
    list: [1, 2.5]
    table: {a: 1, b: x}
noise_fit:
  y: {algorithm: em, k: 3, max_iters: 100, interaction: additive}
verification:
  smc: {confidence: 0.95, sample_budget: 10000}
  sprt: {p0: 0.9, p1: 0.8, alpha: 0.05, beta: 0.1, max_samples: 5000}
  ams: {num_particles: 1000, max_steps: 50}
variants:
  tight:
    description: tighter
    formulas: {deterministic: "always(y < {max_overshoot})"}
    parameters:
      max_overshoot: {default: 0.02}
    noise:
      y: {model: Uniform, interaction: additive, low: -1, high: 1}
  empty: {}
)yaml";

TEST(TemplateReaders, OneTemplateInEverySyntaxReadsAlike) {
    const SpecTemplate toml = read_ok(spec_from_toml, kToml);
    const SpecTemplate json = read_ok(spec_from_json, kJson);
    const SpecTemplate yaml = read_ok(spec_from_yaml, kYaml);
    // Comparing both others with the TOML record is enough to show that all three agree.
    EXPECT_TRUE(toml == json);
    EXPECT_TRUE(toml == yaml);

    // A few fields by value, so that three equal wrong records fail too.
    EXPECT_EQ(toml.parameters.at("settle"), (ParameterDef{"float", 30.0, {}, {}, {}}));
    // `offset` names no field of a noise entry, so it is kept among the parameters, as a signed
    // integer and not as a double.
    EXPECT_EQ(toml.noise->at("y").params.at("offset"), signed_value(-2));
    EXPECT_EQ(toml.verification->ams, (AmsSettings{1000, 50}));
    EXPECT_EQ(toml.variants->at("tight").parameters->at("max_overshoot").default_value, 0.02);
    // A table without keys still makes an entry under its name, with nothing set in it.
    EXPECT_EQ(toml.variants->at("empty"), VariantDef{});
}

// A failure is the one configuration error of templates, whatever the syntax.
TEST(TemplateReaders, FailuresAreSpecificationConfigurationErrors) {
    for (Reader read : {Reader{spec_from_toml}, Reader{spec_from_json}, Reader{spec_from_yaml}}) {
        // An empty text is no JSON value, so that reader gets an empty object; for TOML and YAML
        // the empty text is itself an empty document.
        const Result<SpecTemplate> spec = read(read == spec_from_json ? "{}" : "");
        ASSERT_FALSE(spec.ok());
        EXPECT_EQ(spec.error().kind(), ErrorKind::InvalidConfig);
        // Finding the text at position 0 makes this a prefix test. It stops before the column
        // number, so the syntaxes may differ there. `metadata` is named because it is the first
        // required field in declaration order.
        EXPECT_EQ(spec.error().message().rfind(
                      "invalid specification configuration: missing field `metadata` at line 1 column ", 0),
                  0u)
            << spec.error().message();
    }
}

// Each syntax refuses a text that is valid in another: no reader falls back.
TEST(TemplateReaders, EachReaderReadsOnlyItsSyntax) {
    // `failure` gives "" just for a text that reads, and it also checks that a refusal is the
    // configuration error of templates.
    EXPECT_NE(failure(spec_from_toml, kJson), "");
    EXPECT_NE(failure(spec_from_json, kToml), "");
    EXPECT_NE(failure(spec_from_json, kYaml), "");
    EXPECT_NE(failure(spec_from_yaml, kToml), "");
}

// The readers keep no state: reading on several threads at once gives each
// the same record.
TEST(TemplateReaders, ReadConcurrently) {
    // Made before the threads start and only read by them, so it needs no lock.
    const SpecTemplate expected = read_ok(spec_from_toml, kToml);
    std::vector<std::thread> threads;
    std::atomic<int> equal{0};
    for (int t = 0; t < 6; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads run. The
        // other captures are references to locals, which the joins below keep alive long enough.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const Result<SpecTemplate> spec = t % 3 == 0   ? spec_from_toml(kToml)
                                                  : t % 3 == 1 ? spec_from_json(kJson)
                                                               : spec_from_yaml(kYaml);
                // A failed or differing read is simply not counted, so it shows up as a total
                // below the expected one.
                if (spec.ok() && *spec == expected) ++equal;
            }
        });
    }
    // Joining comes before the count is read, and before the vector goes away: destroying a thread
    // that is still joinable ends the program.
    for (auto& thread : threads) thread.join();
    // Six threads, two for each syntax, with 20 reads apiece make 120.
    EXPECT_EQ(equal.load(), 6 * 20);
}

}  // namespace
}  // namespace korvel::spec_builder
