/*
 * Pins the exact JSON text of noise models, the messages and positions of refused documents, the
 * nesting limit and the loading of files. Valid documents are compared through repr or by writing
 * them again, and refused ones through failure_of, which strips the error down to the reader's
 * message. The texts in kGaussian, kMixture and nested have the writer's compact form, so they
 * serve both as input and as expected output.
 */
#include "stats/noise_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "small_stack_test_util.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using test_helpers::ok;

// The reader's message of a failed read (without the "invalid noise model
// JSON: " of the rendered error).
std::string failure_of(std::string_view text) {
    const Result<NoiseModel> r = noise_model_from_json(text);
    // A success becomes text that shows the model read, so a document accepted by mistake explains
    // itself in the failed comparison.
    if (r.ok()) return "<read: " + r.value().repr() + ">";
    const auto* invalid = r.error().get_if<err::InvalidJson>();
    if (invalid == nullptr) return "<not InvalidJson: " + r.error().message() + ">";
    return invalid->message;
}

const std::string kGaussian = R"({"kind":{"Gaussian":{"mean":0.0,"std_dev":1.5}}})";
// The total equals the sum of the weights, 0.25 + 0.75, because the writer prints the sum kept in
// the model.
const std::string kMixture =
    R"({"kind":{"Mixture":{"weights":[0.25,0.75],"total":1.0,"components":[)"
    R"({"kind":{"Gaussian":{"mean":0.0,"std_dev":1.5}}},{"kind":{"Binomial":{"n":10,"p":0.25}}}]}}})";

TEST(NoiseJson, WritesTheCompactDocument) {
    const NoiseModel gaussian = ok(NoiseModel::gaussian(0.0, 1.5));
    EXPECT_EQ(noise_model_to_json(gaussian), kGaussian);
    // No total is passed in; the constructor derives it. The binomial count 10 must come out as an
    // integer, while the mean 0 keeps its ".0".
    const NoiseModel mixture =
        ok(NoiseModel::mixture({0.25, 0.75}, {gaussian, ok(NoiseModel::binomial(10, 0.25))}));
    EXPECT_EQ(noise_model_to_json(mixture), kMixture);
}

TEST(NoiseJson, WritesNumbersInTheJsonNumberForm) {
    // The rows bracket both switches to exponent form: 1e15 is still written out but 1e16 is not,
    // and 0.00001 is still written out but 0.000001 is not. Positive exponents carry a plus sign,
    // whole numbers in plain form end in ".0", and negative zero keeps its sign.
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {0.00001, "0.00001"},
        {0.000001, "1e-6"}, {-0.0, "-0.0"}, {1.5e-7, "1.5e-7"}, {2.5e20, "2.5e+20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(noise_model_to_json(ok(NoiseModel::dirac(c.x))),
                  std::string(R"({"kind":{"Dirac":{"value":)") + c.text + "}}}")
            << c.text;
    }
}

TEST(NoiseJson, EveryFamilyRoundTrips) {
    const NoiseModel gaussian = ok(NoiseModel::gaussian(-1.25, 0.5));
    const NoiseModel inner = ok(NoiseModel::mixture({1.0, 3.0}, {gaussian, ok(NoiseModel::poisson(2.0))}));
    // The largest 64-bit trial count shows that counts do not pass through a double, which would
    // round 2^64 - 1 up to 2^64. The last two models cover a mixture and a mixture that holds
    // another one twice.
    const std::vector<NoiseModel> models = {
        ok(NoiseModel::dirac(3.5)),
        gaussian,
        ok(NoiseModel::uniform(-1.0, 2.0)),
        ok(NoiseModel::log_normal(0.1, 0.2)),
        ok(NoiseModel::exponential(4.0)),
        ok(NoiseModel::gamma(2.0, 0.5)),
        ok(NoiseModel::beta(2.0, 3.0)),
        ok(NoiseModel::weibull(1.5, 2.0)),
        ok(NoiseModel::rayleigh(0.75)),
        ok(NoiseModel::gumbel(0.5, 1.5)),
        ok(NoiseModel::cauchy(0.0, 1e-7)),
        ok(NoiseModel::student_t(3.0, 0.5, 2.0)),
        ok(NoiseModel::truncated_normal(0.0, 1.0, -2.0, 3.0)),
        ok(NoiseModel::poisson(0.3)),
        ok(NoiseModel::binomial(std::numeric_limits<std::uint64_t>::max(), 0.125)),
        ok(NoiseModel::bootstrap({0.1, -0.2, 1e300})),
        inner,
        ok(NoiseModel::mixture({0.5, 0.25, 0.25}, {inner, ok(NoiseModel::dirac(0.0)), inner})),
    };
    for (const NoiseModel& m : models) {
        const std::string text = noise_model_to_json(m);
        const NoiseModel back = ok(noise_model_from_json(text));
        // Equal repr shows that the model survived reading; equal text below shows that writing it
        // again changes nothing.
        EXPECT_EQ(back.repr(), m.repr()) << text;
        EXPECT_EQ(noise_model_to_json(back), text);
    }
}

