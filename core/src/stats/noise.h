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

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// ---------------------------------------------------------------------------
// The families.
//
// The one list of the noise families, one row per family in the fixed order
// of the family index: its name (the struct in `noise::`, the enumerator of
// `NoiseFamily`, the variant name of its representation and JSON form), its
// validating constructor, and its fields in declaration order, each as
// FIELD(kind, name), whose name is also the field's name in the
// representation, the JSON form and a template's parameters. A field kind
// is one of: Number (a double), Count (an unsigned count), Numbers (a list
// of doubles), Models (a list of models). A Mixture's weights are kept
// unnormalised, as given, and its total is the sum of the weights in list
// order. The enumeration, the variant, the structs, the names, the JSON form
// and the template section all read this table.
#define KORVEL_NOISE_FAMILIES(FIRST, REST, FIELD)                                                     \
    FIRST(Dirac, dirac, FIELD(Number, value))                                                          \
    REST(Gaussian, gaussian, FIELD(Number, mean) FIELD(Number, std_dev))                               \
    REST(Uniform, uniform, FIELD(Number, low) FIELD(Number, high))                                     \
    REST(LogNormal, log_normal, FIELD(Number, mu) FIELD(Number, sigma))                                \
    REST(Exponential, exponential, FIELD(Number, lambda))                                              \
    REST(Gamma, gamma, FIELD(Number, shape) FIELD(Number, scale))                                      \
    REST(Beta, beta, FIELD(Number, alpha) FIELD(Number, beta))                                         \
    REST(Weibull, weibull, FIELD(Number, shape) FIELD(Number, scale))                                  \
    REST(Rayleigh, rayleigh, FIELD(Number, scale))                                                     \
    REST(Gumbel, gumbel, FIELD(Number, location) FIELD(Number, scale))                                 \
    REST(Cauchy, cauchy, FIELD(Number, location) FIELD(Number, scale))                                 \
    REST(StudentT, student_t, FIELD(Number, df) FIELD(Number, location) FIELD(Number, scale))          \
    REST(TruncatedNormal, truncated_normal,                                                            \
         FIELD(Number, mean) FIELD(Number, std_dev) FIELD(Number, lower) FIELD(Number, upper))          \
    REST(Poisson, poisson, FIELD(Number, lambda))                                                      \
    REST(Binomial, binomial, FIELD(Count, n) FIELD(Number, p))                                         \
    REST(Bootstrap, bootstrap, FIELD(Numbers, residuals))                                              \
    REST(Mixture, mixture, FIELD(Numbers, weights) FIELD(Number, total) FIELD(Models, components))

namespace noise {
// The types of the field kinds.
using Number = double;
using Count = std::uint64_t;
using Numbers = std::vector<double>;
using Models = std::vector<NoiseModel>;

#define KORVEL_NOISE_DECLARE(kind, name) kind name;
#define KORVEL_NOISE_STRUCT(family, make, fields) \
    struct family {                               \
        fields                                    \
    };
KORVEL_NOISE_FAMILIES(KORVEL_NOISE_STRUCT, KORVEL_NOISE_STRUCT, KORVEL_NOISE_DECLARE)
#undef KORVEL_NOISE_STRUCT
#undef KORVEL_NOISE_DECLARE

/// Calls `f(name, value)` for each field of a family's struct, in order.
#define KORVEL_NOISE_VISIT(kind, name) f(std::string_view(#name), v.name);
#define KORVEL_NOISE_FIELDS(family, make, fields) \
    template <class F>                            \
    void for_each_field(const family& v, F&& f) { \
        fields                                    \
    }
KORVEL_NOISE_FAMILIES(KORVEL_NOISE_FIELDS, KORVEL_NOISE_FIELDS, KORVEL_NOISE_VISIT)
#undef KORVEL_NOISE_FIELDS
#undef KORVEL_NOISE_VISIT
}  // namespace noise

/// The family index of each alternative (the position in `NoiseModel::Kind`).
#define KORVEL_NOISE_ENUMERATOR(family, ...) family,
#define KORVEL_NOISE_NO_FIELDS(...)
enum class NoiseFamily : std::uint8_t {
    KORVEL_NOISE_FAMILIES(KORVEL_NOISE_ENUMERATOR, KORVEL_NOISE_ENUMERATOR, KORVEL_NOISE_NO_FIELDS)
};
#undef KORVEL_NOISE_ENUMERATOR

