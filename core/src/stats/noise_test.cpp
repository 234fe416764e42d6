/*
 * Checks the noise models of `korvel::stats` from construction to sampling: rejected parameters
 * and their exact messages, text form, copying, closed-form moments and seeded draws. Models come
 * from factories that return a `Result`; `ok` and `models` unwrap the good ones and `error_of`
 * reads the message of the bad ones. Sampling tests seed their own generators and share no mutable
 * state, so they can run in any order. Where the number of random words matters, a copied `twin`
 * generator or `words_used` measures it, because a changed count shifts the draws that follow even
 * if the sampled value is right. Exact comparisons fix the arithmetic bit for bit; toleranced ones
 * compare with closed forms, high-precision values or sampling error.
 */
#include "stats/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "small_stack_test_util.h"
#include "stats/intervals.h"
#include "stats/known_answers_test_util.h"
#include "stats/rng.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using test_helpers::ok;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An accepted model yields a `<valid: ...>` text instead of an error, so the caller's comparison
// fails and shows which model slipped through, and `error()` is not read from a valid result. The
// kind check is an `EXPECT` because an `ASSERT` cannot return from a function that has a return
// value.
std::string error_of(const Result<NoiseModel>& r) {
    if (r.ok()) return "<valid: " + r.value().repr() + ">";
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidNoiseModel);
    return r.error().message();
}

// Unwraps the results into the vector that `mixture` takes. Elements of an initializer list are
// const, so `ok` receives them by const reference and cannot move out of them; tests that build
// large trees use `push_back` with `std::move` instead.
std::vector<NoiseModel> models(std::initializer_list<Result<NoiseModel>> list) {
    std::vector<NoiseModel> out;
    for (const auto& r : list) out.push_back(ok(r));
    return out;
}

// Holds a factory call rather than its result, so the model is built inside the checking loop.
struct ValidationCase {
    std::function<Result<NoiseModel>()> make;
    const char* message;
};

// Many rows pass two bad arguments to fix which one is reported. Gamma checks that both arguments
// are finite before it checks signs, so (-1, inf) complains about the scale. Weibull finishes with
// the shape first, so (-1, inf) complains about the shape. Reordering the checks in a factory
// changes these messages.
TEST(NoiseModel, ValidationMessages) {
    using M = NoiseModel;
    // Two valid components for the mixture rows, so that only the weights can be at fault. The
    // rows capture this lambda by reference, so it has to outlive the loop that calls them.
    const auto a = [] { return models({M::gaussian(0, 1), M::gaussian(4, 1)}); };
    const ValidationCase cases[] = {
        {[] { return M::dirac(kNaN); }, "invalid Dirac noise model: value must be finite, got NaN"},
        {[] { return M::gaussian(kNaN, -1); }, "invalid Gaussian noise model: mean must be finite, got NaN"},
        {[] { return M::gaussian(0, -kInf); }, "invalid Gaussian noise model: standard deviation must be finite, got -inf"},
        {[] { return M::gaussian(0, -1e-7); },
         "invalid Gaussian noise model: standard deviation must be non-negative, got -0.0000001"},
        {[] { return M::uniform(kInf, 0); }, "invalid Uniform noise model: lower bound must be finite, got inf"},
        {[] { return M::uniform(0, kNaN); }, "invalid Uniform noise model: upper bound must be finite, got NaN"},
        {[] { return M::uniform(2, 1.5); }, "invalid Uniform noise model: lower bound 2 exceeds upper bound 1.5"},
        {[] { return M::log_normal(kInf, 1); }, "invalid LogNormal noise model: log-mean must be finite, got inf"},
        {[] { return M::log_normal(0, kNaN); },
         "invalid LogNormal noise model: log-standard-deviation must be finite, got NaN"},
        {[] { return M::log_normal(0, -0.5); },
         "invalid LogNormal noise model: log-standard-deviation must be non-negative, got -0.5"},
        {[] { return M::exponential(kInf); }, "invalid Exponential noise model: rate must be finite, got inf"},
        {[] { return M::exponential(0); }, "invalid Exponential noise model: rate must be positive, got 0"},
        {[] { return M::gamma(-1, kInf); }, "invalid Gamma noise model: scale must be finite, got inf"},
        {[] { return M::gamma(kNaN, 1); }, "invalid Gamma noise model: shape must be finite, got NaN"},
        {[] { return M::gamma(-1, -2); }, "invalid Gamma noise model: shape must be positive, got -1"},
        {[] { return M::gamma(1, -2); }, "invalid Gamma noise model: scale must be positive, got -2"},
        {[] { return M::beta(1, kNaN); }, "invalid Beta noise model: beta must be finite, got NaN"},
        {[] { return M::beta(kInf, 1); }, "invalid Beta noise model: alpha must be finite, got inf"},
        {[] { return M::beta(0, -1); }, "invalid Beta noise model: alpha must be positive, got 0"},
        {[] { return M::beta(1, -1); }, "invalid Beta noise model: beta must be positive, got -1"},
        {[] { return M::weibull(-1, kInf); }, "invalid Weibull noise model: shape must be positive, got -1"},
        {[] { return M::weibull(kNaN, 1); }, "invalid Weibull noise model: shape must be finite, got NaN"},
        {[] { return M::weibull(1, kInf); }, "invalid Weibull noise model: scale must be finite, got inf"},
        {[] { return M::weibull(1, 0); }, "invalid Weibull noise model: scale must be positive, got 0"},
        {[] { return M::rayleigh(kNaN); }, "invalid Rayleigh noise model: scale must be finite, got NaN"},
        {[] { return M::rayleigh(-0.25); }, "invalid Rayleigh noise model: scale must be positive, got -0.25"},
        {[] { return M::gumbel(kInf, -1); }, "invalid Gumbel noise model: location must be finite, got inf"},
        {[] { return M::gumbel(0, kNaN); }, "invalid Gumbel noise model: scale must be finite, got NaN"},
        {[] { return M::gumbel(0, 0); }, "invalid Gumbel noise model: scale must be positive, got 0"},
        {[] { return M::cauchy(-kInf, 1); }, "invalid Cauchy noise model: location must be finite, got -inf"},
        {[] { return M::cauchy(0, kInf); }, "invalid Cauchy noise model: scale must be finite, got inf"},
        {[] { return M::cauchy(0, -1); }, "invalid Cauchy noise model: scale must be positive, got -1"},
        {[] { return M::student_t(kNaN, 0, 1); },
         "invalid StudentT noise model: degrees of freedom must be finite, got NaN"},
        {[] { return M::student_t(0, kNaN, 1); },
         "invalid StudentT noise model: degrees of freedom must be positive, got 0"},
        {[] { return M::student_t(1, kNaN, -1); }, "invalid StudentT noise model: location must be finite, got NaN"},
        {[] { return M::student_t(1, 0, kInf); }, "invalid StudentT noise model: scale must be finite, got inf"},
        {[] { return M::student_t(1, 0, 0); }, "invalid StudentT noise model: scale must be positive, got 0"},
        {[] { return M::truncated_normal(kNaN, 1, 0, 1); },
         "invalid TruncatedNormal noise model: mean must be finite, got NaN"},
        {[] { return M::truncated_normal(0, kInf, 0, 1); },
         "invalid TruncatedNormal noise model: standard deviation must be finite, got inf"},
        {[] { return M::truncated_normal(0, 0, -1, 1); },
         "invalid TruncatedNormal noise model: standard deviation must be positive, got 0"},
        {[] { return M::truncated_normal(0, 1, -kInf, 1); },
         "invalid TruncatedNormal noise model: lower bound must be finite, got -inf"},
        {[] { return M::truncated_normal(0, 1, 0, kNaN); },
         "invalid TruncatedNormal noise model: upper bound must be finite, got NaN"},
        {[] { return M::truncated_normal(0, 1, 1, 1); },
         "invalid TruncatedNormal noise model: lower bound 1 must be strictly below upper bound 1"},
        {[] { return M::truncated_normal(0, 1, 2, -0.5); },
         "invalid TruncatedNormal noise model: lower bound 2 must be strictly below upper bound -0.5"},
        {[] { return M::poisson(kNaN); }, "invalid Poisson noise model: rate must be finite, got NaN"},
        {[] { return M::poisson(-1); }, "invalid Poisson noise model: rate must be positive, got -1"},
        {[] { return M::binomial(0, 2.0); }, "invalid Binomial noise model: number of trials must be positive"},
        {[] { return M::binomial(3, kInf); },
         "invalid Binomial noise model: success probability must be finite, got inf"},
        {[] { return M::binomial(3, 1.5); },
         "invalid Binomial noise model: success probability must be in [0, 1], got 1.5"},
        {[] { return M::binomial(3, -0.25); },
         "invalid Binomial noise model: success probability must be in [0, 1], got -0.25"},
        {[] { return M::bootstrap({}); }, "invalid Bootstrap noise model: residuals must be non-empty"},
        {[] { return M::bootstrap({1.0, kNaN, kInf}); },
         "invalid Bootstrap noise model: every residual must be finite, found NaN"},
        {[] { return M::bootstrap({1.0, -kInf}); },
         "invalid Bootstrap noise model: every residual must be finite, found -inf"},
        {[] { return M::mixture({}, {}); }, "invalid Mixture noise model: a mixture needs at least one component"},
        {[] { return M::mixture({1.0}, {}); }, "invalid Mixture noise model: a mixture needs at least one component"},
        {[&] { return M::mixture({1.0}, a()); },
         "invalid Mixture noise model: weights length (1) must equal components length (2)"},
        {[&] { return M::mixture({1.0, -2.0}, a()); },
         "invalid Mixture noise model: weight at index 1 must be finite and non-negative, got -2"},
        {[&] { return M::mixture({kNaN, -2.0}, a()); },
         "invalid Mixture noise model: weight at index 0 must be finite and non-negative, got NaN"},
        {[&] { return M::mixture({1.0, kInf}, a()); },
         "invalid Mixture noise model: weight at index 1 must be finite and non-negative, got inf"},
        {[&] { return M::mixture({0.0, 0.0}, a()); }, "invalid Mixture noise model: weights must sum to a positive value"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.make()), c.message);
}