TEST(NoiseJson, AcceptsTheEquivalentForms) {
    const std::string expected = ok(NoiseModel::gaussian(0.0, 1.5)).repr();
    // The forms in turn: fields as an array, fields in another order, unknown members at two
    // levels, the document as a one-element array, an unknown member ahead of "kind", and free
    // whitespace. Integers are accepted for number fields, and 15e-1 reads as 1.5.
    for (const char* text : {
             R"({"kind":{"Gaussian":[0, 1.5]}})",
             R"({"kind":{"Gaussian":{"std_dev":1.5,"mean":0}}})",
             R"({"kind":{"Gaussian":{"mean":0,"std_dev":1.5,"note":"x"}},"version":2})",
             R"([{"Gaussian":{"mean":0,"std_dev":1.5}}])",
             R"({"x":[{"a":null}],"kind":{"Gaussian":{"mean":0,"std_dev":15e-1}}})",
             " \n\t{ \"kind\" :\r\n { \"Gaussian\" : { \"mean\" : 0 ,\n \"std_dev\" : 1.5 } } }\n ",
         }) {
        EXPECT_EQ(ok(noise_model_from_json(text)).repr(), expected) << text;
    }
}

TEST(NoiseJson, AMixtureTotalIsRecomputed) {
    // The written total of 17 must be present but its value is ignored: the weights sum to 1 + 3 =
    // 4.
    const NoiseModel m = ok(noise_model_from_json(
        R"({"kind":{"Mixture":{"weights":[1,3],"total":17,"components":[{"kind":{"Dirac":{"value":1}}},)"
        R"({"kind":{"Dirac":{"value":2}}}]}}})"));
    EXPECT_EQ(m.get_if<noise::Mixture>()->total, 4.0);
}

TEST(NoiseJson, AnInfiniteMixtureTotalIsWrittenAsNullAndRefused) {
    // Each weight is finite and accepted, but their sum overflows to infinity, for which JSON has
    // no number. Reading fails although the total would be recomputed anyway, because the field
    // itself must still be a number. Column 92 is the last letter of null: 88 characters precede
    // it, 46 of them from the two 23-character weights.
    const double big = std::numeric_limits<double>::max();
    const NoiseModel m = ok(NoiseModel::mixture({big, big}, {ok(NoiseModel::dirac(0)), ok(NoiseModel::dirac(1))}));
    const std::string text = noise_model_to_json(m);
    EXPECT_NE(text.find(R"("total":null)"), std::string::npos) << text;
    EXPECT_EQ(failure_of(text), "invalid type: null, expected f64 at line 1 column 92");
}

struct Malformed {
    std::string text;
    std::string message;
};

