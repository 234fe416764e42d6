// Noise models: validated probability distributions of how a sensor reading
// deviates from the true value.
//
// Validation lives only in the constructors below, so an invalid model never
// exists: every path that makes a model (Python, JSON, templates, fitting)
// goes through them. A model is immutable and owns its data; `clone` is a
// deep copy.
//
// Mixtures nest to any depth, so nothing walks a model by native recursion:
// copy, destruction, the moments, sampling and the representation go through
// the explicit-stack walks at the end of this header (or, for sampling and
// destruction, a loop of their own), and so must any new walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace korvel::stats {

class SeededRng;

/// How a noise draw combines with the true value.
enum class NoiseInteraction : std::uint8_t {
    Additive = 0,        ///< value + draw
    Multiplicative = 1,  ///< value * draw
};

class NoiseModel;

namespace noise {
// One struct per family, in the fixed order of the family index; fields in
// declaration order.
struct Dirac { double value; };
struct Gaussian { double mean; double std_dev; };
struct Uniform { double low; double high; };
struct LogNormal { double mu; double sigma; };
struct Exponential { double lambda; };
struct Gamma { double shape; double scale; };
struct Beta { double alpha; double beta; };
struct Weibull { double shape; double scale; };
struct Rayleigh { double scale; };
struct Gumbel { double location; double scale; };
struct Cauchy { double location; double scale; };
struct StudentT { double df; double location; double scale; };
struct TruncatedNormal { double mean; double std_dev; double lower; double upper; };
struct Poisson { double lambda; };
struct Binomial { std::uint64_t n; double p; };
struct Bootstrap { std::vector<double> residuals; };
struct Mixture {
    std::vector<double> weights;  ///< unnormalised, as given
    double total;                 ///< sum of the weights in list order
    std::vector<NoiseModel> components;
};
}  // namespace noise

/// The family index of each alternative (the position in `NoiseModel::Kind`).
enum class NoiseFamily : std::uint8_t {
    Dirac, Gaussian, Uniform, LogNormal, Exponential, Gamma, Beta, Weibull, Rayleigh,
    Gumbel, Cauchy, StudentT, TruncatedNormal, Poisson, Binomial, Bootstrap, Mixture,
};

/// The variant name of a family ("Gaussian", "TruncatedNormal", ...): the
/// subject of its validation messages and the tag of its representation.
const char* family_name(NoiseFamily family);

class NoiseModel {
public:
    using Kind = std::variant<noise::Dirac, noise::Gaussian, noise::Uniform, noise::LogNormal,
                              noise::Exponential, noise::Gamma, noise::Beta, noise::Weibull,
                              noise::Rayleigh, noise::Gumbel, noise::Cauchy, noise::StudentT,
                              noise::TruncatedNormal, noise::Poisson, noise::Binomial,
                              noise::Bootstrap, noise::Mixture>;

    // Validating constructors; a failure is CoreError::InvalidNoiseModel
    // naming the offending value.
    static Result<NoiseModel> dirac(double value);
    static Result<NoiseModel> gaussian(double mean, double std_dev);
    static Result<NoiseModel> uniform(double low, double high);
    static Result<NoiseModel> log_normal(double mu, double sigma);
    static Result<NoiseModel> exponential(double rate);
    static Result<NoiseModel> gamma(double shape, double scale);
    static Result<NoiseModel> beta(double alpha, double beta);
    static Result<NoiseModel> weibull(double shape, double scale);
    static Result<NoiseModel> rayleigh(double scale);
    static Result<NoiseModel> gumbel(double location, double scale);
    static Result<NoiseModel> cauchy(double location, double scale);
    static Result<NoiseModel> student_t(double df, double location, double scale);
    static Result<NoiseModel> truncated_normal(double mean, double std_dev, double lower, double upper);
    static Result<NoiseModel> poisson(double rate);
    static Result<NoiseModel> binomial(std::uint64_t n, double p);
    static Result<NoiseModel> bootstrap(std::vector<double> residuals);
    static Result<NoiseModel> mixture(std::vector<double> weights, std::vector<NoiseModel> components);