// These inputs sit on the accepted side of the limits above: zero spread, equal uniform bounds,
// probabilities of exactly 0 and 1, and negative zero. The last matters because a test on the sign
// bit would reject -0.0, while a comparison with 0 accepts it.
TEST(NoiseModel, BoundaryValuesAreValid) {
    using M = NoiseModel;
    const Result<NoiseModel> valid[] = {
        M::gaussian(0, 0),   M::gaussian(0, -0.0), M::uniform(1, 1),       M::log_normal(0, -0.0),
        M::binomial(3, 1.0), M::binomial(3, 0.0),  M::bootstrap({-1e300}), M::student_t(0.1, 0, 1),
        M::mixture({1.0, -0.0}, models({M::dirac(0), M::dirac(1)})),
    };
    // The streamed message is evaluated only when the expectation fails, so `error()` is not
    // called on a valid result.
    for (const auto& r : valid) EXPECT_TRUE(r.ok()) << r.error().message();
    const auto mix = ok(M::mixture({1.0, -0.0}, models({M::dirac(0), M::dirac(1)})));
    // The stored total is the sum of the weights as given: 1.0 + -0.0 = 1.0.
    EXPECT_EQ(mix.get_if<noise::Mixture>()->total, 1.0);
}

// The text form writes numbers differently from the error messages: 1e-7 stays in exponent form
// here, while the validation message spells it out as 0.0000001, and whole doubles keep a trailing
// `.0`. The binomial count is an integer and has none. A mixture also shows its total, 1.0 + 3.0 =
// 4.0, and then its components recursively.
TEST(NoiseModel, Representation) {
    using M = NoiseModel;
    const std::pair<Result<NoiseModel>, const char*> cases[] = {
        {M::gaussian(0, 1), "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }"},
        {M::gaussian(0, 1e-7), "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1e-7 } }"},
        {M::binomial(10, 0.5), "NoiseModel { kind: Binomial { n: 10, p: 0.5 } }"},
        {M::dirac(-0.0), "NoiseModel { kind: Dirac { value: -0.0 } }"},
        {M::uniform(-1, 1e16), "NoiseModel { kind: Uniform { low: -1.0, high: 1e16 } }"},
        {M::log_normal(0.5, 2), "NoiseModel { kind: LogNormal { mu: 0.5, sigma: 2.0 } }"},
        {M::exponential(2), "NoiseModel { kind: Exponential { lambda: 2.0 } }"},
        {M::gamma(3, 0.5), "NoiseModel { kind: Gamma { shape: 3.0, scale: 0.5 } }"},
        {M::beta(2, 5), "NoiseModel { kind: Beta { alpha: 2.0, beta: 5.0 } }"},
        {M::weibull(1.5, 2), "NoiseModel { kind: Weibull { shape: 1.5, scale: 2.0 } }"},
        {M::rayleigh(1.5), "NoiseModel { kind: Rayleigh { scale: 1.5 } }"},
        {M::gumbel(1, 2), "NoiseModel { kind: Gumbel { location: 1.0, scale: 2.0 } }"},
        {M::cauchy(0, 1), "NoiseModel { kind: Cauchy { location: 0.0, scale: 1.0 } }"},
        {M::student_t(3, 1, 2), "NoiseModel { kind: StudentT { df: 3.0, location: 1.0, scale: 2.0 } }"},
        {M::truncated_normal(0, 1, -1, 2.5),
         "NoiseModel { kind: TruncatedNormal { mean: 0.0, std_dev: 1.0, lower: -1.0, upper: 2.5 } }"},
        {M::poisson(12), "NoiseModel { kind: Poisson { lambda: 12.0 } }"},
        {M::bootstrap({1, 0.00001, 3}), "NoiseModel { kind: Bootstrap { residuals: [1.0, 1e-5, 3.0] } }"},
        {M::mixture({1.0, 3.0}, models({M::dirac(0), M::exponential(2)})),
         "NoiseModel { kind: Mixture { weights: [1.0, 3.0], total: 4.0, components: [NoiseModel { kind: Dirac { "
         "value: 0.0 } }, NoiseModel { kind: Exponential { lambda: 2.0 } }] } }"},
    };
    for (const auto& [model, text] : cases) EXPECT_EQ(ok(model).repr(), text);
}