#define KORVEL_NOISE_COUNT(...) +1
inline constexpr std::size_t kNoiseFamilyCount =
    0 KORVEL_NOISE_FAMILIES(KORVEL_NOISE_COUNT, KORVEL_NOISE_COUNT, KORVEL_NOISE_NO_FIELDS);
#undef KORVEL_NOISE_COUNT

/// What a field holds (see KORVEL_NOISE_FAMILIES).
enum class NoiseFieldKind : std::uint8_t { Number, Count, Numbers, Models };

struct NoiseField {
    std::string_view name;
    NoiseFieldKind kind = NoiseFieldKind::Number;
};

/// A family's name and fields, as the table gives them.
struct NoiseForm {
    std::string_view name;
    std::array<NoiseField, 4> fields;
    std::size_t count;  ///< fields in use
};

namespace detail {
#define KORVEL_NOISE_FIELD_FORM(kind, name) NoiseField{#name, NoiseFieldKind::kind},
#define KORVEL_NOISE_FORM(family, make, fields) NoiseForm{#family, {{fields}}, 0},
inline constexpr std::array<NoiseForm, kNoiseFamilyCount> kNoiseForms = [] {
    std::array<NoiseForm, kNoiseFamilyCount> forms{
        {KORVEL_NOISE_FAMILIES(KORVEL_NOISE_FORM, KORVEL_NOISE_FORM, KORVEL_NOISE_FIELD_FORM)}};
    for (NoiseForm& form : forms) {
        while (form.count < form.fields.size() && !form.fields[form.count].name.empty()) ++form.count;
    }
    return forms;
}();
#undef KORVEL_NOISE_FORM
#undef KORVEL_NOISE_FIELD_FORM
}  // namespace detail

/// The name and fields of a family.
constexpr const NoiseForm& noise_form(NoiseFamily family) {
    return detail::kNoiseForms[static_cast<std::size_t>(family)];
}

/// The variant name of a family ("Gaussian", "TruncatedNormal", ...): the
/// subject of its validation messages and the tag of its representation.
const char* family_name(NoiseFamily family);

class NoiseModel {
public:
#define KORVEL_NOISE_FIRST(family, ...) noise::family
#define KORVEL_NOISE_REST(family, ...) , noise::family
    using Kind = std::variant<KORVEL_NOISE_FAMILIES(KORVEL_NOISE_FIRST, KORVEL_NOISE_REST, KORVEL_NOISE_NO_FIELDS)>;
#undef KORVEL_NOISE_FIRST
#undef KORVEL_NOISE_REST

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

/// The values of a model's fields as read from a document or a template,
/// before validation: the numbers by field position, and the one count,
/// list of numbers and list of models a family may have.
struct NoiseFieldValues {
    std::array<double, 4> numbers{};
    std::uint64_t count = 0;
    std::vector<double> list;
    std::vector<NoiseModel> components;
};

/// The family's validating constructor over `values`: each double argument
/// is the number at its own position, a count `count`, a list of numbers
/// `list`, a list of models `components` (a Mixture's total is not read:
/// its constructor sums the weights).
Result<NoiseModel> make_noise_model(NoiseFamily family, NoiseFieldValues&& values);

// Every family of the table has its alternative at its own index of the
// variant, its name in the forms and a validating constructor of that name.
static_assert(std::variant_size_v<NoiseModel::Kind> == kNoiseFamilyCount);
#define KORVEL_NOISE_CHECK(family, make, ...)                                                              \
    static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(NoiseFamily::family), \
                                                            NoiseModel::Kind>,                             \
                                 noise::family>);                                                          \
    static_assert(noise_form(NoiseFamily::family).name == #family);                                        \
    static_assert(std::is_pointer_v<decltype(&NoiseModel::make)>);
KORVEL_NOISE_FAMILIES(KORVEL_NOISE_CHECK, KORVEL_NOISE_CHECK, KORVEL_NOISE_NO_FIELDS)
#undef KORVEL_NOISE_CHECK

/// One draw from a truncated normal by inversion of the distribution function.
double sample_truncated_normal(const noise::TruncatedNormal& t, double u);

/// ln(f(y) / f(m)) for the Binomial(n, r) probabilities f by Stirling's
/// series, as the exact acceptance test of the large-count binomial sampler
/// takes it (m its mode, r = min(p, 1 - p)); accurate to about 1e-12 for y
/// and m of 20 and more.
double binomial_log_pmf_ratio(double n, double r, double m, double y);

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
