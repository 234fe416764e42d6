// Python class NoiseModel: the static constructors of the 17 families, the
// moments, the representation and the JSON form.
#include "binding.h"
#include "stats/noise.h"
#include "stats/noise_fit.h"
#include "stats/noise_json.h"

namespace korvel::py {
namespace {

using stats::NoiseModel;

// Binds noise models to Python, where they are made by static methods instead of a constructor. A
// static method converts its arguments in parameter order, calls the library, and passes the
// returned Result to this function, which raises its error or wraps the model in a new object.
// Families that take nothing but floats are generated by a macro over make1 to make4; those with
// counts, lists or nested models are written out. The two JSON loaders bypass this function to
// word their own errors. Models are only read after creation, through shared borrows.
Ref model_object(Result<NoiseModel>&& r) { return new_object(cls::NoiseModel, unwrap(std::move(r))); }

// One-, two-, three- and four-float constructors share their shape: all
// arguments are extracted first, converted in parameter order, then validated.
template <Result<NoiseModel> (*Make)(double)>
Ref make1(const Params& p, PyObject* args, PyObject* kwargs) {
    Args a(p, args, kwargs);
    const double x0 = a.f64(0);
    return model_object(Make(x0));
}
template <Result<NoiseModel> (*Make)(double, double)>
Ref make2(const Params& p, PyObject* args, PyObject* kwargs) {
    Args a(p, args, kwargs);
    // Separate statements fix the order of conversion. C++ leaves the evaluation order of function
    // arguments open, so writing both conversions inside the call to Make could report the second
    // bad argument before the first.
    const double x0 = a.f64(0);
    const double x1 = a.f64(1);
    return model_object(Make(x0, x1));
}
template <Result<NoiseModel> (*Make)(double, double, double)>
Ref make3(const Params& p, PyObject* args, PyObject* kwargs) {
    // student_t comes through here: df, location and scale are converted one after the other and
    // passed on by position.
    Args a(p, args, kwargs);
    const double x0 = a.f64(0);
    const double x1 = a.f64(1);
    const double x2 = a.f64(2);
    return model_object(Make(x0, x1, x2));
}
template <Result<NoiseModel> (*Make)(double, double, double, double)>
Ref make4(const Params& p, PyObject* args, PyObject* kwargs) {
    // For truncated_normal, a bad upper is reported only once mean, std_dev and lower have
    // converted; whether the bounds fit together is left to Make, whose Result carries any
    // refusal.
    Args a(p, args, kwargs);
    const double x0 = a.f64(0);
    const double x1 = a.f64(1);
    const double x2 = a.f64(2);
    const double x3 = a.f64(3);
    return model_object(Make(x0, x1, x2, x3));
}

// The Python names of the arguments are the library's own (`rate` for the
// field `lambda`); their number is the family's number of fields.
#define KORVEL_FLOAT_CONSTRUCTOR(fn, family, arity, ...)                         \
    static_assert(stats::noise_form(stats::NoiseFamily::family).count == arity); \
    Ref fn(PyObject* args, PyObject* kwargs) {                                   \
        static constexpr Params p{"NoiseModel", #fn, arity, {__VA_ARGS__}};       \
        return make##arity<&NoiseModel::fn>(p, args, kwargs);                     \
    }

// The gaussian line, for example, defines a function gaussian that calls make2 with
// NoiseModel::gaussian and names itself "gaussian" in its Params. The arity is pasted into the
// name make2, so it has to be a literal from 1 to 4. The static_assert checks the number of fields
// but not the order of the names, which has to match the library function.
KORVEL_FLOAT_CONSTRUCTOR(dirac, Dirac, 1, "value")
KORVEL_FLOAT_CONSTRUCTOR(gaussian, Gaussian, 2, "mean", "std_dev")
KORVEL_FLOAT_CONSTRUCTOR(uniform, Uniform, 2, "low", "high")
KORVEL_FLOAT_CONSTRUCTOR(log_normal, LogNormal, 2, "mu", "sigma")
KORVEL_FLOAT_CONSTRUCTOR(exponential, Exponential, 1, "rate")
KORVEL_FLOAT_CONSTRUCTOR(gamma, Gamma, 2, "shape", "scale")
KORVEL_FLOAT_CONSTRUCTOR(beta, Beta, 2, "alpha", "beta")
KORVEL_FLOAT_CONSTRUCTOR(weibull, Weibull, 2, "shape", "scale")
KORVEL_FLOAT_CONSTRUCTOR(rayleigh, Rayleigh, 1, "scale")
KORVEL_FLOAT_CONSTRUCTOR(gumbel, Gumbel, 2, "location", "scale")
KORVEL_FLOAT_CONSTRUCTOR(cauchy, Cauchy, 2, "location", "scale")
KORVEL_FLOAT_CONSTRUCTOR(student_t, StudentT, 3, "df", "location", "scale")
KORVEL_FLOAT_CONSTRUCTOR(truncated_normal, TruncatedNormal, 4, "mean", "std_dev", "lower", "upper")
KORVEL_FLOAT_CONSTRUCTOR(poisson, Poisson, 1, "rate")

#undef KORVEL_FLOAT_CONSTRUCTOR

Ref binomial(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "binomial", 2, {"trials", "probability"}};
    Args a(p, args, kwargs);
    // The count is read as an unsigned integer, which is why this family is not generated by the
    // macro, whose arguments are all doubles.
    const std::uint64_t trials = a.u64(0);
    const double probability = a.f64(1);
    return model_object(NoiseModel::binomial(trials, probability));
}

Ref bootstrap(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "bootstrap", 1, {"residuals"}};
    Args a(p, args, kwargs);
    // Left non-const so that the buffer can be moved into the model and not copied a second time.
    std::vector<double> residuals = a.f64_list(0);
    return model_object(NoiseModel::bootstrap(std::move(residuals)));
}

Ref mixture(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "mixture", 2, {"weights", "components"}};
    Args a(p, args, kwargs);
    std::vector<double> weights = a.f64_list(0);
    // The components are cloned, so the new mixture owns its parts and the NoiseModel objects in
    // the Python list stay usable. Moving them out instead would gut objects the caller still
    // holds.
    std::vector<NoiseModel> components = a.clone_list<NoiseModel>(1, cls::NoiseModel);
    // The lengths of the two lists are not compared here; a refusal by the library comes back in
    // the Result and is raised by model_object.
    return model_object(NoiseModel::mixture(std::move(weights), std::move(components)));
}