// Equal text alone would also hold for two models that share their storage, so the test goes on to
// compare the addresses of the innermost residuals.
TEST(NoiseModel, CloneIsDeep) {
    using M = NoiseModel;
    auto inner = ok(M::mixture({1.0}, models({M::bootstrap({1.0, 2.0})})));
    auto outer = ok(M::mixture({2.0}, models({M::mixture({1.0}, models({M::bootstrap({1.0, 2.0})}))})));
    const NoiseModel copy = outer.clone();
    EXPECT_EQ(copy.repr(), outer.repr());
    // Walks through both mixture levels down to the bootstrap leaf. `std::get` throws if a level
    // holds another kind, so a wrong tree shape fails the test rather than passing unnoticed.
    const auto& a = std::get<noise::Bootstrap>(
        std::get<noise::Mixture>(std::get<noise::Mixture>(copy.kind()).components[0].kind()).components[0].kind());
    const auto& b = std::get<noise::Bootstrap>(
        std::get<noise::Mixture>(std::get<noise::Mixture>(outer.kind()).components[0].kind()).components[0].kind());
    // Different addresses show that the clone owns its own residual buffer two levels down, not
    // just a new outer node.
    EXPECT_NE(a.residuals.data(), b.residuals.data());
    (void)inner;
}

// Mixtures nested a few levels, with families whose moments take several
// operations: their moments, draws and text are fixed to the bit, so a
// change in the order of the arithmetic or of the draws shows.
TEST(NoiseModel, NestedMixturesKeepTheirExactResults) {
    using M = NoiseModel;
    // The weights add up to 4.9 rather than 1, so the normalisation by the total takes part in the
    // exact results.
    auto a = [] {
        return ok(M::mixture({0.3, 1.7, 2.9},
                             models({M::gaussian(1.1, 0.7),
                                     M::mixture({1.0, 2.5}, models({M::log_normal(0.2, 0.4), M::weibull(1.7, 2.3)})),
                                     M::truncated_normal(0.4, 1.3, -0.5, 3.1)})));
    };
    // Places the model from `a` one level deeper, beside a mixture with a single component. That
    // second part still draws a uniform to choose its only component, which affects the hash of
    // the draws.
    auto b = [&] {
        std::vector<NoiseModel> parts;
        parts.push_back(a());
        parts.push_back(ok(M::mixture({1.0}, models({M::beta(2.5, 3.5)}))));
        return ok(M::mixture({2.0, 1.0}, std::move(parts)));
    };
    // Wraps the previous mixture 50 times, adding one uniform at each level. The older part has
    // weight 0.7 of 2.0, so a draw goes one level deeper with probability 0.35 and seldom gets
    // far, while the moments go through all the levels.
    auto chain = [] {
        NoiseModel m = ok(M::gumbel(0.3, 1.9));
        for (int k = 0; k < 50; ++k) {
            std::vector<NoiseModel> parts;
            // Leaves `m` moved from until the new mixture is assigned to it at the end of the same
            // pass.
            parts.push_back(std::move(m));
            parts.push_back(ok(M::uniform(-k * 0.1, 1.0 + k)));
            m = ok(M::mixture({0.7, 1.3}, std::move(parts)));
        }
        return m;
    };
    // This is 64-bit FNV-1a over the bytes of the text. Reading them as `unsigned char` keeps a
    // byte above 127 from being sign-extended, which would make the hash depend on whether `char`
    // is signed on the platform.
    auto text_hash = [](const std::string& text) {
        std::uint64_t h = 0xCBF29CE484222325ULL;
        for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
        return h;
    };
    // Expected values are stored as bit patterns so that a difference in the last bit fails. The
    // hashes cover sequences too long to list, and the text size gives a first hint when the text
    // hash differs.
    struct Case {
        const char* name;
        NoiseModel model;
        std::uint64_t mean, variance;    // bit patterns
        std::uint64_t draws, next_word;  // 1000 draws at seed 7, then the next draw64
        std::size_t text_size;
        std::uint64_t text;
    };
    const Case cases[] = {
        {"three components, one nested", a(), 0x3ff393340cba0716, 0x3ff216d09431fdb4, 0xafd6fb404e3f843d,
         0xefb4c4c92b304307, 426, 0x61fb51263f542ad2},
        {"two levels of nesting", b(), 0x3fee8b61d8147b3a, 0x3fed1e20528b6e4b, 0xd55b74e0f830ecc3,
         0xabe4482c07d7c59c, 634, 0x0b769194732cc3e4},
        {"a chain of 50", chain(), 0x40364ec4ec4ec4ed, 0x406ec0e8ac1499e4, 0xd13f472cdeaecef3,
         0xe90ead2c346a9b8e, 7117, 0x91e9fbe3467e27c1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same checks run on the original and on a copy, which shows that copying keeps the
        // weights, total and component order that the arithmetic depends on.
        const NoiseModel copy = c.model;
        for (const NoiseModel* m : {&c.model, &copy}) {
            EXPECT_EQ(testing::bits_of(*m->mean()), c.mean);
            EXPECT_EQ(testing::bits_of(*m->variance()), c.variance);
            // Seeded anew for each of the two models, so both have to produce the same sequence.
            SeededRng rng = rng_from_seed(7);
            std::vector<double> draws;
            for (int i = 0; i < 1000; ++i) draws.push_back(m->sample(rng));
            EXPECT_EQ(testing::fnv1a64(draws), c.draws);
            // Catches a change in how many words the 1000 draws consumed even if their values
            // stayed the same.
            EXPECT_EQ(rng.draw64(), c.next_word);
            EXPECT_EQ(m->repr().size(), c.text_size);
            EXPECT_EQ(text_hash(m->repr()), c.text);
        }
    }
}

// A mixture wrapped `depth` times around `leaf`, each level with weight 1.
NoiseModel wrapped(NoiseModel leaf, int depth) {
    // Builds from the inside out in a loop, so construction itself needs no recursion. A depth of
    // 0 returns the leaf unchanged.
    for (int i = 0; i < depth; ++i) {
        std::vector<NoiseModel> one;
        one.push_back(std::move(leaf));
        leaf = ok(NoiseModel::mixture({1.0}, std::move(one)));
    }
    return leaf;
}

TEST(NoiseModel, DeepMixturesStayOffTheNativeStack) {
    // Every walk over a model, destruction included, holds on a 1 MiB
    // thread stack however deep the mixtures nest.
    test_helpers::expect_finishes_on_small_stack([] {
        // At 200000 levels, a recursive walk would have only about 5 bytes of a 1 MiB stack for
        // each level, so even one recursive step hidden in a copy, a destructor or `repr`
        // overflows it.
        const int depth = 200000;
        NoiseModel deep = wrapped(ok(NoiseModel::dirac(1.5)), depth);
        // The copy is checked for moments and text while the original is sampled, so both trees
        // are walked.
        const NoiseModel copy = deep;
        EXPECT_EQ(copy.mean(), 1.5);
        EXPECT_EQ(copy.variance(), 0.0);

        // Each level draws its one uniform, then the point mass gives its value.
        SeededRng rng = rng_from_seed(3);
        // Copied before the sample is taken, so both generators start from the same state.
        SeededRng twin = rng;
        EXPECT_EQ(deep.sample(rng), 1.5);
        // Advances the twin by one uniform for each level and nothing for the point mass. The next
        // words agree only if the sample consumed exactly that much.
        for (int i = 0; i < depth; ++i) twin.unit_uniform();
        EXPECT_EQ(rng.draw64(), twin.draw64());

        const std::string open = "NoiseModel { kind: Mixture { weights: [1.0], total: 1.0, components: [";
        const std::string leaf = "NoiseModel { kind: Dirac { value: 1.5 } }";
        const std::string text = copy.repr();
        // Each level adds its opening text and the 5 characters `] } }`, with the leaf's text once
        // in the middle. The size therefore proves that no level was lost or shortened.
        EXPECT_EQ(text.size(), depth * (open.size() + 5) + leaf.size());
        EXPECT_EQ(text.compare(0, open.size(), open), 0);
        // The leaf starts straight after the `depth` openings, since those all come before it and
        // all the closings come after.
        EXPECT_EQ(text.compare(depth * open.size(), leaf.size(), leaf), 0);
        EXPECT_EQ(text.substr(text.size() - 10), "] } }] } }");

        // Assignment frees the old tree and copies the new one at any depth.
        NoiseModel other = ok(NoiseModel::gaussian(0, 1));
        other = deep;
        // Replacing `deep` frees its whole tree. The text of `other` is read afterwards, so it
        // would break if the assignment before had shared nodes instead of copying them.
        deep = ok(NoiseModel::dirac(0));
        EXPECT_EQ(other.repr(), text);
    });
}

// An empty optional means that the moment does not exist or is infinite, and the model has to
// report it as empty too. A tolerance of 0 makes `EXPECT_NEAR` demand an exact match.
struct MomentCase {
    Result<NoiseModel> model;
    std::optional<double> mean;
    std::optional<double> variance;
    double tolerance;
};

// The expected values are written as formulas where possible. For the mixture with weights 1 and
// 3, the mean is (0 + 3 x 4) / 4 = 3; its variance is 1 within the components plus (9 + 3 x 1) / 4
// = 3 between them, so 4. The bootstrap variance divides by n, giving 5 / 4 = 1.25. Student's t
// has a mean only above 1 degree of freedom and a variance only above 2, and a mixture loses a
// moment that one of its components lacks.
TEST(NoiseModel, Moments) {
    using M = NoiseModel;
    const double pi = 3.141592653589793;
    const MomentCase cases[] = {
        {M::dirac(2.5), 2.5, 0.0, 0},
        {M::gaussian(1.5, 2), 1.5, 4.0, 0},
        {M::uniform(-1, 3), 1.0, 16.0 / 12.0, 1e-15},
        {M::log_normal(0.5, 0.25), std::exp(0.53125), (std::exp(0.0625) - 1) * std::exp(1.0625), 1e-15},
        {M::exponential(2), 0.5, 0.25, 0},
        {M::gamma(3, 0.5), 1.5, 0.75, 0},
        {M::beta(2, 5), 2.0 / 7.0, 10.0 / (49.0 * 8.0), 1e-16},
        {M::weibull(1, 2), 2.0, 4.0, 1e-14},  // shape 1 is the exponential
        {M::weibull(2, 1), std::sqrt(pi) / 2, 1 - pi / 4, 1e-15},
        {M::rayleigh(2), 2 * std::sqrt(pi / 2), 4 * (4 - pi) / 2, 1e-14},
        {M::gumbel(1, 2), 1 + 2 * 0.5772156649015329, 4 * pi * pi / 6, 1e-14},
        {M::cauchy(0, 1), std::nullopt, std::nullopt, 0},
        {M::student_t(1, 0, 1), std::nullopt, std::nullopt, 0},
        {M::student_t(2, 0, 1), 0.0, std::nullopt, 0},
        {M::student_t(3, 1, 2), 1.0, 12.0, 1e-14},
        {M::truncated_normal(0, 1, -1, 1), 0.0, 0.291125094772793, 1e-14},
        {M::truncated_normal(0, 1, 0, 1e300), std::sqrt(2 / pi), 1 - 2 / pi, 1e-15},
        // Exact: s x (phi(a) - phi(b)) is divided by Z, not s multiplied by the ratio.
        {M::truncated_normal(0, 3.1, 0.2, 5.9), 2.3150399815433538, 2.1285642939192706, 0},
        {M::poisson(3.5), 3.5, 3.5, 0},
        {M::binomial(10, 0.3), 3.0, 2.1, 1e-15},
        {M::bootstrap({1, 2, 3, 4}), 2.5, 1.25, 0},
        {M::mixture({1.0, 3.0}, models({M::gaussian(0, 1), M::gaussian(4, 1)})), 3.0, 4.0, 1e-15},
        {M::mixture({1.0, 1.0}, models({M::gaussian(0, 1), M::cauchy(0, 1)})), std::nullopt, std::nullopt, 0},
        {M::mixture({1.0, 1.0}, models({M::gaussian(0, 1), M::student_t(1.5, 0, 1)})), 0.0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const NoiseModel m = ok(c.model);
        SCOPED_TRACE(m.repr());
        // Stops the test when one side has a moment and the other does not, because the next line
        // dereferences both optionals.
        ASSERT_EQ(m.mean().has_value(), c.mean.has_value());
        if (c.mean) { EXPECT_NEAR(*m.mean(), *c.mean, c.tolerance); }
        ASSERT_EQ(m.variance().has_value(), c.variance.has_value());
        if (c.variance) { EXPECT_NEAR(*m.variance(), *c.variance, c.tolerance); }
    }
}

// Windows in a tail (a standardised bound 3 or more beyond the mean on the
// window's side) and narrow windows (under 0.25 standard deviations), where
// the distribution function cancels: exact moments from 80-digit arithmetic.
TEST(NoiseModel, TruncatedNormalMomentsInTailsAndNarrowWindows) {
    struct Case {
        double mean, std_dev, lower, upper;
        double expected_mean, expected_variance;
    };
    // Mirrored windows are listed in pairs: [-9, -8] must give the negated mean and the same
    // variance as [8, 9]. This exercises both tails, where the distribution function is close to 1
    // on one side and close to 0 on the other.
    const Case cases[] = {
        {0, 1, 8, 9, 8.121188992979796, 0.014148542782748111},
        {0, 1, -9, -8, -8.121188992979796, 0.014148542782748111},
        {0, 1, 10, 11, 10.09806837493302, 0.009420771902336495},
        {0, 1, 30, 31, 30.033259667433622, 0.0011037715118352822},
        {0, 1, 40, 41, 40.02496884720726, 0.0006226683785913863},
        {0, 1, -41, -40, -40.02496884720726, 0.0006226683785913863},
        {0, 1, 1000, 1001, 1000.000999998, 9.999940000499995e-07},
        {0, 1, 3, 1e4, 3.2830986549304364, 0.07055918678526811},
        {0, 1, -1e4, -3, -3.2830986549304364, 0.07055918678526811},
        {0, 1, 3, 3.2, 3.0897457917194266, 0.0032660265778720085},
        {0, 1, 5, 5.000001, 5.000000499999583, 8.333333335652272e-14},
        {0, 1, 0, 1e-3, 0.0004999999583333348, 8.333333055555455e-08},
        {0, 1, 1.5, 1.501, 1.500499874958342, 8.333332117428792e-08},
        {0, 1, -0.1, 0.1, 0.0, 0.0033288910066998027},
        // Scaled and shifted: [8, 9] standard deviations above a mean of 2.
        {2, 0.5, 6, 6.5, 2 + 0.5 * 8.121188992979796, 0.25 * 0.014148542782748111},
    };
    for (const auto& c : cases) {
        const NoiseModel m = ok(NoiseModel::truncated_normal(c.mean, c.std_dev, c.lower, c.upper));
        SCOPED_TRACE(m.repr());
        // The mean's tolerance is absolute for means below 1 and relative beyond that. The
        // variance's is purely relative, because variances go down to about 8e-14 here, where an
        // absolute tolerance of 1e-12 would accept even 0.
        EXPECT_NEAR(*m.mean(), c.expected_mean, 1e-12 * std::max(1.0, std::fabs(c.expected_mean)));
        EXPECT_NEAR(*m.variance(), c.expected_variance, 1e-10 * c.expected_variance);
    }
}

// Narrow windows far from the mean in the model's own units, where the two
// standardised bounds agree in most of their digits: the width comes from
// the bounds themselves. Exact values from 60- and 80-digit quadrature.
TEST(NoiseModel, TruncatedNormalNarrowWindowsFarFromTheMean) {
    struct Case {
        double mean, std_dev, lower, upper;
        double expected_mean, expected_variance;
    };
    // Over a window of width w = 1e-12 the density is almost flat, so the variance is w^2 / 12 =
    // 8.33e-26. With the mean 1000 deviations above, the density rises slightly across the window
    // and moves its mean up by 1000 x w^2 / 12 = 8.33e-23 from the midpoint 5e-13. That shift is
    // the small digit group in the expected means. In the last row the density falls off as an
    // exponential of rate 1e16, hence a mean of 1e-16 and a variance of 1e-32.
    const Case cases[] = {
        {1000, 1, 0, 1e-12, 5.0000000008333332e-13, 8.333333333333333e-26},
        {-1000, 1, -1e-12, 0, -5.0000000008333332e-13, 8.333333333333333e-26},
        {-1000, 1, 0, 1e-12, 4.9999999991666666e-13, 8.333333333333333e-26},
        {1, 1, 0, 1e-12, 5.0000000000008332e-13, 8.333333333333333e-26},
        {0, 2, 7, 7.000000003, 7.0000000015000001, 7.5000012411056163e-19},
        // Standardised bounds 1e16 and 1e16 + 1 round to one number.
        {-1e16, 1, 0, 1, 1e-16, 1e-32},
    };
    for (const auto& c : cases) {
        const NoiseModel m = ok(NoiseModel::truncated_normal(c.mean, c.std_dev, c.lower, c.upper));
        SCOPED_TRACE(m.repr());
        // Relative to the expected value throughout, since the means are as small as 1e-16.
        EXPECT_NEAR(*m.mean(), c.expected_mean, 1e-14 * std::fabs(c.expected_mean));
        EXPECT_NEAR(*m.variance(), c.expected_variance, 1e-13 * c.expected_variance);
    }
    // Draws against the window's quantiles (80 digits): a standardised
    // width 5% off would move them by up to 0.4% of the window.
    const noise::TruncatedNormal t{1000.0, 1.0, 0.0, 1e-12};
    const std::pair<double, double> quantiles[] = {
        {0.1, 1.00000000045e-13}, {0.5, 5.00000000125e-13}, {0.9, 9.00000000045e-13}};
    for (const auto& [u, x] : quantiles) EXPECT_NEAR(sample_truncated_normal(t, u), x, 1e-14 * x) << u;
}

// Standardised distances that overflow, subnormal spreads, windows beyond
// 2^320 deviations and windows narrower than a deviation can resolve: the
// moments are finite and inside the window and every draw lies in it.
TEST(NoiseModel, TruncatedNormalAtTheEdgesOfTheDoubleRange) {
    struct Case {
        double mean, std_dev, lower, upper;
    };
    // The rows push different intermediates out of range. With a spread of 1e-310, the bound 1
    // lies 1e310 deviations from the mean, which overflows. With the mean at -1.7e308 and a bound
    // at 1.7e308, already their difference overflows. With a deviation of 1e10, a width of 5e-324
    // divides down to 0.
    const Case cases[] = {
        {0, 1e-310, 1, 2},
        {0, 1e-310, -2, -1},
        {-1.7e308, 1, 1.6999999999999997e308, 1.7e308},
        {1.7e308, 1, -1.7e308, -1.6999999999999997e308},
        {-1.7e308, 1e150, 1.7e308, 1.75e308},  // only the difference of bound and mean overflows
        {-1.7e308, 1e307, 1.7e308, 1.75e308},
        {0, 5e-324, 1e-322, 2e-322},
        {0, 1e-310, -1e-309, 1e-309},
        {0, 1e-300, -1.7e308, 1.7e308},
        {-0x1p400, 1, 0, 1},
        {0x1p400, 1, -1, 0},
        {0, 1, 0x1p400, 0x1p401},  // the window is 2^800 of the exponential's scales wide
        {-1e200, 1, 0, 1},
        {-1e300, 1e10, 0, 5e-324},  // the width underflows to 0 deviations
        {-1e300, 1e10, 0, 1e-300},
    };
    for (const auto& c : cases) {
        const NoiseModel m = ok(NoiseModel::truncated_normal(c.mean, c.std_dev, c.lower, c.upper));
        SCOPED_TRACE(m.repr());
        const double mean = *m.mean(), variance = *m.variance();
        EXPECT_GE(mean, c.lower);
        EXPECT_LE(mean, c.upper);
        EXPECT_GE(variance, 0.0);
        // The one variance that overflows is 8.6e610 in exact arithmetic.
        if (c.std_dev != 1e307) {
            EXPECT_TRUE(std::isfinite(variance));
        }
        const noise::TruncatedNormal t{c.mean, c.std_dev, c.lower, c.upper};
        // Starts at the lower bound and then follows the previous draw. One comparison thus checks
        // both that draws stay above the lower bound and that they never decrease as u grows.
        double last = c.lower;
        // The values of u have to stay in increasing order for the check against `last`. The final
        // one is the largest double below 1, the top of a half-open unit draw.
        for (const double u : {0.0, 1e-300, 0.25, 0.5, 0.75, 0.9999999999999999}) {
            const double x = sample_truncated_normal(t, u);
            EXPECT_GE(x, last) << u;
            EXPECT_LE(x, c.upper) << u;
            last = x;
        }
    }
    // The mass sits within far less than an ulp of the near bound.
    for (const auto& c : {cases[0], cases[1], cases[2], cases[3]}) {
        const NoiseModel m = ok(NoiseModel::truncated_normal(c.mean, c.std_dev, c.lower, c.upper));
        // The mass gathers at the bound nearest the mean: the lower one when the window lies above
        // the mean, otherwise the upper one. For the window [-2, -1] with mean 0 that is -1.
        const double bound = c.lower > c.mean ? c.lower : c.upper;
        EXPECT_EQ(*m.mean(), bound);
        EXPECT_EQ(*m.variance(), 0.0);
        EXPECT_EQ(sample_truncated_normal({c.mean, c.std_dev, c.lower, c.upper}, 0.5), bound);
    }
    // Far windows against 60-digit quadrature: (s / a)^2 with a = 3.4e158,
    // and an exponential of scale 2^-400.
    const NoiseModel far = ok(NoiseModel::truncated_normal(-1.7e308, 1e150, 1.7e308, 1.75e308));
    // The mean lies only s^2 / 3.4e308, about 3e-9, beyond the bound, which vanishes in a double
    // of size 1.7e308, so equality is the right check. The variance is the square of that small
    // distance and remains representable.
    EXPECT_EQ(*far.mean(), 1.7e308);
    EXPECT_NEAR(*far.variance(), 8.6505190311418685e-18, 1e-15 * 8.65e-18);
    const NoiseModel far400 = ok(NoiseModel::truncated_normal(-0x1p400, 1, 0, 1));
    EXPECT_NEAR(*far400.mean(), 3.8725919148493183e-121, 1e-15 * 3.87e-121);
    EXPECT_NEAR(*far400.variance(), 1.4996968138956310e-241, 1e-15 * 1.5e-241);
    // A window whose width in those scales overflows their square: 2^-400
    // deviations of the exponential, the corrections 2^-800 relative.
    for (const auto& [lower, upper] : {std::pair{0x1p400, 0x1p401}, std::pair{-0x1p401, -0x1p400}}) {
        const NoiseModel wide = ok(NoiseModel::truncated_normal(0, 1, lower, upper));
        // The offset of 2^-400 is lost when added to 2^400, so the mean equals the near bound
        // exactly. The mirrored window has its near bound at the top.
        EXPECT_EQ(*wide.mean(), lower > 0 ? lower : upper);
        EXPECT_EQ(*wide.variance(), 0x1p-800);
    }
}

// Windows that are neither in a tail nor narrow keep their closed forms bit
// for bit, draws included.
TEST(NoiseModel, TruncatedNormalOrdinaryWindowsKeepTheirValues) {
    struct Case {
        double mean, std_dev, lower, upper;
        double expected_mean, expected_variance;
    };
    // These windows stay on the ordinary side of both limits. [2.9, 3.5] starts just below 3 and
    // is 0.6 wide, well above 0.25, and (1, 2, 4, 9) standardises to [1.5, 4]. Moving either limit
    // sends such a window through other formulas and changes its last bits.
    const Case cases[] = {
        {0, 1, -1, 1, 0.0, 0.29112509477279336},
        {0, 1, -1, 2, 0.22963717909132897, 0.5197625392115338},
        {1, 2, 4, 9, 4.875184978322553, 0.5884545121623521},
        {0, 1, 2.9, 3.5, 3.1103960339120285, 0.024978424868102422},
        {0, 1, -3.5, -2.9, -3.1103960339120285, 0.024978424868102422},
        {0, 1, 0, 1e300, 0.7978845608028654, 0.3633802276324186},
    };
    for (const auto& c : cases) {
        const NoiseModel m = ok(NoiseModel::truncated_normal(c.mean, c.std_dev, c.lower, c.upper));
        SCOPED_TRACE(m.repr());
        EXPECT_EQ(*m.mean(), c.expected_mean);
        EXPECT_EQ(*m.variance(), c.expected_variance);
    }
    // The draws of a window reaching just short of the tail: the inversion
    // through the distribution function, as before.
    const noise::TruncatedNormal t{0.0, 1.0, 2.9, 3.5};
    for (const double u : {0.0, 0.25, 0.5, 0.999}) {
        // Repeats the distribution function at both bounds with the same operations in the same
        // order, since the comparison below is exact. Folding 1 / sqrt(2) or the halving
        // differently could change the last bit.
        const double pa = (std::erf(2.9 * 0.7071067811865476) + 1.0) * 0.5;
        const double pb = (std::erf(3.5 * 0.7071067811865476) + 1.0) * 0.5;
        // Maps u linearly between the two probabilities, inverts, and clamps, because rounding in
        // the quantile could otherwise land just outside the window at u = 0 or near 1.
        EXPECT_EQ(sample_truncated_normal(t, u), std::min(std::max(normal_quantile((pb - pa) * u + pa), 2.9), 3.5));
    }
}

// How many 32-bit words a draw consumes, from a fresh generator (below one refill).
int words_used(const NoiseModel& m, std::uint64_t seed = 42) {
    SeededRng rng = rng_from_seed(seed);
    rng.draw32();  // force the first refill so the index counts words
    m.sample(rng);
    // Subtracts the word spent on the first refill and adds 64 for each later one, counting a
    // refill as four blocks. A draw of 80 words ends at index 17 with a counter of 8: 17 - 1 + 64
    // x (2 - 1) = 80.
    return rng.index() - 1 + 64 * static_cast<int>(rng.block_counter() / 4 - 1);
}

TEST(NoiseModelSample, TruncatedNormalFarInTheTail) {
    // Draws stay inside the window and spread over it: in [8, 9] Phi lies
    // within a few ulps of 1, where an inversion through it would see only
    // a handful of values.
    struct Case {
        double lower, upper;
    };
    // Windows in the lower tail mirror some of the upper ones, and the two that reach to 1e300 in
    // size check that a huge far bound does not disturb the draws near the close one.
    for (const auto& c : {Case{8, 9}, Case{-9, -8}, Case{10, 11}, Case{30, 31}, Case{-41, -40}, Case{1e6, 1e6 + 1},
                          Case{40, 1e300}, Case{-1e300, -40}}) {
        SCOPED_TRACE(std::to_string(c.lower) + " " + std::to_string(c.upper));
        const NoiseModel m = ok(NoiseModel::truncated_normal(0, 1, c.lower, c.upper));
        SeededRng rng = rng_from_seed(4);
        std::set<double> distinct;
        for (int i = 0; i < 1000; ++i) {
            const double x = m.sample(rng);
            ASSERT_GE(x, c.lower);
            ASSERT_LE(x, c.upper);
            distinct.insert(x);
        }
        // Allows some repeats rather than asking for 1000 different values. Near 1e6 the mass has
        // a scale of about 1e-6, which is only some 8600 ulps, so a few of 1000 draws coincide by
        // chance.
        EXPECT_GT(distinct.size(), 900u);
    }
    // The ends of the unit draw map to the ends of the window's mass: u = 0
    // to the lower bound, in both tails.
    EXPECT_EQ(sample_truncated_normal({0.0, 1.0, 8.0, 9.0}, 0.0), 8.0);
    // If the lower tail is handled by mirroring the upper one, u has to be mirrored with it.
    // Otherwise u = 0 would give -8 and the draws would fall as u grows.
    EXPECT_EQ(sample_truncated_normal({0.0, 1.0, -9.0, -8.0}, 0.0), -9.0);
    const noise::TruncatedNormal low{0.0, 1.0, -9.0, -8.0};
    EXPECT_LT(sample_truncated_normal(low, 0.5), sample_truncated_normal(low, 0.75));
    // Still one 64-bit draw a sample.
    EXPECT_EQ(words_used(ok(NoiseModel::truncated_normal(0, 1, 30, 31))), 2);
}

// Counts do not depend on whether the outcome is already certain. A uniform with equal bounds
// still takes its 2 words, and a mixture with one component takes 2 to choose it, to which the
// point mass adds none. The binomial takes 2 words for each trial: 5 trials use 10, and 40 use 80,
// which crosses a refill. A shortcut for a trivial case would shift the draws that follow it.
TEST(NoiseModelSample, Consumption) {
    using M = NoiseModel;
    EXPECT_EQ(words_used(ok(M::dirac(1))), 0);
    EXPECT_EQ(words_used(ok(M::uniform(2, 2))), 2);
    EXPECT_EQ(words_used(ok(M::binomial(5, 0.5))), 10);
    EXPECT_EQ(words_used(ok(M::binomial(40, 0.5))), 80);
    EXPECT_EQ(words_used(ok(M::bootstrap({7.5}))), 1);
    EXPECT_EQ(words_used(ok(M::poisson(1e20))), 0);
    EXPECT_EQ(words_used(ok(M::truncated_normal(0, 1, -1, 1))), 2);
    EXPECT_EQ(words_used(ok(M::mixture({1.0}, models({M::dirac(3)})))), 2);
}

// Up to 2^18 trials a draw counts that many uniform draws below p, as it
// always has; above, an exact sampler takes a handful of draws whatever n is.
TEST(NoiseModelSample, BinomialCountsUpToTheLimit) {
    // 2^18 = 262144 is the last count that uses one uniform for each trial; the next test starts
    // at one more.
    constexpr std::uint64_t limit = std::uint64_t{1} << 18;
    const NoiseModel m = ok(NoiseModel::binomial(limit, 0.3));
    SeededRng rng = rng_from_seed(9);
    SeededRng twin = rng;
    const double x = m.sample(rng);
    std::uint64_t hits = 0;
    // The comparison is strict, so for uniforms in [0, 1) a probability of 0 never hits and a
    // probability of 1 hits each time.
    for (std::uint64_t i = 0; i < limit; ++i) hits += twin.unit_uniform() < 0.3 ? 1 : 0;
    EXPECT_EQ(x, static_cast<double>(hits));
    EXPECT_EQ(rng.draw64(), twin.draw64());
}

// Sample mean and variance against n p and n p (1 - p), within 6 standard
// errors, over the exact sampler's two regimes (inversion below n min(p, 1 - p)
// = 30, BTPE above) and both sides of p = 1/2.
TEST(NoiseModelSample, BinomialAboveTheLimit) {
    struct Case {
        std::uint64_t n;
        double p;
    };
    // (Counts far beyond these, up to 2^64 - 1, are drawn in the Python
    // tests, in a child process that a hang cannot stall.)
    const Case cases[] = {{(1u << 18) + 1, 0.5}, {1000000, 1e-5}, {1000000, 1.0 - 2e-5},
                          {1000000, 0.3},        {1000000, 0.7},  {1u << 30, 0.01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.p));
        const NoiseModel m = ok(NoiseModel::binomial(c.n, c.p));
        SeededRng rng = rng_from_seed(77);
        rng.draw32();  // the first refill, so the block counter counts what follows
        m.sample(rng);
        // The first refill brings the counter to 4 and a second would bring it to 8, so staying
        // below 8 means that the draw fitted into the 63 words left. Counting trials would need
        // hundreds of thousands of words.
        ASSERT_LT(rng.block_counter(), 8u);  // a few words a draw, not n
        const int draws = 20000;
        double sum = 0.0, sum2 = 0.0;
        const double n = static_cast<double>(c.n);
        const double expected = n * c.p, variance = n * c.p * (1.0 - c.p);
        for (int i = 0; i < draws; ++i) {
            const double x = m.sample(rng);
            ASSERT_EQ(x, std::floor(x));
            ASSERT_GE(x, 0.0);
            ASSERT_LE(x, n);
            // Adds up deviations from n p rather than the raw counts, so the sums stay small
            // beside counts of about 1e7 and the mean can be compared with 0.
            sum += (x - expected);
            sum2 += (x - expected) * (x - expected);
        }
        // A block holds 16 words, so 20000 blocks are 320000 words or 160000 64-bit draws, which
        // is 8 for each of the 20000 samples.
        EXPECT_LT(rng.block_counter(), 20000u);  // under 8 64-bit draws a sample on average
        const double mean = sum / draws;
        EXPECT_NEAR(mean, 0.0, 6.0 * std::sqrt(variance / draws));
        // For a nearly normal count, the variance estimate has a relative standard error of sqrt(2
        // / draws), here 1%, so 6 of them allow 6%.
        EXPECT_NEAR(sum2 / draws, variance, 6.0 * variance * std::sqrt(2.0 / draws));
    }
    SeededRng rng = rng_from_seed(1);
    // The certain outcomes are checked above the limit as well, where p = 0 and p = 1 leave a
    // variance of 0. The second must return the full count, 2^20 = 1048576.
    EXPECT_EQ(ok(NoiseModel::binomial(1u << 20, 0.0)).sample(rng), 0.0);
    EXPECT_EQ(ok(NoiseModel::binomial(1u << 20, 1.0)).sample(rng), 1048576.0);
}

TEST(NoiseModelSample, BinomialExactTestMatchesTheLogPmfRatio) {
    // The large-count sampler accepts a proposal y when ln v falls below
    // ln(f(y) / f(m)); any error in that ratio skews the draws by as much,
    // too little to see in a sample but plain against ln Gamma.
    struct Case {
        double n, r;
    };
    // (ln Gamma near n keeps about 1e-9 of these differences up to n = 1e6.)
    const Case cases[] = {{262145.0, 0.004}, {1e6, 0.3}, {1e6, 5e-5}, {1e6, 0.9996}};
    for (const auto& c : cases) {
        // The mode of the binomial, floor((n + 1) r), with the product written out. The ratio is
        // taken relative to the density at this point.
        const double m = std::floor(c.n * c.r + c.r);
        const double sd = std::sqrt(c.n * c.r * (1.0 - c.r));
        for (const double d : {-5.0, -1.5, -0.5, 0.5, 1.5, 5.0}) {
            const double y = std::floor(m + d * sd);
            // Only proposals more than 20 away from the mode are compared. For n = 262145 and r =
            // 0.004 the mode is 1048 and the deviation about 32, so half a deviation lands 16 away
            // and is skipped, while 1.5 deviations land about 48 away and are kept.
            if (std::fabs(y - m) <= 20.0) continue;
            SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.r) + " " + std::to_string(y));
            // With ln k! = lgamma(k + 1), this is the log of the ratio of the two binomial
            // coefficients plus the (y - m) extra powers of r / (1 - r).
            const double exact = std::lgamma(m + 1.0) - std::lgamma(y + 1.0) + std::lgamma(c.n - m + 1.0) -
                                 std::lgamma(c.n - y + 1.0) + (y - m) * std::log(c.r / (1.0 - c.r));
            // The tolerance is 1e-7 or that fraction of the exact value, whichever is larger. It
            // leaves room for the error of about 1e-9 in the reference itself.
            EXPECT_NEAR(binomial_log_pmf_ratio(c.n, c.r, m, y), exact, 1e-7 * std::max(1.0, std::fabs(exact)));
        }
    }
}