    NoiseModel(const NoiseModel& other);  ///< deep, at any depth
    NoiseModel& operator=(const NoiseModel& other);
    NoiseModel(NoiseModel&&) noexcept = default;
    NoiseModel& operator=(NoiseModel&&) noexcept = default;
    ~NoiseModel();  ///< iterative, at any depth

    const Kind& kind() const { return kind_; }
    NoiseFamily family() const { return static_cast<NoiseFamily>(kind_.index()); }
    template <class V> const V* get_if() const { return std::get_if<V>(&kind_); }

    /// The mean, or nothing where it is undefined.
    std::optional<double> mean() const;
    /// The variance, or nothing where it is undefined.
    std::optional<double> variance() const;
    /// Deep copy (vectors and mixture components at every depth).
    NoiseModel clone() const { return *this; }
    /// One draw, consuming exactly the words the family's sampler names.
    double sample(SeededRng& rng) const;
    /// "NoiseModel { kind: V { field: value, ... } }", doubles in the second
    /// number form.
    std::string repr() const;
    void append_repr(std::string& out) const;

private:
    explicit NoiseModel(Kind kind) : kind_(std::move(kind)) {}
    /// One draw of a family other than Mixture.
    double sample_leaf(SeededRng& rng) const;
    Kind kind_;
};

/// One draw from a truncated normal by inversion of the distribution function.
double sample_truncated_normal(const noise::TruncatedNormal& t, double u);

/// Walks `root` and the components of its mixtures depth first, components in
/// order, on an explicit stack, so that no nesting depth reaches the native
/// stack. The visitor's `enter(model)` runs when a model is reached, its
/// optional `component(mixture, i)` just before component i of a mixture is
/// entered, and its optional `leave(model)` after the model's last component.
template <class Visitor>
void walk_models(const NoiseModel& root, Visitor&& visitor) {
    struct Frame {
        const NoiseModel* model;
        std::size_t next;  ///< the component to enter next
    };
    std::vector<Frame> stack;
    stack.push_back({&root, 0});
    visitor.enter(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const noise::Mixture* mix = std::get_if<noise::Mixture>(&top.model->kind());
        if (mix != nullptr && top.next < mix->components.size()) {
            const std::size_t i = top.next++;
            if constexpr (requires { visitor.component(*top.model, i); }) visitor.component(*top.model, i);
            const NoiseModel& child = mix->components[i];
            stack.push_back({&child, 0});  // `top` is stale from here on
            visitor.enter(child);
            continue;
        }
        if constexpr (requires { visitor.leave(*top.model); }) visitor.leave(*top.model);
        stack.pop_back();
    }
}

/// One value per model, bottom up: `leaf(model)` for a model that is not a
/// mixture, `mixture(m, values)` for a mixture `m` (its `noise::Mixture`),
/// where `values` holds the values of its components in order and may be
/// moved from. Returns the value of `root`.
template <class T, class Leaf, class Mix>
T fold_models(const NoiseModel& root, Leaf&& leaf, Mix&& mixture) {
    struct Folder {
        Leaf& leaf;
        Mix& mixture;
        std::vector<T> values;  ///< the values of the finished subtrees, in walk order

        void enter(const NoiseModel&) {}
        void leave(const NoiseModel& model) {
            const noise::Mixture* m = std::get_if<noise::Mixture>(&model.kind());
            if (m == nullptr) {
                values.push_back(leaf(model));
                return;
            }
            const auto first = values.end() - static_cast<std::ptrdiff_t>(m->components.size());
            T value = mixture(*m, std::span<T>(first, values.end()));
            values.erase(first, values.end());
            values.push_back(std::move(value));
        }
    };
    Folder folder{leaf, mixture, {}};
    walk_models(root, folder);
    return std::move(folder.values.back());
}

}  // namespace korvel::stats