// The moment is optional in the library, and an empty one becomes None instead of an error or a
// NaN.
Ref mean(PyObject* self) { return optional_float_to_py(borrow<NoiseModel>(self, cls::NoiseModel)->mean()); }
// Follows the same rule as mean, and the two are looked up separately, so neither result says
// anything about the other.
Ref variance(PyObject* self) { return optional_float_to_py(borrow<NoiseModel>(self, cls::NoiseModel)->variance()); }
Ref repr(PyObject* self) { return str_to_py(borrow<NoiseModel>(self, cls::NoiseModel)->repr()); }

Ref residuals(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "residuals", 3, {"truth", "sensor", "interaction"}};
    Args a(p, args, kwargs);
    const std::vector<double> truth = a.f64_list(0);
    const std::vector<double> sensor = a.f64_list(1);
    // All three parameters are required: interaction has no default here, unlike in
    // LiftingRegistry.register, so the caller has to state it.
    const auto interaction = a.enum_value<stats::NoiseInteraction>(2, cls::NoiseInteraction);
    // The result is a NumPy array of numbers and not a model; turning it into one takes a further
    // call, such as one of the fits below.
    return vector_to_numpy(unwrap(stats::residuals(truth, sensor, interaction)));
}

Ref fit_gaussian(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "fit_gaussian", 1, {"samples"}};
    Args a(p, args, kwargs);
    const std::vector<double> samples = a.f64_list(0);
    // The fit can fail, and its Result goes through model_object just as that of a plain
    // constructor does.
    return model_object(stats::fit_gaussian(samples));
}

Ref fit_bootstrap(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "fit_bootstrap", 1, {"samples"}};
    Args a(p, args, kwargs);
    // Const, since the fit reads the samples without taking them over, whereas bootstrap above
    // moves its list into the model.
    const std::vector<double> samples = a.f64_list(0);
    return model_object(stats::fit_bootstrap(samples));
}

Ref fit_bootstrap_reservoir(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "fit_bootstrap_reservoir", 2, {"samples", "max_samples"}};
    Args a(p, args, kwargs);
    const std::vector<double> samples = a.f64_list(0);
    // The cap is required. The Python signature offers no seed, so a caller cannot choose one for
    // the reservoir.
    const std::uint64_t max_samples = a.u64(1);
    return model_object(stats::fit_bootstrap_reservoir(samples, max_samples));
}

Ref fit_gaussian_mixture(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "fit_gaussian_mixture", 3, {"samples", "components", "max_iters"}};
    Args a(p, args, kwargs);
    const std::vector<double> samples = a.f64_list(0);
    // Here components is a number, while the parameter of the same name in mixture is a list of
    // models.
    const std::uint64_t components = a.u64(1);
    // The iteration limit has no default either, and it is converted last, after samples and
    // components.
    const std::uint64_t max_iters = a.u64(2);
    return model_object(stats::fit_gaussian_mixture(samples, components, max_iters));
}

// The JSON methods raise EvaluationError with messages of their own, which
// name the path of a file.
Ref to_json(PyObject* self) { return str_to_py(stats::noise_model_to_json(*borrow<NoiseModel>(self, cls::NoiseModel))); }

Ref from_json(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "from_json", 1, {"text"}};
    Args a(p, args, kwargs);
    const std::string text = a.str(0);
    Result<NoiseModel> r = stats::noise_model_from_json(text);
    // model_object is not used, because its unwrap would raise the library's error as it stands,
    // without the prefix added below.
    if (!r.ok()) {
        // Null when the error is of another kind; the general message of the error is then used in
        // place of the parser's own text.
        const auto* invalid = r.error().get_if<err::InvalidJson>();
        raise_evaluation_error("invalid noise model JSON: " + (invalid ? invalid->message : r.error().message()));
    }
    // Reached only with a good result, as the branch above leaves by raising, so the value can be
    // moved out.
    return new_object(cls::NoiseModel, std::move(r).value());
}

