/*
 * Runs JSON texts through spec_from_json and checks either the template read or the exact failure
 * message with its line and column. Two thin wrappers bind the shared checking helpers to this
 * reader. minimal_with splices one more member into the required part of a template, so a case
 * holds only what it is about and its columns follow from a fixed offset. The tests go from
 * refused shapes through accepted ones to the nesting limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "small_stack_test_util.h"
#include "spec_builder/reader_test_support.h"

namespace korvel::spec_builder {
namespace {

using namespace test_support;
using test_helpers::expect_finishes_on_small_stack;

std::string json_failure(std::string_view text) { return failure(spec_from_json, text); }
SpecTemplate json_ok(std::string_view text) { return read_ok(spec_from_json, text); }

// The required part of a template, to which cases add members.
constexpr std::string_view kRequired =
    R"("metadata":{"name":"N","domain":"D"},"parameters":{},"formulas":{"deterministic":"x"})";

// Splices `more` in verbatim, malformed or not. The opening brace, the 85 characters of kRequired
// and a comma fill columns 1 to 87, so `more` starts at column 88 and a failure at column 97 is at
// its tenth character. With an empty `more` no comma is written and the text is 87 characters
// long.
std::string minimal_with(std::string_view more) {
    std::string s = "{";
    s += kRequired;
    if (!more.empty()) s.append(",").append(more);
    return s + "}";
}

// A missing field is reported at the closing brace of the object that lacks it: in
// `{"metadata":{"name":"N"}}` that is the inner brace, column 24. Keys are compared with their
// case, so `Parameters` does not stand in for `parameters`. Reading stops at the first failure, so
// a text may break off right after the faulty value.
TEST(JsonTemplate, ShapeFailuresNameTheRuleAndWhere) {
    // The number after `invalid length` is the place, counted from zero, of the first required
    // element that is not there: the top-level array holds one element yet reports 2, because the
    // one at place 1 may be left out. For counts, 10000.0 and 1e4 are refused although whole,
    // since both are read as floating point, and 4294967296 is 2^32, one more than a u32 holds.
    const FailureCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `metadata` at line 1 column 2"},
        // Declaration order: only the missing metadata is reported.
        {R"({"parameters":{}})", "missing field `metadata` at line 1 column 17"},
        {R"({"metadata":{"name":"N","domain":"D"}})", "missing field `parameters` at line 1 column 38"},
        {R"({"metadata":{"name":"N"}})", "missing field `domain` at line 1 column 24"},
        {R"({"Parameters":{},"metadata":{"name":"N","domain":"D"},"formulas":{"deterministic":"x"}})",
         "missing field `parameters` at line 1 column 87"},
        {minimal_with(R"("noise":{"x":{"Model":"m","interaction":"i"}})"),
         "missing field `model` at line 1 column 131"},
        // A repeated field fails when its key is read, before its value,
        // even when the first value was null and the second is malformed.
        {minimal_with(R"("formulas":)"), "duplicate field `formulas` at line 1 column 97"},
        {R"({"metadata":{"name":"N","description":null,"description":)",
         "duplicate field `description` at line 1 column 56"},
        {minimal_with(R"("noise":{"x":{"model":"m","model":"n","interaction":"i"}})"),
         "duplicate field `model` at line 1 column 120"},
        // Kinds.
        {"null", "invalid type: null, expected struct SpecTemplate at line 1 column 4"},
        {R"({"metadata":"N")", "invalid type: string \"N\", expected struct Metadata at line 1 column 15"},
        {R"({"metadata":{"name":5})", "invalid type: integer `5`, expected a string at line 1 column 21"},
        {R"({"metadata":{"name":null})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"metadata":{"name":"N","domain":"D","references":"r"})",
         "invalid type: string \"r\", expected a sequence at line 1 column 53"},
        {R"({"metadata":{"name":"N","domain":"D"},"parameters":null})",
         "invalid type: null, expected a map at line 1 column 55"},
        {R"({"metadata":{"name":"N","domain":"D"},"parameters":{"p":{"type":"float","default":"3"}})",
         "invalid type: string \"3\", expected f64 at line 1 column 85"},
        {minimal_with(R"("noise":{"x":["m","i"]})"),
         "invalid type: sequence, expected struct NoiseDef at line 1 column 100"},
        {minimal_with(R"("variants":{"v":true})"),
         "invalid type: boolean `true`, expected struct VariantDef at line 1 column 107"},
        // Numbers.
        {minimal_with(R"("verification":{"smc":{"confidence":1,"sample_budget":10000.0}})"),
         "invalid type: floating point `10000.0`, expected u64 at line 1 column 148"},
        {minimal_with(R"("verification":{"smc":{"confidence":1,"sample_budget":1e4}})"),
         "invalid type: floating point `10000.0`, expected u64 at line 1 column 144"},
        {minimal_with(R"("verification":{"ams":{"num_particles":1,"max_steps":-1}})"),
         "invalid value: integer `-1`, expected usize at line 1 column 142"},
        {minimal_with(R"("noise_fit":{"x":{"algorithm":"em","k":4294967296}})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 136"},
        {minimal_with(R"("verification":{"sprt":{"max_samples":"5"}})"),
         "invalid type: string \"5\", expected usize at line 1 column 128"},
        // Arrays.
        {R"([{"name":"N","domain":"D"}])",
         "invalid length 2, expected struct SpecTemplate with 8 elements at line 1 column 27"},
        {R"({"metadata":["N"]})", "invalid length 1, expected struct Metadata with 4 elements at line 1 column 17"},
        {minimal_with(R"("noise_fit":{"x":[]})"),
         "invalid length 0, expected struct NoiseFitDef with 4 elements at line 1 column 106"},
        {minimal_with(R"("noise_fit":{"x":["em",3,null]})"),
         "invalid length 3, expected struct NoiseFitDef with 4 elements at line 1 column 117"},
        {R"({"metadata":{"name":"N","domain":"D"},"parameters":{"p":["float"]}})",
         "invalid length 1, expected struct ParameterDef with 5 elements at line 1 column 65"},
        {R"({"metadata":{"name":"N","domain":"D"},"parameters":{"p":{"type":"t","default":1,"range":[5]}}})",
         "invalid length 1, expected an array of length 2 at line 1 column 91"},
        // Surplus elements are the reader's trailing characters.
        {R"({"metadata":{"name":"N","domain":"D"},"parameters":{"p":{"type":"t","default":1,"range":[1,2,3]}}})",
         "trailing characters at line 1 column 94"},
        {R"({"metadata":["N","D",null,null,"extra"]})", "trailing characters at line 1 column 32"},
        {minimal_with(R"("variants":{"v":{"parameters":{"p":[1,2]}}})"),
         "trailing characters at line 1 column 126"},
        // Syntax.
        {minimal_with("") + " x", "trailing characters at line 1 column 89"},
        {"{\"metadata\":{\"name\":\"N\",}}", "trailing comma at line 1 column 25"},
        {"{\"metadata\":\n{\"name\" \"N\"}}", "expected `:` at line 2 column 9"},
    };
    expect_failures(spec_from_json, cases);
}

TEST(JsonTemplate, ReadsObjectsArraysAndNulls) {
    const SpecTemplate spec = json_ok(R"json({
  "metadata": ["Overshoot", "controls", null, ["a", "b"]],
  "variables": null,
  "parameters": {
    "p": ["float", 0.5],
    "q": {"type": "float", "default": 7, "range": [0, 10], "unit": null, "x": [{"deep": [1]}]},
    "q": {"type": "float", "default": 8}
  },
  "formulas": ["always(y < {p})"],
  "noise": null,
  "noise_fit": {"y": ["em", 3, 100, "additive"]},
  "verification": {"smc": [1, 18446744073709551615], "sprt": null, "ams": {"num_particles": 0, "max_steps": 1}},
  "variants": {"a": ["only a description"], "b": [], "c": {"noise": {}}},
  "unknown": {"Parameters": 1}, "unknown": null
})json");
    // Array elements fill the members in order: name, domain, description, references. The null in
    // third place leaves the description unset.
    EXPECT_EQ(spec.metadata, (Metadata{"Overshoot", "controls", std::nullopt,
                                       std::vector<std::string>{"a", "b"}}));
    EXPECT_FALSE(spec.variables.has_value());
    EXPECT_EQ(spec.parameters.at("p"), (ParameterDef{"float", 0.5, {}, {}, {}}));
    // The second `q` replaces the first whole, so the range [0, 10] is gone rather than merged in.
    EXPECT_EQ(spec.parameters.at("q"), (ParameterDef{"float", 8.0, {}, {}, {}}));  // the later wins
    EXPECT_EQ(spec.formulas, (Formulas{"always(y < {p})", std::nullopt}));
    EXPECT_FALSE(spec.noise.has_value());
    EXPECT_EQ(spec.noise_fit->at("y"), (NoiseFitDef{"em", 3u, 100u, "additive"}));
    // The largest u64, 2^64 - 1, must come through exactly; by way of a double it would round to
    // 2^64. The confidence is written as the integer 1 and read as 1.0.
    EXPECT_EQ(spec.verification->smc, (SmcSettings{1.0, 18446744073709551615ull}));
    EXPECT_FALSE(spec.verification->sprt.has_value());
    EXPECT_EQ(spec.verification->ams, (AmsSettings{0, 1}));
    EXPECT_EQ(spec.variants->at("a"), (VariantDef{"only a description", {}, {}, {}}));
    EXPECT_EQ(spec.variants->at("b"), VariantDef{});
    // An empty object gives a table that is present but empty, where null gives none; an unset
    // optional would not compare equal here.
    EXPECT_EQ(spec.variants->at("c").noise, NameMap<NoiseDef>{});
}

TEST(JsonTemplate, ParameterRangeReadsTwoNumbers) {
    const SpecTemplate spec = json_ok(
        R"({"metadata":{"name":"N","domain":"D"},"parameters":{"p":{"type":"t","default":1,"range":[0,10]}},"formulas":{"deterministic":"x"}})");
    EXPECT_EQ(spec.parameters.at("p").range, (std::array<double, 2>{0.0, 10.0}));
}

TEST(JsonTemplate, NoiseEntryKeepsEveryOtherKeyAsWritten) {
    // `model` and `interaction` go to their own fields, while the other keys here land in params,
    // where a repeat is allowed. The second `y` then replaces the first whole, leaving params
    // empty.
    const SpecTemplate spec = json_ok(minimal_with(
        R"("noise":{"y":{"std_dev":1,"model":"Gaussian","std_dev":0.5,"interaction":"additive",)"
        R"("n":-3,"s":"0.5","b":true,"z":null,"l":[1,"a"],"o":{"k":2}},)"
        R"("y":{"model":"Uniform","interaction":"additive"}})"));
    // Two entries for one variable: the later wins.
    EXPECT_EQ(spec.noise->at("y"), (NoiseDef{"Uniform", "additive", {}}));

    const SpecTemplate first = json_ok(minimal_with(
        R"("noise":{"y":{"std_dev":1,"model":"Gaussian","std_dev":0.5,"interaction":"additive",)"
        R"("n":-3,"s":"0.5","b":true,"z":null,"l":[1,"a"],"o":{"k":2}}})"));
    json::Value list;
    list.kind = json::Value::Kind::Array;
    list.items = {unsigned_value(1), string_value("a")};
    json::Value object;
    object.kind = json::Value::Kind::Object;
    object.keys = {"k"};
    object.items = {unsigned_value(2)};
    // Values keep the kind they were written in: the string 0.5 does not become a number, -3 is
    // signed, and null stays as an entry. Of the two std_dev values the later, 0.5, is kept.
    // NameMap equality ignores order, so the order of the keys is not checked here.
    const NameMap<json::Value> expected = {
        {"std_dev", float_value(0.5)}, {"n", signed_value(-3)}, {"s", string_value("0.5")},
        {"b", bool_value(true)},       {"z", null_value()},     {"l", list},
        {"o", object},
    };
    EXPECT_EQ(first.noise->at("y").params, expected);
}

// The JSON reader opens at most 127 arrays and objects, the template's own
// included, and recurses no deeper, whatever the text.
TEST(JsonTemplate, NestingIsLimitedTo127Levels) {
    // root, noise, y: three levels before the value.
    const auto with_arrays = [](std::size_t n) {
        // The text before the value takes 48 characters from column 88, so the first bracket is at
        // column 136 and bracket n at 135 + n.
        return minimal_with(R"("noise":{"y":{"model":"m","interaction":"i","v":)" +
                            nested(n, "[", "", "]") + "}}");
    };
    // 3 + 124 = 127 levels are still accepted; bracket 125 opens level 128 and fails at column 135
    // + 125 = 260.
    const SpecTemplate spec = json_ok(with_arrays(124));
    EXPECT_EQ(spec.noise->at("y").params.at("v").kind, json::Value::Kind::Array);
    EXPECT_EQ(json_failure(with_arrays(125)), "recursion limit exceeded at line 1 column 260");

    // The value of an unknown key counts towards the limit too. Only the root surrounds it, so
    // bracket 127 opens level 128; the first bracket is at column 98, which puts the failure at 97
    // + 127 = 224. A reader that recursed for each of the million brackets would exhaust the small
    // stack.
    const std::string deep = minimal_with(std::string(R"("skipped":)") + nested(1000000, "[", "", "]"));
    expect_finishes_on_small_stack(
        [&] { EXPECT_EQ(json_failure(deep), "recursion limit exceeded at line 1 column 224"); });
}

}  // namespace
}  // namespace korvel::spec_builder