TEST(NoiseModelSample, EdgeValues) {
    using M = NoiseModel;
    SeededRng rng = rng_from_seed(1);
    const NoiseModel flat = ok(M::gaussian(3.25, 0));
    // Has to be copied before `flat` is sampled, or it would already be one normal draw ahead.
    SeededRng twin = rng;
    EXPECT_EQ(flat.sample(rng), 3.25);
    twin.standard_normal();  // the normal draw is still consumed
    EXPECT_EQ(rng.draw64(), twin.draw64());

    EXPECT_EQ(ok(M::uniform(2, 2)).sample(rng), 2.0);
    EXPECT_EQ(ok(M::bootstrap({7.5})).sample(rng), 7.5);
    EXPECT_EQ(ok(M::binomial(9, 0.0)).sample(rng), 0.0);
    EXPECT_EQ(ok(M::binomial(9, 1.0)).sample(rng), 9.0);
    // A rate this large comes back unchanged as the draw, in line with the zero words counted for
    // it in the consumption test.
    EXPECT_EQ(ok(M::poisson(1e20)).sample(rng), 1e20);

    // Beta whose gamma draws both underflow to 0 gives 0.5.
    const NoiseModel tiny = ok(M::beta(1e-3, 1e-3));
    int halves = 0;
    for (int i = 0; i < 2000; ++i) {
        const double x = tiny.sample(rng);
        ASSERT_GE(x, 0.0);
        ASSERT_LE(x, 1.0);
        halves += x == 0.5;
    }
    // Needs at least one draw of exactly 0.5, to show that the case of two zero gamma draws really
    // occurred among the 2000.
    EXPECT_GT(halves, 0);
}

