/*
 * Tests the TOML reader from text to result: a text goes through spec_from_toml, and the case
 * checks either the failure message with its position or the record that was read. Many cases
 * append lines to one small valid template, so the line numbers they expect depend on that
 * template's length. The later tests probe the nesting limit from both sides, with texts that just
 * fit, texts one level too deep and texts deep enough to exhaust the stack in a recursive parser.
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

// Ties the shared helper to the TOML reader, so a case supplies only its text and compares the
// message that comes back.
std::string toml_failure(std::string_view text) { return failure(spec_from_toml, text); }
SpecTemplate toml_ok(std::string_view text) { return read_ok(spec_from_toml, text); }

// The smallest complete template; cases add lines after it.
constexpr const char* kMinimal = R"([metadata]
name = "N"
domain = "D"

[parameters]

[formulas]
deterministic = "x > 0"
)";

std::string minimal_with(std::string_view more) { return std::string(kMinimal) + std::string(more); }

TEST(TomlTemplate, ShapeFailuresNameTheRuleAndWhere) {
    // Columns count from 1: in `name = 5` the value is at column 8. The integer 4294967296 is
    // 2^32, one more than a u32 holds, so it is an invalid value. A float such as 1000.0 or inf is
    // an invalid type instead, since read_unsigned accepts only integer nodes and checks the range
    // afterwards.
    const FailureCase cases[] = {
        {"", "missing field `metadata` at line 1 column 1"},
        {"# only a comment\n", "missing field `metadata` at line 1 column 1"},
        // Required fields are looked for in declaration order: parameters
        // before formulas, even with both absent.
        {"[metadata]\nname = \"N\"\ndomain = \"D\"\n", "missing field `parameters` at line 1 column 1"},
        {"[metadata]\nname = \"N\"\ndomain = \"D\"\n[parameters]\n",
         "missing field `formulas` at line 1 column 1"},
        {"[metadata]\nname = \"N\"\n[parameters]\n[formulas]\ndeterministic = \"x\"\n",
         "missing field `domain` at line 1 column 1"},
        {"[metadata]\ndomain = \"D\"\n", "missing field `name` at line 1 column 1"},
        {minimal_with("[parameters.p]\ndefault = 1.0\n"), "missing field `type` at line 9 column 1"},
        {minimal_with("[verification.sprt]\np0 = 0.9\np1 = 0.8\nalpha = 0.1\nbeta = 0.1\n"),
         "missing field `max_samples` at line 9 column 1"},
        // A key differing in case is no field: it is skipped and the field
        // is missing; in a noise entry it is a model parameter.
        {"[Metadata]\nname = \"N\"\ndomain = \"D\"\n", "missing field `metadata` at line 1 column 1"},
        {minimal_with("[noise.x]\nModel = \"Gaussian\"\ninteraction = \"additive\"\n"),
         "missing field `model` at line 9 column 1"},
        {minimal_with("[noise.x]\nmodel = \"Gaussian\"\n"),
         "missing field `interaction` at line 9 column 1"},
        // Kinds.
        {"metadata = 5\n", "invalid type: integer `5`, expected struct Metadata at line 1 column 12"},
        {"[metadata]\nname = 5\n", "invalid type: integer `5`, expected a string at line 2 column 8"},
        {"[metadata]\nname = true\n",
         "invalid type: boolean `true`, expected a string at line 2 column 8"},
        {"[metadata]\nname = 1979-05-27\n",
         "invalid type: datetime, expected a string at line 2 column 8"},
        {"[metadata]\nname = \"N\"\ndomain = \"D\"\nreferences = \"one\"\n",
         "invalid type: string \"one\", expected a sequence at line 4 column 14"},
        {"[metadata]\nname = \"N\"\ndomain = \"D\"\nreferences = [\"a\", 2]\n",
         "invalid type: integer `2`, expected a string at line 4 column 20"},
        {"parameters = [1]\n", "invalid type: sequence, expected a map at line 1 column 14"},
        {minimal_with("[parameters.p]\ntype = \"float\"\ndefault = \"3\"\n"),
         "invalid type: string \"3\", expected f64 at line 11 column 11"},
        {minimal_with("[noise]\nx = [\"Gaussian\", \"additive\"]\n"),
         "invalid type: sequence, expected struct NoiseDef at line 10 column 5"},
        {minimal_with("[variants]\nv = 1\n"),
         "invalid type: integer `1`, expected struct VariantDef at line 10 column 5"},
        // Numbers: floats never serve unsigned fields; negative or too wide
        // integers are wrong values.
        {minimal_with("[verification.smc]\nconfidence = 0.9\nsample_budget = 1000.0\n"),
         "invalid type: floating point `1000.0`, expected u64 at line 11 column 17"},
        {minimal_with("[verification.smc]\nconfidence = 0.9\nsample_budget = \"1000\"\n"),
         "invalid type: string \"1000\", expected u64 at line 11 column 17"},
        {minimal_with("[verification.sprt]\nmax_samples = -1\n"),
         "invalid value: integer `-1`, expected usize at line 10 column 15"},
        {minimal_with("[verification.ams]\nnum_particles = inf\n"),
         "invalid type: floating point `inf`, expected usize at line 10 column 17"},
        {minimal_with("[noise_fit.x]\nalgorithm = \"em\"\nk = 4294967296\n"),
         "invalid value: integer `4294967296`, expected u32 at line 11 column 5"},
        {minimal_with("[noise_fit.x]\nalgorithm = \"em\"\nmax_iters = -3\n"),
         "invalid value: integer `-3`, expected u32 at line 11 column 13"},
        // Arrays: too short fails with the position of the first missing
        // required field.
        {minimal_with("[parameters.p]\ntype = \"float\"\ndefault = 1\nrange = [0.5]\n"),
         "invalid length 1, expected an array of length 2 at line 12 column 9"},
        {"[metadata]\nname = \"N\"\ndomain = \"D\"\n[parameters]\np = [\"float\"]\n",
         "invalid length 1, expected struct ParameterDef with 5 elements at line 5 column 5"},
        {minimal_with("[noise_fit]\nx = [\"em\", 3]\n"),
         "invalid length 3, expected struct NoiseFitDef with 4 elements at line 10 column 5"},
        {minimal_with("[noise_fit]\nx = []\n"),
         "invalid length 0, expected struct NoiseFitDef with 4 elements at line 10 column 5"},
        {minimal_with("[verification]\nsprt = [0.9, 0.8, 0.1]\n"),
         "invalid length 3, expected struct SprtSettings with 5 elements at line 10 column 8"},
        {minimal_with("[variants.v.parameters]\np = []\n"),
         "invalid length 0, expected struct VariantParamOverride with 1 element at line 10 column 5"},
        // The first failure in the order of the text ends the read, whatever
        // the order toml++ keeps the keys in.
        {"[metadata]\nname = 1\ndomain = 2\n", "invalid type: integer `1`, expected a string at line 2 column 8"},
        {"[metadata]\nname = \"N\"\ndomain = \"D\"\n[formulas]\ndeterministic = 1\n[parameters]\n",
         "invalid type: integer `1`, expected a string at line 5 column 17"},
    };
    expect_failures(spec_from_toml, cases);
}

// These texts pass scan_nesting, which checks depth and not grammar, and fail in toml::parse. For
// the unterminated string, skip_string stops at the line break and leaves the report to toml++.
TEST(TomlTemplate, SyntaxErrorsAreTheTomlReadersWithAPosition) {
    struct Case {
        const char* text;
        // A fragment that ends before the column number, so only the line is pinned down.
        const char* position;
    };
    const Case cases[] = {
        {"a = \n", "at line 1 column"},
        {"[metadata]\nname = \"N\"\nname = \"M\"\n", "at line 3 column"},  // key twice
        {"[metadata]\n[metadata]\n", "at line 2 column"},                    // table twice
        {"[metadata]\nname = \"unterminated\n", "at line 2 column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string message = toml_failure(c.text);
        // The wording comes from the library's own description of the error, so the test searches
        // for the position and does not compare the whole message.
        EXPECT_NE(message.find(c.position), std::string::npos) << message;
    }
}

TEST(TomlTemplate, ReadsEveryFieldWhereverItIsWritten) {
    // The raw string needs the delimiter `toml` because the text holds a parenthesis followed by a
    // quote, in "always(y < {bound})", which would end a plain raw string. Unknown keys such as
    // `extra`, `other`, `surplus` and [unknown.table] are scattered through it to show that they
    // are skipped at different depths.
    const SpecTemplate spec = toml_ok(R"toml(
[metadata]
name = 'Overshoot'
domain = """controls"""
extra = { ignored = [1, { deeper = true }] }
references = ["a", "b"]

[variables]
y = { unit = "m", other = 1 }

[parameters]
bound = { type = "float", default = 30, range = [0, 1.5, 99.0], surplus = "x" }
positional = ["float", 0.95]
full = ["float", 1, "s", [2, 3], "d", "beyond the last field"]

[formulas]
deterministic = "always(y < {bound})"

[verification]
smc = [0.9, 0x10]
ams.num_particles = 100
ams.max_steps = 0o17

[verification.sprt]
p0 = 1
p1 = inf
alpha = nan
beta = -0.0
max_samples = 0b101

[noise_fit.y]
algorithm = "em"
max_iters = 4294967295
interaction = "additive"

[variants.tight]
formulas.deterministic = "always(y < 1)"
parameters.bound.default = 33.0
noise.y = { model = "Uniform", interaction = "additive", low = -1 }

[variants.only_text]
description = "nothing else"

[unknown.table]
anything = [1, "two"]
)toml");
    EXPECT_EQ(spec.metadata.name, "Overshoot");
    EXPECT_EQ(spec.metadata.domain, "controls");
    // An optional without a value never equals a plain value, so this comparison checks presence
    // as well as content.
    EXPECT_EQ(spec.metadata.references, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(spec.metadata.description.has_value());
    ASSERT_TRUE(spec.variables.has_value());
    EXPECT_EQ(spec.variables->at("y").unit, "m");

    const ParameterDef& bound = spec.parameters.at("bound");
    EXPECT_EQ(bound.type, "float");
    // The text has the integer 30; read_f64 accepts integers and converts them to double.
    EXPECT_EQ(bound.default_value, 30.0);
    EXPECT_EQ(bound.range, (std::array<double, 2>{0.0, 1.5}));  // surplus ignored
    const ParameterDef& positional = spec.parameters.at("positional");
    EXPECT_EQ(positional.default_value, 0.95);
    // An array may stop after the required fields, here type and default; the optional fields that
    // follow then hold no value.
    EXPECT_FALSE(positional.unit || positional.range || positional.description);
    // The sixth element lies past the last field. It is never read, and TomlSource::enter drops it
    // with the frame.
    EXPECT_EQ(spec.parameters.at("full"),
              (ParameterDef{"float", 1.0, "s", std::array<double, 2>{2.0, 3.0}, "d"}));

    ASSERT_TRUE(spec.verification.has_value());
    // Array elements fill the fields in declaration order, so 0.9 is the confidence and 0x10,
    // which is 16, the sample budget.
    EXPECT_EQ(spec.verification->smc, (SmcSettings{0.9, 16}));
    // The two dotted keys build one `ams` table, and octal 0o17 is 15.
    EXPECT_EQ(spec.verification->ams, (AmsSettings{100, 15}));
    const stats::SprtConfig& sprt = *spec.verification->sprt;
    EXPECT_EQ(sprt.p0, 1.0);
    // Reading does not judge ranges, so infinity, NaN and a p0 of 1 all come through unchanged.
    EXPECT_EQ(sprt.p1, std::numeric_limits<double>::infinity());
    // NaN compares unequal even to itself, and -0.0 compares equal to 0.0, so these two fields
    // need isnan and signbit rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(sprt.alpha));
    EXPECT_TRUE(std::signbit(sprt.beta));
    EXPECT_EQ(sprt.max_samples, 5u);

    // 4294967295 is the largest u32 and is accepted; the failure cases above refuse the next
    // integer. The omitted `k` stays without a value instead of becoming 0.
    EXPECT_EQ(spec.noise_fit->at("y"), (NoiseFitDef{"em", std::nullopt, 4294967295u, "additive"}));
    // The only noise entry is written inside the variant `tight`, and it must not show up at the
    // root.
    EXPECT_FALSE(spec.noise.has_value());

    const VariantDef& tight = spec.variants->at("tight");
    EXPECT_EQ(tight.formulas, (VariantFormulas{"always(y < 1)", std::nullopt}));
    EXPECT_EQ(tight.parameters->at("bound").default_value, 33.0);
    // `low` is neither `model` nor `interaction`, so it becomes a parameter. Being negative, it is
    // stored as a signed number.
    EXPECT_EQ(tight.noise->at("y").params.at("low"), signed_value(-1));
    // The empty braces are optionals without a value: tables the variant leaves out are absent,
    // not empty.
    EXPECT_EQ(spec.variants->at("only_text"), (VariantDef{"nothing else", {}, {}, {}}));
}

// Guards the difference between a table that is written but empty and one that is left out. The
// required [parameters] table may be empty too.
TEST(TomlTemplate, EmptyTablesArePresentAndEmpty) {
    const SpecTemplate spec = toml_ok(minimal_with("[variants]\n[noise]\n"));
    EXPECT_TRUE(spec.parameters.empty());
    ASSERT_TRUE(spec.variants.has_value());
    EXPECT_TRUE(spec.variants->empty());
    ASSERT_TRUE(spec.noise.has_value());
    EXPECT_TRUE(spec.noise->empty());
    EXPECT_FALSE(toml_ok(kMinimal).variants.has_value());
}

TEST(TomlTemplate, NoiseEntryKeepsEveryOtherKeyAsAValue) {
    const SpecTemplate spec = toml_ok(minimal_with(R"([noise.y]
model = "Gaussian"
mean = 0.0
std_dev = 0.01
interaction = "additive"
count = 3
offset = -2
huge = inf
missing = nan
flag = false
label = "text"
when = 1979-05-27T07:32:00Z
list = [1, 2.5]
table = { b = 1, a = 2 }
)"));
    // The text puts `mean` and `std_dev` between `model` and `interaction`, so the two named
    // fields must be found by key and not by place.
    const NoiseDef& y = spec.noise->at("y");
    EXPECT_EQ(y.model, "Gaussian");
    EXPECT_EQ(y.interaction, "additive");
    json::Value list;
    list.kind = json::Value::Kind::Array;
    list.items = {unsigned_value(1), float_value(2.5)};
    // toml++ would yield `a` before `b`; to_value sorts members by key position to restore the
    // written order, and keys and items must stay in step.
    json::Value table;  // members in the order of the text
    table.kind = json::Value::Kind::Object;
    table.keys = {"b", "a"};
    table.items = {unsigned_value(1), unsigned_value(2)};
    // The number kinds matter: 0.0 stays a float, 3 is unsigned and -2 signed. Infinity and NaN
    // become null, and the date-time becomes its TOML text.
    const NameMap<json::Value> expected = {
        {"mean", float_value(0.0)},      {"std_dev", float_value(0.01)},
        {"count", unsigned_value(3)},    {"offset", signed_value(-2)},
        {"huge", null_value()},          {"missing", null_value()},
        {"flag", bool_value(false)},     {"label", string_value("text")},
        {"when", string_value("1979-05-27T07:32:00Z")},
        {"list", list},                  {"table", table},
    };
    EXPECT_EQ(y.params, expected);
}

// 127 nested tables and arrays, the root counted, are read; one more is
// refused where it opens.
TEST(TomlTemplate, NestingIsLimitedTo127Levels) {
    // root, noise, x: three levels before the arrays.
    const auto with_arrays = [](std::size_t n) {
        return minimal_with("[noise.x]\nmodel = \"m\"\ninteraction = \"i\"\nv = " +
                            nested(n, "[", "1", "]") + "\n");
    };
    // Three levels plus 124 arrays make exactly 127.
    const SpecTemplate spec = toml_ok(with_arrays(124));
    EXPECT_EQ(spec.noise->at("x").params.at("v").kind, json::Value::Kind::Array);
    // Bracket 125 opens level 128, at column 4 + 125 = 129.
    EXPECT_EQ(toml_failure(with_arrays(125)), "recursion limit exceeded at line 12 column 129");

    // Also under a key that no field reads.
    const std::string skipped = minimal_with("[unknown]\nv = " + nested(126, "[", "1", "]") + "\n");
    // The root and [unknown] are two levels, so bracket 126 opens level 128, at column 4 + 126 =
    // 130.
    EXPECT_EQ(toml_failure(skipped), "recursion limit exceeded at line 10 column 130");
}

// toml++ builds and frees nested tables recursively; texts far beyond the
// limit are refused before it sees them.
TEST(TomlTemplate, DeepTextsAreRefusedWithoutExhaustingTheStack) {
    // Gives 100001 key components, since the closing "a" follows 100000 copies of "a.".
    const std::string path = nested(100000, "a.", "a", "");
    const std::string dotted_header = std::string("[").append(path).append("]\nx = 1\n");
    const std::string dotted_key = path + " = 1\n";
    const std::string inline_arrays = std::string("a = ").append(nested(100000, "[", "", "]"));
    const std::string inline_tables = std::string("a = ").append(nested(100000, "{ b = ", "1", " }"));
    const std::string array_tables = std::string("[[").append(path).append("]]\n");
    for (const std::string* text : {&dotted_header, &dotted_key, &inline_arrays, &inline_tables,
                                     &array_tables}) {
        // scan_nesting is a loop that keeps its open brackets in vectors, so its stack use does
        // not grow with the depth of the text.
        expect_finishes_on_small_stack([&] {
            const std::string message = toml_failure(*text);
            // rfind with start 0 can match only at the front, so this is a prefix test. The column
            // stays open because the place of refusal depends on the form: a header at its closing
            // bracket, a dotted key at '=', an inline value at an opening bracket.
            EXPECT_EQ(message.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << message;
        });
    }
}

// The scan before parsing never refuses what fits: a header and dotted keys
// that together reach the limit exactly, with strings and comments full of
// brackets and dots around them.
TEST(TomlTemplate, NestingScanCountsOnlyRealNesting) {
    // root, unknown, the header's parts, two dotted-key tables, two arrays.
    const auto text = [](int header_parts) {
        std::string header = "[unknown";
        for (int i = 0; i < header_parts; ++i) header += ".h";
        // `s` and `t` land in [formulas] as unknown keys. The line of brackets inside the '''
        // string would look like a header to a scan that lost track of the string.
        return minimal_with("s = \"[[[[.{{{\"  # [[[ {{{ ...\nt = \'\'\'\n[[[[\n\'\'\'\n" + header +
                            "]\nk.k.k = [[1]]\n");
    };
    // With 121 parts the header reaches level 1 + 1 + 121 = 123, k.k.k adds two for 125, and the
    // two arrays end at 127.
    toml_ok(text(121));
    EXPECT_EQ(toml_failure(text(122)), "recursion limit exceeded at line 14 column 10");

    // Line ends of either kind, and brackets inside every string form.
    std::string crlf;
    for (char c : text(121)) {
        // Turns each line end into CR LF; the scan passes over '\r' as it does a blank.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // The lone double quote in `v` must not open a string, and the backslash in `w` is plain text
    // because single-quoted strings have no escapes.
    toml_ok(crlf + "u = \"\"\"[[[\n{{\"\"\"\nv = '''[[[ \" '''\nw = 'a\\[[['\n");
}

}  // namespace
}  // namespace korvel::spec_builder