Ref from_file(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"NoiseModel", "from_file", 1, {"path"}};
    Args a(p, args, kwargs);
    const std::string path = a.str(0);
    // The loader returns a variant holding either a model or a NoiseFileFailure, not a Result, so
    // unwrap and model_object do not apply.
    auto r = stats::noise_model_from_file(path);
    if (auto* failure = std::get_if<stats::NoiseFileFailure>(&r)) {
        // For path m.json and failure text T, the message is "could not read m.json: T" when the
        // file was unreadable and "invalid noise model JSON in m.json: T" otherwise.
        raise_evaluation_error((failure->unreadable ? "could not read " : "invalid noise model JSON in ") + path +
                               ": " + failure->text);
    }
    // std::get throws on the wrong alternative; the failure case has been raised above, which
    // leaves the model.
    return new_object(cls::NoiseModel, std::move(std::get<NoiseModel>(r)));
}

// There is no constructor entry, so this block offers the static methods as the way to obtain a
// model. mean and variance are methods and need parentheses, unlike the getters of the other
// classes. A new float family needs its macro line as well as an entry here.
const Block noise_model_block(cls::NoiseModel, {
    static_method<dirac>("dirac", "dirac(value)\n--\n\nA point mass at `value`."),
    static_method<gaussian>("gaussian",
        "gaussian(mean, std_dev)\n--\n\nA normal distribution with the given mean and standard deviation."),
    static_method<uniform>("uniform", "uniform(low, high)\n--\n\nA uniform distribution over [low, high]."),
    static_method<log_normal>("log_normal",
        "log_normal(mu, sigma)\n--\n\nA log-normal distribution from the underlying normal's mu and sigma."),
    static_method<exponential>("exponential",
        "exponential(rate)\n--\n\nAn exponential distribution with the given rate."),
    static_method<gamma>("gamma", "gamma(shape, scale)\n--\n\nA gamma distribution with the given shape and scale."),
    static_method<beta>("beta",
        "beta(alpha, beta)\n--\n\nA beta distribution with the given alpha and beta shape parameters."),
    static_method<weibull>("weibull",
        "weibull(shape, scale)\n--\n\nA Weibull distribution with the given shape and scale."),
    static_method<rayleigh>("rayleigh", "rayleigh(scale)\n--\n\nA Rayleigh distribution with the given scale."),
    static_method<gumbel>("gumbel",
        "gumbel(location, scale)\n--\n\nA Gumbel distribution with the given location and scale."),
    static_method<cauchy>("cauchy", "cauchy(location, scale)\n--\n\nA Cauchy distribution."),
    static_method<student_t>("student_t",
        "student_t(df, location, scale)\n--\n\n"
        "A Student's t distribution with `df` degrees of freedom, location, and scale."),
    static_method<truncated_normal>("truncated_normal",
        "truncated_normal(mean, std_dev, lower, upper)\n--\n\nA normal distribution restricted to [lower, upper]."),
    static_method<poisson>("poisson", "poisson(rate)\n--\n\nA Poisson distribution with the given rate."),
    static_method<binomial>("binomial",
        "binomial(trials, probability)\n--\n\n"
        "A binomial distribution over `trials` with success probability `probability`."),
    static_method<bootstrap>("bootstrap",
        "bootstrap(residuals)\n--\n\n"
        "The empirical distribution of a set of residuals, resampled with replacement."),
    static_method<mixture>("mixture", "mixture(weights, components)\n--\n\nA weighted mixture of component models."),
    method<mean>("mean", "mean($self)\n--\n\nThe mean of the distribution."),
    method<variance>("variance", "variance($self)\n--\n\nThe variance of the distribution."),
    static_method<residuals>("residuals",
        "residuals(truth, sensor, interaction)\n--\n\n"
        "The residuals between ground truth and sensor readings under `interaction`."),
    static_method<fit_gaussian>("fit_gaussian",
        "fit_gaussian(samples)\n--\n\nMaximum-likelihood Gaussian fit of a sample."),
    static_method<fit_bootstrap>("fit_bootstrap", "fit_bootstrap(samples)\n--\n\nThe empirical bootstrap of a sample."),
    static_method<fit_bootstrap_reservoir>("fit_bootstrap_reservoir",
        "fit_bootstrap_reservoir(samples, max_samples)\n--\n\n"
        "A reservoir-sampled bootstrap that caps the retained residuals."),
    static_method<fit_gaussian_mixture>("fit_gaussian_mixture",
        "fit_gaussian_mixture(samples, components, max_iters)\n--\n\n"
        "A Gaussian mixture fit by expectation-maximization."),
    method<to_json>("to_json", "to_json($self)\n--\n\n"),
    static_method<from_json>("from_json", "from_json(text)\n--\n\n"),
    static_method<from_file>("from_file", "from_file(path)\n--\n\nLoad a model from a JSON file."),
    slot<Py_tp_repr, repr>(),
});

}  // namespace
}  // namespace korvel::py