TEST(NoiseJson, MalformedDocumentsFailWithTheirMessageAndPosition) {
    // The names must appear in family order, since the reader lists them in the order of its
    // variant table.
    const std::string variants =
        "one of `Dirac`, `Gaussian`, `Uniform`, `LogNormal`, `Exponential`, `Gamma`, `Beta`, `Weibull`, "
        "`Rayleigh`, `Gumbel`, `Cauchy`, `StudentT`, `TruncatedNormal`, `Poisson`, `Binomial`, `Bootstrap`, "
        "`Mixture`";
    // Lines count from 1, and an empty text gives column 0. A missing field is placed at the
    // closing brace: in the first such row, 20 characters lead up to the field object, its content
    // runs to 29 and the brace is column 30. A duplicate is placed at the end of the repeated key,
    // before its value is read, as with the second "mean" at column 36. In the last row the bad
    // component ends at column 86, a space follows, and the error lands on the bracket at 88.
    const std::vector<Malformed> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {kGaussian + " x", "trailing characters at line 1 column 50"},
        {R"({"kind":{"Gaussian":{"mean":0}}})", "missing field `std_dev` at line 1 column 30"},
        {R"({"kind":{"Gaussian":{"mean":0,"mean":1,"std_dev":1}}})", "duplicate field `mean` at line 1 column 36"},
        {R"({"kind":{"Gaussian":[0]}})",
         "invalid length 1, expected struct variant Kind::Gaussian with 2 elements at line 1 column 23"},
        {R"({"kind":{"Gaussian":[0,1,2]}})", "trailing characters at line 1 column 26"},
        {R"({"kind":{"Gaussian":[0,1,]}})", "trailing comma at line 1 column 26"},
        {R"({"kind":"Gaussian"})", "invalid type: unit variant, expected struct variant at line 1 column 19"},
        {R"({"kind":"gaussian"})", "unknown variant `gaussian`, expected " + variants + " at line 1 column 18"},
        {R"({"kind":{"gaussian":{}}})", "unknown variant `gaussian`, expected " + variants + " at line 1 column 19"},
        {R"({"kind":{}})", "expected value at line 1 column 10"},
        {R"({"kind":3})", "expected value at line 1 column 9"},
        {R"({"kind":{"Dirac":{"value":1},"Gaussian":{}}})", "expected value at line 1 column 28"},
        {R"({"kind":{"Gaussian":{"mean":null,"std_dev":1}}})", "invalid type: null, expected f64 at line 1 column 32"},
        {R"({"kind":{"Gaussian":"x"}})",
         "invalid type: string \"x\", expected struct variant Kind::Gaussian at line 1 column 23"},
        {R"({"kind":{"Binomial":{"n":10.0,"p":0.5}}})",
         "invalid type: floating point `10.0`, expected u64 at line 1 column 29"},
        {R"({"kind":{"Binomial":{"n":-1,"p":0.5}}})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {R"({"kind":{"Binomial":{"n":true,"p":0.5}}})",
         "invalid type: boolean `true`, expected u64 at line 1 column 29"},
        {R"({"kind":{"Bootstrap":{"residuals":1}}})",
         "invalid type: integer `1`, expected a sequence at line 1 column 35"},
        {R"({"kind":{"Mixture":{"weights":[1],"total":1,"components":{}}}})",
         "invalid type: map, expected a sequence at line 1 column 57"},
        {R"({"kind":{"Mixture":{"weights":[1],"components":[{"kind":{"Dirac":{"value":1}}}]}}})",
         "missing field `total` at line 1 column 80"},
        {R"({"kind":{"Dirac":{"value":1e999}}})", "number out of range at line 1 column 31"},
        {R"({"kind":{"Dirac":{"value":01}}})", "invalid number at line 1 column 28"},
        {"{}", "missing field `kind` at line 1 column 2"},
        {R"({"kind":{"Dirac":[1]},"kind":1})", "duplicate field `kind` at line 1 column 28"},
        {"[]", "invalid length 0, expected struct RawNoiseModel with 1 element at line 1 column 2"},
        {R"([{"Dirac":[1]},{"Dirac":[1]}])", "trailing characters at line 1 column 16"},
        {R"([{"Dirac":[1]},])", "trailing comma at line 1 column 16"},
        {"null", "invalid type: null, expected struct RawNoiseModel at line 1 column 4"},
        {"\"Dirac\"", "invalid type: string \"Dirac\", expected struct RawNoiseModel at line 1 column 7"},
        {"2.5", "invalid type: floating point `2.5`, expected struct RawNoiseModel at line 1 column 3"},
        {R"({"kind":{"Dirac":{"value":1})", "EOF while parsing an object at line 1 column 28"},
        {R"({"kind" {"Dirac":[1]}})", "expected `:` at line 1 column 9"},
        {R"({"kind":{"Dirac":{"value":1 "x":2}}})", "expected `,` or `}` at line 1 column 29"},
        {R"({"kind":{"Dirac":{1:2}}})", "key must be a string at line 1 column 19"},
        {R"({"kind":{"Dirac":{"value":1,}}})", "trailing comma at line 1 column 29"},
        {R"({"kind":{"Dirac":[1}}})", "trailing characters at line 1 column 20"},
        {R"({"kind":{"Dirac":[1]},"x":"\q"})", "invalid escape at line 1 column 29"},
        {R"({"kind":{"Dirac":[1]},"x":nul})", "expected ident at line 1 column 30"},
        // Validation: the outermost model has no position; a component is
        // placed where reading of the components array stopped.
        {R"({"kind":{"Gaussian":{"mean":0,"std_dev":-1}}})",
         "invalid Gaussian noise model: standard deviation must be non-negative, got -1"},
        {R"({"kind":{"Binomial":{"n":0,"p":0.5}}})", "invalid Binomial noise model: number of trials must be positive"},
        {"{\"kind\":{\"Mixture\":{\"weights\":[1,1],\"total\":2,\"components\":[\n"
         "{\"kind\":{\"Gaussian\":[0,-1]}} ,  \n {\"kind\":{\"Dirac\":[0]}}]}}}",
         "invalid Gaussian noise model: standard deviation must be non-negative, got -1 at line 3 column 1"},
        {R"({"kind":{"Mixture":{"weights":[1],"total":1,"components":[{"kind":{"Gaussian":[0,-1]}} ]}}})",
         "invalid Gaussian noise model: standard deviation must be non-negative, got -1 at line 1 column 88"},
    };
    // The document is streamed into the assertion so that a failing row can be told from the
    // others.
    for (const Malformed& c : cases) EXPECT_EQ(failure_of(c.text), c.message) << c.text;
}

