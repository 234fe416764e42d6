// Reading one template of embedded size (about 3 KB) in each syntax, beside
// the syntax's parser alone on the same text (toml++ parsing to its tree,
// libyaml's events, the JSON reader skipping the value): the difference is
// the cost of building the record.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdint>
#include <stdexcept>  // runtime_error
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "json.h"
#include "spec_builder/readers.h"

namespace {

using korvel::spec_builder::spec_from_json;
using korvel::spec_builder::spec_from_toml;
using korvel::spec_builder::spec_from_yaml;

// The texts below refer to p0 to p4 by name, so this has to stay at 5 or more for each of those
// references to have a parameter behind it.
constexpr int kParameters = 14;
// Variant i overrides parameter p<i>, so keep this no larger than kParameters; with 4, v0 to v3
// touch p0 to p3.
constexpr int kVariants = 4;

// Builds the same record as json_text() and yaml_text(): same names, numbers and nesting. A change
// made here needs the same change in the other two, or the timings of the three syntaxes stop
// being comparable. The string ends with the [parameters] header open, so the lines the loop
// appends land in that table.
std::string toml_text() {
    std::string s =
        "[metadata]\nname = \"Bench\"\ndomain = \"controls\"\n"
        "description = \"A template of the size of the embedded ones\"\n"
        "references = [\"One 2001\", \"Two 2002\"]\n\n[variables]\n"
        "y = { unit = \"m\", description = \"output\" }\nu = { unit = \"N\" }\n\n[parameters]\n";
    for (int i = 0; i < kParameters; ++i) {
        const std::string n = std::to_string(i);
        // The index is pasted after the decimal point as text: i = 3 gives p3 a default of 0.3,
        // while i = 10 gives 0.10, the same number as p1. Each default therefore stays below 1 and
        // inside the range [0.0, 10.0], however many parameters there are.
        s += "p" + n + " = { type = \"float\", default = 0." + n +
             ", unit = \"s\", range = [0.0, 10.0], description = \"parameter " + n + "\" }\n";
    }
    // The braces around p1 to p4 are literal characters inside the quoted formulas; nothing is
    // substituted while the text is built.
    s += "\n[formulas]\ndeterministic = \"always[0, {p1}](y < {p2}) and eventually[0, {p3}](u > {p4})\"\n"
         "probabilistic = \"P >= 0.95 (always[0, {p1}](y < {p2}))\"\n\n"
         "[noise.y]\nmodel = \"Gaussian\"\ninteraction = \"additive\"\nmean = 0.0\nstd_dev = 0.01\n\n"
         "[noise.u]\nmodel = \"Uniform\"\ninteraction = \"multiplicative\"\nlow = 0.9\nhigh = 1.1\n\n"
         "[noise_fit.y]\nalgorithm = \"em\"\nk = 3\nmax_iters = 100\ninteraction = \"additive\"\n\n"
         "[verification.smc]\nconfidence = 0.95\nsample_budget = 10000\n\n"
         "[verification.sprt]\np0 = 0.9\np1 = 0.8\nalpha = 0.05\nbeta = 0.1\nmax_samples = 5000\n\n"
         "[verification.ams]\nnum_particles = 1000\nmax_steps = 50\n";
    for (int i = 0; i < kVariants; ++i) {
        const std::string n = std::to_string(i);
        // The dotted keys are relative to the header just written, so the header must come first.
        // For i = 2 the table variants.v2 gets parameters.p2.default = 1.2, against the base
        // default of 0.2.
        s += "\n[variants.v" + n + "]\ndescription = \"variant " + n +
             "\"\nformulas.deterministic = \"always(y < {p" + n + "})\"\n"
             "parameters.p" + n + ".default = 1." + n + "\n"
             "noise.y = { model = \"Gaussian\", interaction = \"additive\", mean = 0.0, std_dev = 0.02 }\n";
    }
    return s;
}

// JSON allows no trailing comma, so both loops put the separator before each entry but the first,
// and the enclosing objects are opened and closed by hand around them.
std::string json_text() {
    std::string s =
        "{\n\"metadata\": {\"name\": \"Bench\", \"domain\": \"controls\", "
        "\"description\": \"A template of the size of the embedded ones\", "
        "\"references\": [\"One 2001\", \"Two 2002\"]},\n"
        "\"variables\": {\"y\": {\"unit\": \"m\", \"description\": \"output\"}, \"u\": {\"unit\": \"N\"}},\n"
        "\"parameters\": {\n";
    for (int i = 0; i < kParameters; ++i) {
        const std::string n = std::to_string(i);
        // The std::string wrapper is needed: the conditional yields a plain character pointer, and
        // adding a literal to that would not compile.
        s += std::string(i ? ",\n" : "") + "  \"p" + n + "\": {\"type\": \"float\", \"default\": 0." + n +
             ", \"unit\": \"s\", \"range\": [0.0, 10.0], \"description\": \"parameter " + n + "\"}";
    }
    // The leading brace closes the parameters object opened before the loop; the last piece leaves
    // the variants object open for the next one.
    s += "},\n\"formulas\": {\"deterministic\": \"always[0, {p1}](y < {p2}) and eventually[0, {p3}](u > {p4})\", "
         "\"probabilistic\": \"P >= 0.95 (always[0, {p1}](y < {p2}))\"},\n"
         "\"noise\": {\"y\": {\"model\": \"Gaussian\", \"interaction\": \"additive\", \"mean\": 0.0, "
         "\"std_dev\": 0.01},\n  \"u\": {\"model\": \"Uniform\", \"interaction\": \"multiplicative\", "
         "\"low\": 0.9, \"high\": 1.1}},\n"
         "\"noise_fit\": {\"y\": {\"algorithm\": \"em\", \"k\": 3, \"max_iters\": 100, \"interaction\": \"additive\"}},\n"
         "\"verification\": {\"smc\": {\"confidence\": 0.95, \"sample_budget\": 10000},\n"
         "  \"sprt\": {\"p0\": 0.9, \"p1\": 0.8, \"alpha\": 0.05, \"beta\": 0.1, \"max_samples\": 5000},\n"
         "  \"ams\": {\"num_particles\": 1000, \"max_steps\": 50}},\n\"variants\": {\n";
    for (int i = 0; i < kVariants; ++i) {
        const std::string n = std::to_string(i);
        s += std::string(i ? ",\n" : "") + "  \"v" + n + "\": {\"description\": \"variant " + n +
             "\", \"formulas\": {\"deterministic\": \"always(y < {p" + n + "})\"}, "
             "\"parameters\": {\"p" + n + "\": {\"default\": 1." + n + "}}, "
             "\"noise\": {\"y\": {\"model\": \"Gaussian\", \"interaction\": \"additive\", \"mean\": 0.0, "
             "\"std_dev\": 0.02}}}";
    }
    // Closes the variants object, then the root.
    return s + "}\n}\n";
}

// Nesting here is carried by indentation, so the leading spaces in the pieces are significant: a
// parameter sits at two spaces and its fields at four.
std::string yaml_text() {
    std::string s =
        "metadata:\n  name: Bench\n  domain: controls\n"
        "  description: A template of the size of the embedded ones\n"
        "  references: [One 2001, Two 2002]\nvariables:\n"
        "  y: {unit: m, description: output}\n  u: {unit: N}\nparameters:\n";
    for (int i = 0; i < kParameters; ++i) {
        const std::string n = std::to_string(i);
        s += "  p" + n + ":\n    type: float\n    default: 0." + n +
             "\n    unit: s\n    range: [0.0, 10.0]\n    description: parameter " + n + "\n";
    }
    s += "formulas:\n  deterministic: \"always[0, {p1}](y < {p2}) and eventually[0, {p3}](u > {p4})\"\n"
         "  probabilistic: \"P >= 0.95 (always[0, {p1}](y < {p2}))\"\n"
         "noise:\n  y: {model: Gaussian, interaction: additive, mean: 0.0, std_dev: 0.01}\n"
         "  u: {model: Uniform, interaction: multiplicative, low: 0.9, high: 1.1}\n"
         "noise_fit:\n  y: {algorithm: em, k: 3, max_iters: 100, interaction: additive}\n"
         "verification:\n  smc: {confidence: 0.95, sample_budget: 10000}\n"
         "  sprt: {p0: 0.9, p1: 0.8, alpha: 0.05, beta: 0.1, max_samples: 5000}\n"
         "  ams: {num_particles: 1000, max_steps: 50}\nvariants:\n";
    for (int i = 0; i < kVariants; ++i) {
        const std::string n = std::to_string(i);
        // The formula sits inside a flow mapping, where bare braces would be read as structure, so
        // its quotes must stay.
        s += "  v" + n + ":\n    description: variant " + n +
             "\n    formulas: {deterministic: \"always(y < {p" + n + "})\"}\n"
             "    parameters:\n      p" + n + ": {default: 1." + n + "}\n"
             "    noise:\n      y: {model: Gaussian, interaction: additive, mean: 0.0, std_dev: 0.02}\n";
    }
    return s;
}

// The text arrives already built, so only the read is timed, including destruction of whatever it
// creates and drops. `read` must return a value, because DoNotOptimize needs one to keep the work
// from being discarded.
template <class Read>
void run(benchmark::State& state, const std::string& text, Read read) {
    for (auto _ : state) benchmark::DoNotOptimize(read(text));
    // Bytes are input bytes, so throughput is relative to each syntax's own text length; the label
    // shows that length, since the same record takes a different number of bytes in each.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

// Turns a failed read into an exception, so that a template the reader rejects stops the run
// instead of being timed as a quick success. The parameter has the type of a pointer to
// spec_from_toml, so the JSON and YAML readers can be passed only while they share its signature.
// The record is destroyed on return, inside the timed region.
bool read_spec(decltype(&spec_from_toml) reader, const std::string& text) {
    const auto spec = reader(text);
    if (!spec.ok()) throw std::runtime_error(spec.error().message());
    return true;
}

void BM_TomlTemplate(benchmark::State& state) {
    run(state, toml_text(), [](const std::string& t) { return read_spec(spec_from_toml, t); });
}
BENCHMARK(BM_TomlTemplate);

void BM_TomlParseOnly(benchmark::State& state) {
    // The tree is a temporary, so freeing it is timed too; size() counts just the top-level keys,
    // 8 for this text, and merely provides a result to keep.
    run(state, toml_text(), [](const std::string& t) { return toml::parse(t).size(); });
}
BENCHMARK(BM_TomlParseOnly);

void BM_JsonTemplate(benchmark::State& state) {
    run(state, json_text(), [](const std::string& t) { return read_spec(spec_from_json, t); });
}
BENCHMARK(BM_JsonTemplate);

void BM_JsonSkipOnly(benchmark::State& state) {
    run(state, json_text(), [](const std::string& t) {
        korvel::json::Error error;
        // The callback steps over the root value and keeps nothing from it, so the whole text is
        // scanned without a record being filled.
        return korvel::json::read_document(t, error, [](korvel::json::Reader& r) {
                   r.skip_value();
                   return true;
               }).has_value();
    });
}
BENCHMARK(BM_JsonSkipOnly);

void BM_YamlTemplate(benchmark::State& state) {
    run(state, yaml_text(), [](const std::string& t) { return read_spec(spec_from_yaml, t); });
}
BENCHMARK(BM_YamlTemplate);

void BM_YamlEventsOnly(benchmark::State& state) {
    run(state, yaml_text(), [](const std::string& t) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        // libyaml keeps a pointer to this buffer rather than a copy, so the text must outlive the
        // parser; here it belongs to the caller of the lambda.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(t.data()),
                                     t.size());
        int events = 0;
        for (bool done = false; !done;) {
            yaml_event_t event;
            // Leaving on failure is required: after an error libyaml reports success with empty
            // events on further calls, so the stream end would never be seen and the loop would
            // not finish.
            if (!yaml_parser_parse(&parser, &event)) break;
            // Read the type before the delete, which clears the event. Each parsed event owns its
            // memory and has to be released before the next one is fetched.
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
            ++events;
        }
        yaml_parser_delete(&parser);
        return events;
    });
}
BENCHMARK(BM_YamlEventsOnly);

}  // namespace