// The named models of the known-answer table (the same list as the
// independent model's).
std::map<std::string, NoiseModel> named_models() {
    using M = NoiseModel;
    std::map<std::string, NoiseModel> m;
    // `emplace` keeps the first entry when a name is repeated, so a duplicate name would silently
    // drop the second model.
    auto put = [&](const char* name, Result<NoiseModel> r) { m.emplace(name, ok(std::move(r))); };
    put("dirac", M::dirac(2.5));
    put("gaussian", M::gaussian(1.5, 2.0));
    put("gaussian_flat", M::gaussian(3.0, 0.0));
    put("uniform", M::uniform(-1.0, 3.0));
    put("log_normal", M::log_normal(0.5, 0.25));
    put("exponential", M::exponential(2.0));
    put("gamma", M::gamma(3.0, 0.5));
    put("gamma_small", M::gamma(0.5, 2.0));
    put("beta", M::beta(2.0, 5.0));
    put("beta_small", M::beta(0.3, 0.4));
    put("weibull", M::weibull(1.5, 2.0));
    put("rayleigh", M::rayleigh(1.5));
    put("gumbel", M::gumbel(1.0, 2.0));
    put("cauchy", M::cauchy(0.0, 1.0));
    put("student_t", M::student_t(3.0, 1.0, 2.0));
    put("truncated_normal", M::truncated_normal(0.0, 1.0, -1.0, 2.0));
    put("truncated_tail", M::truncated_normal(0.0, 1.0, 8.0, 9.0));
    put("poisson", M::poisson(3.5));
    put("poisson_below_pd", M::poisson(11.9));
    put("poisson_pd", M::poisson(12.0));
    put("poisson_large", M::poisson(1000.0));
    put("binomial", M::binomial(10, 0.3));
    put("bootstrap", M::bootstrap({1.0, 2.0, 3.0, 4.0, 5.0}));
    put("mixture", M::mixture({1.0, 3.0}, models({M::gaussian(0.0, 1.0), M::exponential(2.0)})));
    put("nested", M::mixture({0.0, 1.0, 2.0},
                             models({M::dirac(-1.0),
                                     M::mixture({1.0, 1.0}, models({M::uniform(0.0, 1.0), M::dirac(5.0)})),
                                     M::gamma(2.0, 1.0)})));
    return m;
}