TEST(NoiseJson, AFailedReadRendersAsInvalidNoiseModelJson) {
    const Result<NoiseModel> r = noise_model_from_json("{}");
    ASSERT_FALSE(r.ok());
    // failure_of drops the prefix, so the full rendering and the error kind are compared here.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidJson);
    EXPECT_EQ(r.error().message(), "invalid noise model JSON: missing field `kind` at line 1 column 2");
}

// `levels` mixtures around a Dirac leaf, each a one-component mixture.
std::string nested(int levels) {
    // Each level opens the document, kind, field object and components array, and "]}}}" closes
    // those four again. The layout matches the writer's output character for character, so the
    // result can be compared with written text.
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"kind":{"Mixture":{"weights":[1.0],"total":1.0,"components":[)";
    text += R"({"kind":{"Dirac":{"value":2.0}}})";
    for (int i = 0; i < levels; ++i) text += "]}}}";
    return text;
}

TEST(NoiseJson, NestingStopsAt127OpenContainers) {
    // Runs on a small stack to show that the reader's recursion fits there even at the deepest
    // nesting it accepts.
    test_helpers::expect_finishes_on_small_stack([] {
        // 31 mixtures around a leaf keep 31 * 4 + 3 = 127 open.
        const Result<NoiseModel> deepest = noise_model_from_json(nested(31));
        ASSERT_TRUE(deepest.ok()) << deepest.error().message();
        EXPECT_EQ(noise_model_to_json(deepest.value()), nested(31));
        // One more level would need 32 * 4 + 3 = 131 open containers. The column is left out of
        // the comparison, so only the start of the message is matched.
        const std::string message = failure_of(nested(32));
        EXPECT_EQ(message.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << message;
        // Skipped members count too.
        EXPECT_EQ(failure_of(R"({"x":)" + std::string(100000, '[')),
                  "recursion limit exceeded at line 1 column 132");
    });
}

TEST(NoiseJson, TheWriterHandlesAnyDepth) {
    test_helpers::expect_finishes_on_small_stack([] {
        // Far deeper than the reader accepts, so the result is compared as text and not read back.
        // The model is also destroyed inside the lambda, so destruction has to cope with the small
        // stack as well.
        NoiseModel m = ok(NoiseModel::dirac(2.0));
        for (int i = 0; i < 100000; ++i) {
            std::vector<NoiseModel> one;
            // Moving keeps the build linear; copying the model at each level would copy all the
            // levels below it again. m is assigned anew right after, so its moved-from state is
            // not read.
            one.push_back(std::move(m));
            m = ok(NoiseModel::mixture({1.0}, std::move(one)));
        }
        EXPECT_EQ(noise_model_to_json(m), nested(100000));
    });
}

TEST(NoiseJson, FilesAreReadWithTheTraceReadersRules) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "korvel_noise_json_test";
    std::filesystem::create_directories(dir);
    const std::string good = (dir / "good.json").string();
    const std::string bad = (dir / "bad.json").string();
    // Each temporary stream is closed at the end of its statement, so the content is on disk
    // before the reads below.
    std::ofstream(good) << kMixture << "\n";
    std::ofstream(bad) << "{\n}";

    const auto read = noise_model_from_file(good);
    ASSERT_TRUE(std::holds_alternative<NoiseModel>(read));
    EXPECT_EQ(noise_model_to_json(std::get<NoiseModel>(read)), kMixture);

    const struct {
        std::string path;
        bool unreadable;
        std::string text;
    } cases[] = {
        {bad, false, "missing field `kind` at line 2 column 1"},
        {(dir / "missing.json").string(), true, "No such file or directory"},
        {dir.string(), true, "Is a directory"},
        {std::string("a\0b", 3), true, "path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto r = noise_model_from_file(c.path);
        // Must stop the test on a mismatch, since std::get below throws when the variant holds a
        // model.
        ASSERT_TRUE(std::holds_alternative<NoiseFileFailure>(r)) << c.path;
        EXPECT_EQ(std::get<NoiseFileFailure>(r).unreadable, c.unreadable) << c.path;
        EXPECT_EQ(std::get<NoiseFileFailure>(r).text, c.text) << c.path;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::stats
