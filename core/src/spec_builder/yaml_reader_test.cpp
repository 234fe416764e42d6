/*
 * Pins how `spec_from_yaml` turns YAML text into a `SpecTemplate`, and which message and position
 * it gives when it refuses. Failure tables pair an input with its expected message, while
 * successful reads are checked through the fields of the returned template. Small builders put a
 * fixed, valid prefix before the lines under test, so many expected line and column numbers depend
 * on the exact layout of that prefix. The last tests cover aliases and bound the work and the
 * nesting depth that a short or hostile-looking text can cause. The tests share only constants and
 * these builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "small_stack_test_util.h"
#include "spec_builder/reader_test_support.h"

namespace korvel::spec_builder {
namespace {

using namespace test_support;
using test_helpers::expect_finishes_on_small_stack;

// Both wrappers fix the reader to `spec_from_yaml`, so that a case supplies nothing but its text.
std::string yaml_failure(std::string_view text) { return failure(spec_from_yaml, text); }
SpecTemplate yaml_ok(std::string_view text) { return read_ok(spec_from_yaml, text); }

// The required part of a template, four lines; cases add lines after it.
constexpr const char* kMinimal = R"(metadata: {name: N, domain: D}
parameters: {}
formulas:
  deterministic: x > 0
)";

std::string minimal_with(std::string_view more) { return std::string(kMinimal) + std::string(more); }

std::string parameter_with(std::string_view line) {
    return "metadata: {name: N, domain: D}\nformulas: {deterministic: x}\nparameters:\n  p:\n"
           "    type: float\n    " + std::string(line) + "\n";
}

// The position depends on the rule broken. A missing field is reported where the record lacking it
// starts, a wrong type at the offending value, and a wrong array length at the start of the
// sequence. Field names are case-sensitive: `Metadata` counts as an unknown key, so the failure is
// the missing `metadata`.
TEST(YamlTemplate, ShapeFailuresNameTheRuleAndWhere) {
    const FailureCase cases[] = {
        {"", "missing field `metadata` at line 1 column 1"},
        {"# only a comment\n", "missing field `metadata` at line 1 column 1"},
        {"---\n...\n", "missing field `metadata` at line 2 column 1"},
        // An empty value where a record is required reads as an empty one.
        {"metadata:\n", "missing field `name` at line 1 column 10"},
        {"metadata: {name: N, domain: D}\nparameters:\nformulas:\n",
         "missing field `deterministic` at line 3 column 10"},
        {"metadata: {name: N, domain: D}\n", "missing field `parameters` at line 1 column 1"},
        {"Metadata: {name: N, domain: D}\n", "missing field `metadata` at line 1 column 1"},
        {minimal_with("noise:\n  x:\n"), "missing field `model` at line 6 column 5"},
        {minimal_with("noise:\n  x: {Model: m, interaction: i}\n"),
         "missing field `model` at line 6 column 6"},
        {minimal_with("verification:\n  sprt: {p0: 1, p1: 1, alpha: 1, beta: 1}\n"),
         "missing field `max_samples` at line 6 column 9"},
        // A repeated field fails at its second key.
        {minimal_with("formulas: {deterministic: y}\n"), "duplicate field `formulas` at line 5 column 1"},
        {minimal_with("noise:\n  x: {model: a, model: b, interaction: i}\n"),
         "duplicate field `model` at line 6 column 17"},
        // Records are mappings only; null words are no empty mapping.
        {"metadata: ~\n", "invalid type: null, expected struct Metadata at line 1 column 11"},
        {"metadata: null\n", "invalid type: null, expected struct Metadata at line 1 column 11"},
        {"metadata: [N, D]\n", "invalid type: sequence, expected struct Metadata at line 1 column 11"},
        {"metadata: {name: N, domain: D}\nparameters: {}\nformulas: [a, b]\n",
         "invalid type: sequence, expected struct Formulas at line 3 column 11"},
        {minimal_with("noise:\n  x: [m, i]\n"),
         "invalid type: sequence, expected struct NoiseDef at line 6 column 6"},
        {"metadata: {name: N, domain: D}\nparameters: ~\n",
         "invalid type: null, expected a map at line 2 column 13"},
        {"metadata: {name: N, domain: D}\nparameters: 5\n",
         "invalid type: integer `5`, expected a map at line 2 column 13"},
        // Texts take any scalar, not a collection.
        {"metadata: {name: {a: 1}}\n", "invalid type: map, expected a string at line 1 column 18"},
        {"metadata: {name: N, domain: D, references: abc}\n",
         "invalid type: string \"abc\", expected a sequence at line 1 column 44"},
        {"metadata: {name: N, domain: D, references: [a, [b]]}\n",
         "invalid type: sequence, expected a string at line 1 column 48"},
        // Keys must be scalars.
        {"metadata:\n  ? [name]\n  : N\n",
         "invalid type: sequence, expected field identifier at line 2 column 5"},
        {"metadata: {name: N, domain: D}\nparameters:\n  ? {p: 1}\n  : {type: t, default: 1}\n",
         "invalid type: map, expected a string at line 3 column 5"},
        // Floats: decimal integers and floats, not quoted, not radix, not
        // too large, not with a leading zero.
        {parameter_with("default: \"3\""), "invalid type: string \"3\", expected f64 at line 6 column 14"},
        {parameter_with("default: !!str 3"), "invalid type: string \"3\", expected f64 at line 6 column 14"},
        {parameter_with("default: 0x10"), "invalid type: integer `16`, expected f64 at line 6 column 14"},
        {parameter_with("default: 1e400"), "invalid type: string \"1e400\", expected f64 at line 6 column 14"},
        {parameter_with("default: 010"), "invalid type: string \"010\", expected f64 at line 6 column 14"},
        {parameter_with("default: true"), "invalid type: boolean `true`, expected f64 at line 6 column 14"},
        {parameter_with("default: ~"), "invalid type: null, expected f64 at line 6 column 14"},
        {parameter_with("default: 1\n    range: [5]"),
         "invalid length 1, expected an array of length 2 at line 7 column 12"},
        {parameter_with("default: 1\n    range: [1, 2, 3]"),
         "invalid length 3, expected an array of length 2 at line 7 column 12"},
        {parameter_with("default: 1\n    range: [1, a]"),
         "invalid type: string \"a\", expected f64 at line 7 column 16"},
        // Unsigned: integers without a minus sign; a fraction, an exponent,
        // a negative number and a quoted number are the wrong type.
        {minimal_with("verification:\n  smc: {confidence: 1, sample_budget: 1e4}\n"),
         "invalid type: floating point `10000.0`, expected u64 at line 6 column 39"},
        {minimal_with("verification:\n  smc: {confidence: 1, sample_budget: 10000.0}\n"),
         "invalid type: floating point `10000.0`, expected u64 at line 6 column 39"},
        {minimal_with("verification:\n  smc: {confidence: 1, sample_budget: '10000'}\n"),
         "invalid type: string \"10000\", expected u64 at line 6 column 39"},
        {minimal_with("verification:\n  smc: {confidence: 1, sample_budget: 010}\n"),
         "invalid type: string \"010\", expected u64 at line 6 column 39"},
        {minimal_with("verification:\n  ams: {num_particles: -1, max_steps: 1}\n"),
         "invalid type: integer `-1`, expected usize at line 6 column 24"},
        {minimal_with("noise_fit:\n  x: {algorithm: em, k: 4294967296, interaction: i}\n"),
         "invalid value: integer `4294967296`, expected u32 at line 6 column 25"},
        {minimal_with("noise_fit:\n  x: {algorithm: em, max_iters: 0x100000000, interaction: i}\n"),
         "invalid value: integer `4294967296`, expected u32 at line 6 column 33"},
    };
    expect_failures(spec_from_yaml, cases);
}

// These failures take precedence over the shape of the template: several of the texts also lack
// `metadata`, yet the message is about the text, the second document or the alias. The
// self-containing alias fails even under the key `a`, which no field reads.
TEST(YamlTemplate, TextAndStructureFailuresAreTheYamlReaders) {
    // In the last case the C++ literal yields the YAML escape `\xff`, which is valid, followed by
    // a raw 0xFF byte, which is not. Column 9 is that raw byte, after the quote at column 4 and
    // the four characters of the escape.
    const FailureCase cases[] = {
        {"metadata: [a\n",
         "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"},
        {"a: 1\n b: 2\n", "mapping values are not allowed in this context at line 2 column 3"},
        {"---\na: 1\n---\nb: 2\n", "more than one document at line 3 column 1"},
        {"metadata: *x\n", "alias to an unknown anchor at line 1 column 11"},
        {"a: &x [1, *x]\n", "alias to a node that contains it at line 1 column 11"},
        {"a: \"\\xff\xff\"\n", "invalid leading UTF-8 octet at line 1 column 9"},
    };
    expect_failures(spec_from_yaml, cases);
}

// Absence depends on the field's type. An optional field takes an empty value or any null spelling
// as absent, a required text keeps what was written, and the required `parameters` accepts an
// empty value as an empty table although it refuses `~`.
TEST(YamlTemplate, EmptyValuesAndNullsKeepAbsentApartFromEmpty) {
    const SpecTemplate absent = yaml_ok(R"(metadata:
  name:
  domain: ~
  description:
  references: null
parameters:
formulas: {deterministic: 5}
verification:
noise: ~
variables: NULL
variants: Null
noise_fit: !!null ''
)");
    // `name` has no value and becomes the empty text, while `~` in `domain` stays a one-character
    // text, because a required text takes the scalar's spelling instead of its null meaning.
    EXPECT_EQ(absent.metadata, (Metadata{"", "~", std::nullopt, std::nullopt}));
    EXPECT_TRUE(absent.parameters.empty());
    EXPECT_EQ(absent.formulas.deterministic, "5");
    EXPECT_FALSE(absent.verification || absent.noise || absent.variables || absent.variants ||
                 absent.noise_fit);

    // An explicit `{}` must yield a present but empty value. The comparisons below check both
    // halves, since an empty optional is never equal to a value.
    const SpecTemplate empty = yaml_ok(minimal_with("verification: {}\nnoise: {}\nvariants: {}\n"));
    EXPECT_EQ(empty.verification, VerificationConfig{});
    EXPECT_EQ(empty.noise, NameMap<NoiseDef>{});
    EXPECT_EQ(empty.variants, NameMap<VariantDef>{});
}

// Table entries and record fields treat repeats differently: the second `a` under `parameters`
// replaces the first, which leaves five entries, whereas a repeated record field is an error. The
// unknown `Extra` is skipped whatever it contains.
TEST(YamlTemplate, ReadsNumbersTextsAndTables) {
    // The raw string needs its own delimiter because the `probabilistic` text contains `)"`, which
    // would end a plain raw string early.
    const SpecTemplate spec = yaml_ok(R"yaml(
metadata:
  name: 'Quoted'
  domain: |
    block
  references: [1, "two", three]
  Extra: {deep: [1, {x: [2]}]}
parameters:
  a: {type: float, default: 3}
  b: {type: float, default: -.Inf, range: [0, 100]}
  c: {type: float, default: .nan}
  d: {type: float, default: +1.5e3}
  e: {type: float, default: !!float "2"}
  a: {type: float, default: 4}
formulas:
  deterministic: always(y < {a})
  probabilistic: "P >= 0.9 (always(y < {a}))"
verification:
  smc: {confidence: 1, sample_budget: 0x2710}
  sprt: {p0: 0.9, p1: 0.8, alpha: 0.05, beta: 0.1, max_samples: +0o17}
  ams: {num_particles: 0b101, max_steps: 18446744073709551615}
noise_fit:
  y: {algorithm: em, k: 4294967295, interaction: additive}
)yaml");
    EXPECT_EQ(spec.metadata.name, "Quoted");
    // A `|` block keeps its final line break, so the newline belongs to the value.
    EXPECT_EQ(spec.metadata.domain, "block\n");
    // The unquoted 1 arrives as text because the field asks for strings.
    EXPECT_EQ(spec.metadata.references, (std::vector<std::string>{"1", "two", "three"}));
    EXPECT_EQ(spec.parameters.size(), 5u);
    EXPECT_EQ(spec.parameters.at("a").default_value, 4.0);  // the later entry
    EXPECT_EQ(spec.parameters.at("b").default_value, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(spec.parameters.at("b").range, (std::array<double, 2>{0.0, 100.0}));
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(spec.parameters.at("c").default_value));
    EXPECT_EQ(spec.parameters.at("d").default_value, 1500.0);
    // The `!!float` tag overrides the quotes; without it a quoted number is refused as a string.
    EXPECT_EQ(spec.parameters.at("e").default_value, 2.0);
    EXPECT_EQ(spec.formulas.probabilistic, "P >= 0.9 (always(y < {a}))");
    // Unsigned fields accept radix prefixes, which floats refuse: 0x2710 is 10000, and below +0o17
    // is 15 and 0b101 is 5.
    EXPECT_EQ(spec.verification->smc, (SmcSettings{1.0, 10000}));
    EXPECT_EQ(spec.verification->sprt->max_samples, 15u);
    // 2^64 - 1 is the largest value that fits. It would not survive a detour through a double,
    // which rounds it to 2^64.
    EXPECT_EQ(spec.verification->ams, (AmsSettings{5, 18446744073709551615ull}));
    EXPECT_EQ(spec.noise_fit->at("y").k, 4294967295u);
}

// `model` and `interaction` become fields of the entry, and its other keys are collected in
// `params` with their types resolved from the spelling. There a repeat is allowed and the last
// value wins, as with `std_dev`.
TEST(YamlTemplate, NoiseEntryValuesResolveAsTheCoreSchema) {
    const SpecTemplate spec = yaml_ok(minimal_with(R"(noise:
  y:
    model: Gaussian
    interaction: additive
    std_dev: .inf
    mean: -.5
    quoted: "0.5"
    octal_looking: 010
    hex: 0x10
    negative: -3
    big: 99999999999999999999
    flag: True
    none: ~
    empty:
    text: hello
    list: [1, a]
    map: {k: 1, k: 2, j: 3}
    std_dev: 0.25
)"));
    // Refers into `spec`, which must stay alive for as long as `y` is used.
    const NoiseDef& y = spec.noise->at("y");
    EXPECT_EQ(y.model, "Gaussian");
    json::Value list;
    list.kind = json::Value::Kind::Array;
    list.items = {unsigned_value(1), string_value("a")};
    json::Value map;  // a repeated key keeps its place and its last value
    map.kind = json::Value::Kind::Object;
    map.keys = {"k", "j"};
    map.items = {unsigned_value(2), unsigned_value(3)};
    // The spelling decides the kind: 0x10 is unsigned, -3 signed, and 010 stays text. The twenty
    // nines exceed 2^64 - 1 and fall back to the nearest double, 1e20.
    const NameMap<json::Value> expected = {
        {"std_dev", float_value(0.25)},
        {"mean", float_value(-0.5)},
        {"quoted", string_value("0.5")},
        {"octal_looking", string_value("010")},
        {"hex", unsigned_value(16)},
        {"negative", signed_value(-3)},
        {"big", float_value(1e20)},
        {"flag", bool_value(true)},
        {"none", null_value()},
        {"empty", null_value()},
        {"text", string_value("hello")},
        {"list", list},
        {"map", map},
    };
    // Comparing the whole table also catches surplus keys, such as `model` leaking into the
    // parameters.
    EXPECT_EQ(y.params, expected);

    // Infinity needs a document of its own, since the later `std_dev` above hides the `.inf`
    // before it. As a JSON value it turns into null, because JSON has no infinity, while a
    // parameter's `default` keeps it.
    const SpecTemplate infinite = yaml_ok(minimal_with("noise:\n  y: {model: m, interaction: i, s: .inf}\n"));
    EXPECT_EQ(infinite.noise->at("y").params.at("s"), null_value());
}

// Covers an alias to a scalar, to a parameter record and to a noise entry. The last two are
// compared with the anchored original, so the test holds whatever values the anchor carries.
TEST(YamlTemplate, AliasesStandForTheirAnchoredNodes) {
    const SpecTemplate spec = yaml_ok(R"(
metadata: {name: &n N, domain: *n}
parameters:
  p: &p {type: float, default: 1}
  q: *p
formulas: {deterministic: x}
noise:
  y: &gauss {model: Gaussian, interaction: additive, std_dev: 0.1}
  z: *gauss
)");
    EXPECT_EQ(spec.metadata.domain, "N");
    EXPECT_EQ(spec.parameters.at("q"), spec.parameters.at("p"));
    EXPECT_EQ(spec.noise->at("z"), spec.noise->at("y"));
}

// Each level of aliases doubles what a walk would visit: 40 levels would be
// 2^40 nodes. The walk stops at 64 visits per node of the text.
TEST(YamlTemplate, AliasExpansionIsBounded) {
    // Each round appends a line like "a1: &a1 [*a0, *a0]", referring only to the anchor just
    // defined, since an alias must come after its anchor. `a0` holds two scalars, `a1` expands to
    // four and `a2` to eight, while the text grows by one line per level.
    std::string anchors = "anchors:\n  a0: &a0 [x, x]\n";
    for (int i = 1; i <= 40; ++i) {
        const std::string name = std::string("a").append(std::to_string(i));
        const std::string previous = std::string("*a").append(std::to_string(i - 1));
        anchors.append("  ").append(name).append(": &").append(name).append(" [");
        anchors.append(previous).append(", ").append(previous).append("]\n");
    }
    const std::string bomb =
        minimal_with(anchors + "noise:\n  y:\n    model: m\n    interaction: i\n    v: *a40\n");
    const std::string message = yaml_failure(bomb);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(message.rfind("aliases expand the document beyond ", 0), 0u) << message;

    // The same anchors under a key that no field reads cost nothing.
    yaml_ok(minimal_with(anchors));
}

// At most 128 nested mappings and sequences, the root counted, also where an
// alias puts a deep node under another deep one.
TEST(YamlTemplate, NestingIsLimitedTo128Levels) {
    // root, noise, y: three levels before the flow sequences.
    const auto with_sequences = [](std::size_t n) {
        return minimal_with("noise:\n  y:\n    model: m\n    interaction: i\n    v: " +
                            nested(n, "[", "1", "]") + "\n");
    };
    // 3 + 125 is exactly 128, the deepest nesting accepted.
    const SpecTemplate spec = yaml_ok(with_sequences(125));
    EXPECT_EQ(spec.noise->at("y").params.at("v").kind, json::Value::Kind::Array);
    // The first bracket follows "    v: " at column 8, so the 126th, which opens level 129, is at
    // column 133.
    EXPECT_EQ(yaml_failure(with_sequences(126)), "recursion limit exceeded at line 9 column 133");

    // 100 levels anchored under an unknown key, then put under another 100
    // by an alias: each alone fits, together they do not.
    const std::string aliased =
        minimal_with("unknown: &deep " + nested(100, "[", "1", "]") +
                     "\nnoise:\n  y:\n    model: m\n    interaction: i\n    v: " +
                     nested(100, "[", "*deep", "]") + "\n");
    EXPECT_EQ(yaml_failure(aliased), "recursion limit exceeded at line 5 column 41");

    // Only the root lies above these brackets, so the 128th one fails, at column 10 + 127. The
    // limit applies although no field reads `unknown`.
    const std::string deep = minimal_with("unknown: " + nested(1000000, "[", "", "]") + "\n");
    // A reader that recursed once per bracket before checking the depth would need a million
    // frames; the small stack makes such a regression show.
    expect_finishes_on_small_stack(
        [&] { EXPECT_EQ(yaml_failure(deep), "recursion limit exceeded at line 5 column 137"); });
}

}  // namespace
}  // namespace korvel::spec_builder