TEST(NoiseModelSample, KnownAnswers) {
    const auto named = named_models();
    int checked = 0;
    for (const auto& row : testing::read_known_answers()) {
        // The table also serves other operations. A `sample` row lists the bits of each draw,
        // while a `sample_hash` row gives one hash over all of them.
        if (row.op != "sample" && row.op != "sample_hash") continue;
        SCOPED_TRACE("known-answer line " + std::to_string(row.line) + " " + row.args.at(1));
        const auto it = named.find(row.args.at(1));
        // Stops at an unknown name before the iterator is dereferenced.
        ASSERT_NE(it, named.end());
        // A row's first argument is the seed, its second the model's name and its third the number
        // of draws. Starting afresh for each row keeps rows independent of their order in the
        // table.
        SeededRng rng = rng_from_seed(testing::dec_u64(row.args.at(0)));
        const auto count = testing::dec_u64(row.args.at(2));
        std::vector<double> draws;
        for (std::uint64_t i = 0; i < count; ++i) draws.push_back(it->second.sample(rng));
        if (row.op == "sample") {
            // The sizes have to agree before the loop indexes `values` with the position of a
            // draw.
            ASSERT_EQ(draws.size(), row.values.size());
            for (std::size_t i = 0; i < draws.size(); ++i) {
                // Compares bits rather than values, so 0.0 and -0.0 count as different.
                EXPECT_EQ(testing::bits_of(draws[i]), testing::hex_u64(row.values[i])) << "draw " << i;
            }
        } else {
            EXPECT_EQ(testing::fnv1a64(draws), testing::hex_u64(row.values.at(0)));
        }
        ++checked;
    }
    // Guards against rows that are missing, which would otherwise make the test pass by checking
    // less. The total allows two sampling rows for each named model, so a new model needs its rows
    // in the table as well.
    EXPECT_EQ(checked, 2 * static_cast<int>(named.size()));
}

// Sample mean and variance of 200000 draws at a fixed seed against the
// closed forms, within 6 standard errors (the fourth moment bounds the
// variance's error; it is estimated from the same draws).
TEST(NoiseModelSample, SampleMomentsMatchClosedForms) {
    using M = NoiseModel;
    // Each of these models has a finite mean and variance, because both are dereferenced below.
    // The variance check also relies on a finite fourth moment, which Student's t has only above 4
    // degrees of freedom, hence 9 here; Cauchy cannot appear at all.
    const Result<NoiseModel> cases[] = {
        M::gaussian(1.5, 2.0),      M::uniform(-1.0, 3.0),        M::log_normal(0.5, 0.25),
        M::exponential(2.0),        M::gamma(3.0, 0.5),           M::gamma(0.5, 2.0),
        M::gamma(0.05, 1.0),        M::beta(2.0, 5.0),            M::beta(0.3, 0.4),
        M::weibull(1.5, 2.0),       M::rayleigh(1.5),             M::gumbel(1.0, 2.0),
        M::student_t(9.0, 1.0, 2.0), M::truncated_normal(0.0, 1.0, -1.0, 2.0),
        M::truncated_normal(1.0, 2.0, 4.0, 9.0), M::poisson(3.5), M::poisson(11.9),
        M::poisson(12.0),           M::poisson(47.0),             M::poisson(1000.0),
        M::binomial(10, 0.3),       M::bootstrap({1.0, 2.0, 3.0, 4.0, 5.0}),
        M::mixture({1.0, 3.0}, models({M::gaussian(0.0, 1.0), M::exponential(2.0)})),
    };
    const int n = 200000;
    for (const auto& r : cases) {
        const NoiseModel m = ok(r);
        SCOPED_TRACE(m.repr());
        SeededRng rng = rng_from_seed(20240601);
        double sum = 0.0;
        // The draws are kept because the second pass needs the sample mean, which is known only
        // after the first.
        std::vector<double> xs(n);
        for (auto& x : xs) {
            x = m.sample(rng);
            sum += x;
        }
        const double mean = sum / n;
        double m2 = 0.0, m4 = 0.0;
        for (double x : xs) {
            const double d = x - mean;
            m2 += d * d;
            m4 += d * d * d * d;
        }
        // Divides by n and not n - 1. The bias is one part in 200000, far below the allowed error.
        m2 /= n;
        m4 /= n;
        const double se_mean = std::sqrt(*m.variance() / n);
        // The variance of a sample variance is about (m4 - m2^2) / n. Rounding can push that
        // difference slightly below 0 when the spread of the squares is tiny, so it is clamped to
        // keep `sqrt` from returning NaN.
        const double se_var = std::sqrt(std::max(m4 - m2 * m2, 0.0) / n);
        EXPECT_NEAR(mean, *m.mean(), 6 * se_mean + 1e-12);
        EXPECT_NEAR(m2, *m.variance(), 6 * se_var + 1e-12);
    }
}

}  // namespace
}  // namespace korvel::stats
