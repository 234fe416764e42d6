// Every template of the compiled-in library, read from the generated table,
// against the values the catalog promises: display names, formulas,
// parameters, noise and noise-fit entries, verification settings, variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "spec_builder/library.h"
#include "spec_builder/readers.h"

namespace korvel::spec_builder {
namespace {

using Range = std::array<double, 2>;

// One row of a template's parameter list. The order of these rows counts as much as their values,
// because the catalog test compares it both with the order in the parsed record and with the order
// of the lines in the TOML text.
struct ExpectedParam {
    const char* name;
    double default_value;
    // Empty means the file must give no range at all, since the optional is compared whole. In the
    // table the probability `p` carries 0.0 to 1.0, while `T` has no range.
    std::optional<Range> range;
    const char* unit;  // nullptr: none
};

// The noise expected on one signal. The signal is the lookup key into the parsed noise map, so the
// order of these rows within a template does not matter, unlike that of the parameters.
struct ExpectedNoise {
    const char* signal;
    const char* model;
    const char* interaction;
    // Parameter names depend on the model: the Gaussian rows give `mean` and `std_dev`, the
    // Uniform row of controls/disturbance_rejection gives `low` and `high`. The test checks the
    // count as well as each key, so an extra key in a file fails too.
    std::vector<std::pair<const char*, double>> params;
};

// The fitting entry expected for one signal. A template may fit fewer signals than it adds noise
// to: automotive/safe_following_distance has noise on `gap`, `v_r` and `v_f` but a fit for `gap`
// alone. The two lists are therefore kept and counted separately.
struct ExpectedFit {
    const char* signal;
    const char* algorithm;
    // Set together with `max_iters` on the `fit_gmm` rows, where they are 2 and 100, and empty on
    // the `fit_gaussian` and `fit_bootstrap` rows. Empty is an expectation of its own: a file that
    // gives a `k` to a Gaussian fit fails the comparison.
    std::optional<std::uint32_t> k;
    std::optional<std::uint32_t> max_iters;
    const char* interaction;
};

// The three verification blocks of a template, held in the library's own types so that each can be
// compared whole with the parsed one. Templates share a few combinations, which are named once
// below and referred to from the table.
struct Settings {
    SmcSettings smc;
    stats::SprtConfig sprt;
    AmsSettings ams;
};

// A variant is described by what it changes. Whatever is left null or empty here must also be
// absent from the file, so a variant such as `step_up` of controls/overshoot, with no formulas and
// no defaults, is expected to carry only its description.
struct ExpectedVariant {
    const char* name;
    const char* deterministic;  // nullptr: formulas unchanged
    // Read only when `deterministic` is set, so the two must be given together. It is written out
    // in full rather than derived from the deterministic formula, as is done for the template
    // itself.
    const char* probabilistic;
    // Just the parameters whose default the variant overrides, with the new default. Parameters it
    // leaves alone must not be listed, because the count is compared with that of the file's
    // variant.
    std::vector<std::pair<const char*, double>> defaults;
};

// Everything the catalog test expects of one template. Rows are filled by position, so a new
// member has to go at the same place in the table rows as in this struct.
struct ExpectedTemplate {
    // The library key without its `.toml` ending, as in `uav/geofence`. The part before the slash
    // is also the domain expected in the metadata, so it needs no column of its own.
    const char* name;
    const char* display_name;
    // The probabilistic formula has no column, because the test builds it from this one. A
    // template whose two formulas differ in more than the probability wrapper would need another
    // member here.
    const char* deterministic;
    std::vector<ExpectedParam> params;
    std::vector<ExpectedNoise> noise;
    std::vector<ExpectedFit> noise_fit;
    Settings settings;
    // Empty means that the file must have no variants section in the record, not merely one
    // without entries.
    std::vector<ExpectedVariant> variants;
};

// The shared settings, each as `smc`, `sprt` and `ams` in that order. The numbers are placed by
// position, so they depend on the member order of the three library types. The second `sprt`
// number has to match the default of `p` in every template using the row: 0.95 here, 0.99 in V2
// and 0.90 in V5. Changing a row changes the expectation for all templates that name it.
constexpr Settings V1{{0.95, 1000}, {0.90, 0.95, 0.05, 0.05, 5000}, {1000, 10000}};
constexpr Settings V2{{0.99, 2000}, {0.95, 0.99, 0.01, 0.01, 10000}, {1000, 10000}};
constexpr Settings V3{{0.95, 2000}, {0.90, 0.95, 0.05, 0.05, 8000}, {1000, 10000}};
// The one row whose first `ams` number is 2000 rather than 1000. Four templates use it: safe
// following distance, time to collision, insulin rate limit and no severe hypoglycemia.
constexpr Settings V4{{0.99, 3000}, {0.95, 0.99, 0.01, 0.01, 12000}, {2000, 10000}};
constexpr Settings V5{{0.95, 1000}, {0.85, 0.90, 0.05, 0.05, 5000}, {1000, 10000}};
constexpr Settings V6{{0.95, 2000}, {0.85, 0.90, 0.05, 0.05, 8000}, {1000, 10000}};
// Mixes V3 and V1: the `smc` pair of V3 with the `sprt` numbers of V1. It serves
// controls/gain_margin_proxy alone, just as V8 serves only controls/monotonic_convergence and V9
// only controls/recurrence, so these three can be edited without touching another template.
constexpr Settings V7{{0.95, 2000}, {0.90, 0.95, 0.05, 0.05, 5000}, {1000, 10000}};
constexpr Settings V8{{0.90, 2000}, {0.85, 0.90, 0.05, 0.05, 5000}, {1000, 10000}};
constexpr Settings V9{{0.90, 1000}, {0.85, 0.90, 0.05, 0.05, 5000}, {1000, 10000}};

// The expected catalog, one row per template. Rows must stay in byte order of their names, because
// the name test compares them in sequence with what the library returns. A new template needs its
// row at the sorted place, and the counts asserted in the tests below change with it.
const std::vector<ExpectedTemplate>& expected_templates() {
    // Built on the first call and kept for the rest of the run, so the tests share one table and
    // the returned reference stays valid. The `const char*` members point at string literals,
    // which live as long as the program.
    static const std::vector<ExpectedTemplate> kTable = {
    {"aerospace/airspeed_envelope", "Airspeed Envelope",
     "always[0, {T}](airspeed > {V_stall} and airspeed < {V_ne})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"V_stall", 120.0, std::nullopt, "knots"}, {"V_ne", 350.0, std::nullopt, "knots"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"airspeed", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 1.0}}}},
     {{"airspeed", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"aerospace/altitude_hold", "Altitude Hold",
     "always[0, {T}](abs(altitude - altitude_target) < {tolerance})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"tolerance", 65.0, std::nullopt, "ft"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"altitude", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 5.0}}}},
     {{"altitude", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"aerospace/bank_angle_protection", "Bank Angle Protection",
     "always[0, {T}](abs(bank_angle) < {bank_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"bank_max", 67.0, std::nullopt, "degrees"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"bank_angle", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.5}}}},
     {{"bank_angle", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {{"nominal", nullptr, nullptr, {{"bank_max", 33.0}}}}},
    {"aerospace/climb_rate_limit", "Climb Rate Limit",
     "always[0, {T}](abs(vertical_speed) < {climb_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"climb_max", 3000.0, std::nullopt, "ft/min"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"vertical_speed", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 20.0}}}},
     {{"vertical_speed", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"aerospace/load_factor_limit", "Load Factor Limit",
     "always[0, {T}](load_factor <= {n_max_positive} and load_factor >= {n_min_negative})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"n_max_positive", 2.5, std::nullopt, "g"}, {"n_min_negative", -1.0, std::nullopt, "g"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"load_factor", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.02}}}},
     {{"load_factor", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {{"symmetric", "always[0, {T}](abs(load_factor) <= {n_max_positive})", "P >= {p}(always[0, {T}](abs(load_factor) <= {n_max_positive}))", {}}}},
    {"automotive/jerk_comfort_bound", "Jerk Comfort Bound",
     "always[0, {T}](abs(jerk) < {jerk_max})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"jerk_max", 2.0, std::nullopt, "m/s^3"}, {"p", 0.90, Range{0.0, 1.0}, nullptr}},
     {{"jerk", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"jerk", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V5,
     {}},
    {"automotive/lane_keeping", "Lane Keeping",
     "always[0, {T}](abs(lateral_offset) < {lateral_margin})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"lateral_margin", 0.5, std::nullopt, "m"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"lateral_offset", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.05}}}},
     {{"lateral_offset", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V3,
     {}},
    {"automotive/safe_following_distance", "Safe Following Distance",
     "always[0, {T}](gap >= max(0.0, v_r*{rho} + 0.5*{a_max_accel}*{rho}*{rho} + (v_r + {rho}*{a_max_accel})*(v_r + {rho}*{a_max_accel})/(2.0*{a_min_brake}) - v_f*v_f/(2.0*{a_max_brake})))",
     {{"T", 30.0, std::nullopt, "seconds"}, {"rho", 0.8, std::nullopt, "seconds"}, {"a_max_accel", 3.5, std::nullopt, "m/s^2"}, {"a_min_brake", 4.0, Range{0.1, 20.0}, "m/s^2"}, {"a_max_brake", 8.0, Range{0.1, 20.0}, "m/s^2"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"gap", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.2}}}, {"v_r", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}, {"v_f", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"gap", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V4,
     {}},
    {"automotive/speed_limit", "Speed Limit",
     "always[0, {T}](speed <= {speed_limit})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"speed_limit", 33.3, std::nullopt, "m/s"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"speed", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.2}}}},
     {{"speed", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"automotive/time_to_collision", "Time To Collision",
     "always[0, {T}]((closing_speed > 0.0) implies (range > {ttc_min} * closing_speed))",
     {{"T", 30.0, std::nullopt, "seconds"}, {"ttc_min", 2.0, std::nullopt, "seconds"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"range", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.2}}}, {"closing_speed", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"range", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V4,
     {}},
    {"controls/delay_margin_proxy", "Delay Margin Proxy",
     "always[0, {T}](abs(output) < {bound})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"bound", 2.0, std::nullopt, nullptr}, {"delay", 0.1, std::nullopt, "seconds"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.05}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"controls/disturbance_rejection", "Disturbance Rejection",
     "always[0, {T}](abs(output - {nominal}) < {y_max})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"y_max", 0.5, std::nullopt, nullptr}, {"nominal", 0.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.05}}}, {"disturbance", "Uniform", "additive", {{"low", -1.0}, {"high", 1.0}}}},
     {{"output", "fit_gmm", 2, 100, "additive"}, {"disturbance", "fit_bootstrap", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"controls/gain_margin_proxy", "Gain Margin Proxy",
     "always[0, {T}](abs(output) < {bound})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"bound", 2.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "multiplicative", {{"mean", 1.0}, {"std_dev", 0.1}}}},
     {{"output", "fit_gmm", 2, 100, "multiplicative"}},
     V7,
     {}},
    {"controls/input_saturation_safety", "Input Saturation Safety",
     "always[0, {T}](u > {u_min} and u < {u_max})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"u_min", -10.0, std::nullopt, nullptr}, {"u_max", 10.0, std::nullopt, nullptr}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"u", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"u", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"controls/maintain_until", "Maintain Until Event",
     "(abs(output - {setpoint}) < {epsilon}) until[0, {T}] (event > 0.5)",
     {{"T", 30.0, std::nullopt, "seconds"}, {"epsilon", 0.1, std::nullopt, nullptr}, {"setpoint", 0.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.02}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"controls/monotonic_convergence", "Monotonic Convergence",
     "always[0, {T}](abs(error) <= abs(error_prev))",
     {{"T", 20.0, std::nullopt, "seconds"}, {"p", 0.90, Range{0.0, 1.0}, nullptr}},
     {{"error", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.005}}}, {"error_prev", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.005}}}},
     {{"error", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V8,
     {}},
    {"controls/overshoot", "Overshoot",
     "always[0, {T}](output - reference < {max_overshoot} * {step_amplitude})",
     {{"max_overshoot", 0.05, Range{0.0, 1.0}, nullptr}, {"step_amplitude", 1.0, std::nullopt, nullptr}, {"T", 30.0, std::nullopt, "seconds"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"output", "fit_gmm", 2, 100, "additive"}},
     V1,
     {{"step_up", nullptr, nullptr, {}}, {"step_down", "always[0, {T}](reference - output < {max_overshoot} * {step_amplitude})", "P >= {p}(always[0, {T}](reference - output < {max_overshoot} * {step_amplitude}))", {}}, {"bidirectional", "always[0, {T}](abs(output - reference) < {max_overshoot} * {step_amplitude})", "P >= {p}(always[0, {T}](abs(output - reference) < {max_overshoot} * {step_amplitude}))", {}}}},
    {"controls/peak_time", "Peak Time",
     "eventually[0, {t_p}](output >= {reference} and output_rate <= 0.0)",
     {{"t_p", 3.0, std::nullopt, "seconds"}, {"reference", 1.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}, {"output_rate", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.05}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}, {"output_rate", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"controls/persistence", "Persistence",
     "eventually[0, {t_reach}](always[0, {T_hold}](abs(output - {target}) < {epsilon}))",
     {{"t_reach", 10.0, std::nullopt, "seconds"}, {"T_hold", 50.0, std::nullopt, "seconds"}, {"target", 0.0, std::nullopt, nullptr}, {"epsilon", 0.05, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"controls/recurrence", "Recurrence",
     "always[0, {T}](eventually[0, {t_visit}](abs(output - {target}) < {epsilon}))",
     {{"T", 60.0, std::nullopt, "seconds"}, {"t_visit", 10.0, std::nullopt, "seconds"}, {"target", 0.0, std::nullopt, nullptr}, {"epsilon", 0.5, std::nullopt, nullptr}, {"p", 0.90, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"output", "fit_gmm", 2, 100, "additive"}},
     V9,
     {}},
    {"controls/rise_time", "Rise Time",
     "eventually[0, {t_r}](output > {rise_fraction} * {reference})",
     {{"t_r", 2.0, std::nullopt, "seconds"}, {"rise_fraction", 0.9, Range{0.0, 1.0}, nullptr}, {"reference", 1.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {{"overdamped", nullptr, nullptr, {}}, {"underdamped", nullptr, nullptr, {{"rise_fraction", 1.0}}}}},
    {"controls/settling_time", "Settling Time",
     "eventually[0, {t_s}](always[0, {T_hold}](abs(output - reference) < {epsilon}))",
     {{"t_s", 5.0, std::nullopt, "seconds"}, {"T_hold", 25.0, std::nullopt, "seconds"}, {"epsilon", 0.02, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {{"two_percent", nullptr, nullptr, {}}, {"five_percent", nullptr, nullptr, {{"epsilon", 0.05}}}, {"one_percent", nullptr, nullptr, {{"epsilon", 0.01}}}}},
    {"controls/steady_state_error", "Steady-State Error",
     "eventually[0, {T_transient}](always[0, {T_obs}](abs(output - reference) < {epsilon}))",
     {{"T_transient", 10.0, std::nullopt, "seconds"}, {"T_obs", 50.0, std::nullopt, "seconds"}, {"epsilon", 0.01, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.005}}}},
     {{"output", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {{"step_input", nullptr, nullptr, {}}, {"ramp_input", nullptr, nullptr, {{"epsilon", 0.05}}}}},
    {"controls/tracking_error", "Tracking Error",
     "always[0, {T}](abs(output - reference) < {epsilon})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"epsilon", 0.1, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"output", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.02}}}, {"reference", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"output", "fit_gmm", 2, 100, "additive"}, {"reference", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"financial/circuit_breaker_response", "Circuit Breaker Response",
     "always[0, {T}]((index_decline >= {halt_threshold}) implies eventually[0, {halt_window}](trading_halted > 0.5))",
     {{"T", 60.0, std::nullopt, "seconds"}, {"halt_threshold", 0.07, Range{0.0, 1.0}, nullptr}, {"halt_window", 1.0, std::nullopt, "seconds"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"index_decline", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.001}}}},
     {{"index_decline", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {{"level_2", nullptr, nullptr, {{"halt_threshold", 0.13}}}, {"level_3", nullptr, nullptr, {{"halt_threshold", 0.20}}}}},
    {"financial/drawdown_duration_limit", "Drawdown Duration Limit",
     "always[0, {T}]((drawdown > 0.0) implies eventually[0, {recovery_time}](drawdown <= 0.0))",
     {{"T", 180.0, std::nullopt, "trading days"}, {"recovery_time", 60.0, std::nullopt, "trading days"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"drawdown", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"drawdown", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V3,
     {}},
    {"financial/max_drawdown_limit", "Maximum Drawdown Limit",
     "always[0, {T}](drawdown < {dd_max})",
     {{"T", 120.0, std::nullopt, "trading days"}, {"dd_max", 0.20, Range{0.0, 1.0}, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"drawdown", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"drawdown", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V3,
     {}},
    {"financial/volatility_bound", "Volatility Bound",
     "always[0, {T}](realized_volatility < {vol_max})",
     {{"T", 120.0, std::nullopt, "trading days"}, {"vol_max", 0.20, Range{0.0, 5.0}, nullptr}, {"p", 0.90, Range{0.0, 1.0}, nullptr}},
     {{"realized_volatility", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"realized_volatility", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V5,
     {}},
    {"industrial/flow_rate_band", "Flow Rate Band",
     "always[0, {T}](flow > {flow_min} and flow < {flow_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"flow_min", 0.5, std::nullopt, nullptr}, {"flow_max", 5.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"flow", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.02}}}},
     {{"flow", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"industrial/pressure_relief_response", "Pressure Relief Response",
     "always[0, {T}]((pressure > {p_trip}) implies eventually[0, {t_react}](relief_open > 0.5))",
     {{"T", 60.0, std::nullopt, "seconds"}, {"p_trip", 20.0, std::nullopt, "bar"}, {"t_react", 10.0, std::nullopt, "seconds"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"pressure", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"pressure", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"industrial/tank_level_band", "Tank Level Band",
     "always[0, {T}](level > {level_min} and level < {level_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"level_min", 0.2, std::nullopt, nullptr}, {"level_max", 0.9, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"level", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"level", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"industrial/temperature_limit", "Temperature Limit",
     "always[0, {T}](temperature < {t_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"t_max", 40.0, std::nullopt, "C"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"temperature", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.1}}}},
     {{"temperature", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"medical/euglycemia_band", "Euglycemia Band",
     "always[0, {T}](glucose >= {glucose_low} and glucose <= {glucose_high})",
     {{"T", 60.0, std::nullopt, "minutes"}, {"glucose_low", 70.0, std::nullopt, "mg/dL"}, {"glucose_high", 180.0, std::nullopt, "mg/dL"}, {"p", 0.90, Range{0.0, 1.0}, nullptr}},
     {{"glucose", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 3.0}}}},
     {{"glucose", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V6,
     {}},
    {"medical/hypoglycemia_recovery", "Hypoglycemia Recovery",
     "always[0, {T}]((glucose < {hypo}) implies eventually[0, {reaction_time}](glucose >= {hypo}))",
     {{"T", 120.0, std::nullopt, "minutes"}, {"hypo", 70.0, std::nullopt, "mg/dL"}, {"reaction_time", 30.0, std::nullopt, "minutes"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"glucose", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 3.0}}}},
     {{"glucose", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V3,
     {}},
    {"medical/insulin_rate_limit", "Insulin Rate Limit",
     "always[0, {T}](insulin_rate <= {max_rate})",
     {{"T", 60.0, std::nullopt, "minutes"}, {"max_rate", 25.0, std::nullopt, "U/h"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"insulin_rate", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.05}}}},
     {{"insulin_rate", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V4,
     {}},
    {"medical/no_severe_hypoglycemia", "No Severe Hypoglycemia",
     "always[0, {T}](glucose >= {severe_hypo})",
     {{"T", 60.0, std::nullopt, "minutes"}, {"severe_hypo", 54.0, std::nullopt, "mg/dL"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"glucose", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 3.0}}}},
     {{"glucose", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V4,
     {}},
    {"medical/sustained_euglycemia", "Sustained Euglycemia",
     "eventually[0, {settling_time}](always[0, {hold_window}](glucose >= {glucose_low} and glucose <= {glucose_high}))",
     {{"glucose_low", 70.0, std::nullopt, "mg/dL"}, {"glucose_high", 180.0, std::nullopt, "mg/dL"}, {"settling_time", 60.0, std::nullopt, "minutes"}, {"hold_window", 120.0, std::nullopt, "minutes"}, {"p", 0.90, Range{0.0, 1.0}, nullptr}},
     {{"glucose", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 3.0}}}},
     {{"glucose", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V6,
     {}},
    {"networking/availability", "Availability",
     "always[0, {T}](link_up > 0.5)",
     {{"T", 60.0, std::nullopt, "seconds"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"link_up", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"link_up", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"networking/jitter_bound", "Jitter Bound",
     "always[0, {T}](delay_variation < {max_jitter})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"max_jitter", 0.05, std::nullopt, "seconds"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"delay_variation", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.001}}}},
     {{"delay_variation", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"networking/latency_bound", "Latency Bound",
     "always[0, {T}](one_way_delay < {max_delay})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"max_delay", 0.1, std::nullopt, "seconds"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"one_way_delay", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.002}}}},
     {{"one_way_delay", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"networking/loss_bound", "Loss Bound",
     "always[0, {T}](loss_rate < {max_loss})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"max_loss", 0.001, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"loss_rate", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.001}}}},
     {{"loss_rate", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"power/frequency_band", "Frequency Band",
     "always[0, {T}](frequency > {f_min} and frequency < {f_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"f_min", 58.8, std::nullopt, "Hz"}, {"f_max", 61.2, std::nullopt, "Hz"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"frequency", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"frequency", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {{"normal_band", nullptr, nullptr, {{"f_min", 59.5}, {"f_max", 60.5}}}}},
    {"power/frequency_recovery", "Frequency Recovery",
     "eventually[0, {t_settle}](always[0, {T_hold}](abs(frequency - {f_nominal}) < {tolerance}))",
     {{"t_settle", 5.0, std::nullopt, "seconds"}, {"T_hold", 30.0, std::nullopt, "seconds"}, {"f_nominal", 60.0, std::nullopt, "Hz"}, {"tolerance", 0.1, std::nullopt, "Hz"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"frequency", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"frequency", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"power/low_voltage_ride_through", "Low-Voltage Ride-Through",
     "always[0, {T}](voltage > {v_floor})",
     {{"T", 10.0, std::nullopt, "seconds"}, {"v_floor", 0.5, std::nullopt, "per-unit"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"voltage", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.005}}}},
     {{"voltage", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {{"category_II", nullptr, nullptr, {{"v_floor", 0.30}}}}},
    {"power/voltage_band", "Voltage Band",
     "always[0, {T}](voltage > {v_min} and voltage < {v_max})",
     {{"T", 60.0, std::nullopt, "seconds"}, {"v_min", 0.88, std::nullopt, "per-unit"}, {"v_max", 1.10, std::nullopt, "per-unit"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"voltage", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.005}}}},
     {{"voltage", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {{"normal_band", nullptr, nullptr, {{"v_min", 0.95}, {"v_max", 1.05}}}}},
    {"robotics/goal_reaching", "Goal Reaching",
     "eventually[0, {t_goal}](distance < {tolerance})",
     {{"t_goal", 10.0, std::nullopt, "seconds"}, {"tolerance", 0.05, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"distance", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"distance", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"robotics/joint_limits", "Joint Limits",
     "always[0, {T}](joint > {joint_min} and joint < {joint_max})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"joint_min", -3.14159, std::nullopt, "radians"}, {"joint_max", 3.14159, std::nullopt, "radians"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"joint", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.005}}}},
     {{"joint", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"robotics/obstacle_avoidance", "Obstacle Avoidance",
     "always[0, {T}](clearance > {safe_distance})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"safe_distance", 0.2, std::nullopt, nullptr}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"clearance", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.02}}}},
     {{"clearance", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"robotics/velocity_limit", "Velocity Limit",
     "always[0, {T}](abs(velocity) < {v_max})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"v_max", 1.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"velocity", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.02}}}},
     {{"velocity", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"robotics/workspace_containment", "Workspace Containment",
     "always[0, {T}]((x > {x_min} and x < {x_max}) and (y > {y_min} and y < {y_max}))",
     {{"T", 30.0, std::nullopt, "seconds"}, {"x_min", -1.0, std::nullopt, nullptr}, {"x_max", 1.0, std::nullopt, nullptr}, {"y_min", -1.0, std::nullopt, nullptr}, {"y_max", 1.0, std::nullopt, nullptr}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"x", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}, {"y", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"x", "fit_gaussian", std::nullopt, std::nullopt, "additive"}, {"y", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    {"uav/altitude_band", "Altitude Band",
     "always[0, {T}](altitude > {floor} and altitude < {ceiling})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"floor", 2.0, std::nullopt, "meters"}, {"ceiling", 120.0, std::nullopt, "meters"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"altitude", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.2}}}},
     {{"altitude", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"uav/battery_reserve", "Battery Reserve",
     "always[0, {T}](battery > {reserve})",
     {{"T", 30.0, std::nullopt, "seconds"}, {"reserve", 0.2, std::nullopt, nullptr}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"battery", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.01}}}},
     {{"battery", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"uav/geofence", "Geofence",
     "always[0, {T}]((x > {x_min} and x < {x_max}) and (y > {y_min} and y < {y_max}))",
     {{"T", 30.0, std::nullopt, "seconds"}, {"x_min", -500.0, std::nullopt, "meters"}, {"x_max", 500.0, std::nullopt, "meters"}, {"y_min", -500.0, std::nullopt, "meters"}, {"y_max", 500.0, std::nullopt, "meters"}, {"p", 0.99, Range{0.0, 1.0}, nullptr}},
     {{"x", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.5}}}, {"y", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.5}}}},
     {{"x", "fit_gaussian", std::nullopt, std::nullopt, "additive"}, {"y", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V2,
     {}},
    {"uav/waypoint_arrival", "Waypoint Arrival",
     "eventually[0, {deadline}](waypoint_distance < {tolerance})",
     {{"deadline", 20.0, std::nullopt, "seconds"}, {"tolerance", 1.0, std::nullopt, "meters"}, {"p", 0.95, Range{0.0, 1.0}, nullptr}},
     {{"waypoint_distance", "Gaussian", "additive", {{"mean", 0.0}, {"std_dev", 0.2}}}},
     {{"waypoint_distance", "fit_gaussian", std::nullopt, std::nullopt, "additive"}},
     V1,
     {}},
    };
    return kTable;
}

// Looks up a template's TOML text among the compiled-in entries and parses it. Either failure is
// recorded with the template's name and an empty record is returned, because googletest's fatal
// assertions can't be used in a function that returns a value. The caller goes on with that
// record, so its own checks are what stop the test.
SpecTemplate read_embedded(const std::string& name) {
    // Table names have no ending while library keys do: `uav/geofence` is looked up as
    // `uav/geofence.toml`.
    const auto entry = embedded_spec_lookup(name + ".toml");
    if (!entry) {
        ADD_FAILURE() << name << ".toml is not in the library";
        return {};
    }
    auto read = spec_from_toml(entry->bytes);
    if (!read) {
        ADD_FAILURE() << name << ": " << read.error().message();
        return {};
    }
    // Moves the record out of the result. A plain `return *read` would copy it, since the
    // dereferenced value is not a local variable that the language moves by itself.
    return std::move(*read);
}

// Comparing the whole lists in order catches a missing, an extra, a repeated and a misplaced name
// at once. It ties the table to the library in both directions, which the per-template test alone
// could not do: that one walks the table and would never see a template that has no row.
TEST(Catalog, NamesAreTheTemplatesInByteOrder) {
    std::vector<std::string> expected;
    for (const auto& t : expected_templates()) expected.emplace_back(t.name);
    EXPECT_EQ(library_spec_names(), expected);
    // Guards against a template vanishing from the library and from the table together, which the
    // comparison above would accept.
    EXPECT_EQ(expected.size(), 54u);
}

// Checks the raw keys of the library, which hold more than templates: the 54 `.toml` files, the
// overview and the bibliography make 56. The count is asserted fatally because the lines after it
// read particular positions in the list.
TEST(Catalog, KeysAreTheTemplatesTheOverviewAndTheBibliography) {
    std::vector<std::string> keys;
    for (const auto& e : spec_library()) keys.emplace_back(e.key);
    ASSERT_EQ(keys.size(), 56u);
    // First in byte order because the upper-case `R` (0x52) sorts before every lower-case letter,
    // and the template keys begin with lower-case domain names.
    EXPECT_EQ(keys.front(), "README.md");
    const auto bib = std::find(keys.begin(), keys.end(), "references.bib");
    ASSERT_NE(bib, keys.end());
    // The bibliography has no directory, so it sorts among the domains: `power/` comes before it
    // because `p` is less than `r`, and `robotics/` after it because `re` is less than `ro`. The
    // two neighbours are the last power template and the first robotics one, so a template added
    // at either edge changes these lines.
    EXPECT_EQ(*(bib - 1), "power/voltage_band.toml");
    EXPECT_EQ(*(bib + 1), "robotics/goal_reaching.toml");
}

// Parses each template and compares it field by field with its table row. Where the table has a
// list, the test compares the size and then looks up each expected entry, which together rule out
// missing and extra entries. An `ASSERT` that fails leaves the whole test, so the templates after
// it and the two totals at the end are not checked in that run; an `EXPECT` lets the walk go on.
TEST(Catalog, EveryTemplateHoldsTheCataloguedValues) {
    // Totals over all templates. The table has no columns for signal variables, so these sums are
    // what notices a variable or a unit that was added to or dropped from a file.
    std::size_t variables = 0, with_unit = 0;
    for (const ExpectedTemplate& x : expected_templates()) {
        // Adds the template's name to every failure reported until the end of this round of the
        // loop. Without it, a message such as a size mismatch would not tell which of the 54
        // templates it came from.
        SCOPED_TRACE(x.name);
        const SpecTemplate t = read_embedded(x.name);
        const std::string name = x.name;
        EXPECT_EQ(t.metadata.name, x.display_name);
        // The domain must repeat the directory of the key: for `uav/geofence` the slash is at
        // index 3, so the first three characters, `uav`, are expected.
        EXPECT_EQ(t.metadata.domain, name.substr(0, name.find('/')));
        // Being present is not enough here: an empty description fails as well. For variables and
        // parameters further down, only presence is asked for.
        EXPECT_TRUE(t.metadata.description && !t.metadata.description->empty());
        ASSERT_TRUE(t.metadata.references);
        // At least one and at most three references. The table does not list them, so their number
        // is bounded but their content is not compared.
        EXPECT_GE(t.metadata.references->size(), 1u);
        EXPECT_LE(t.metadata.references->size(), 3u);

        ASSERT_TRUE(t.variables);
        EXPECT_GE(t.variables->size(), 1u);
        EXPECT_LE(t.variables->size(), 3u);
        for (const auto& [v, def] : *t.variables) {
            EXPECT_TRUE(def.description) << v;
            ++variables;
            // Adds 1 when the variable states a unit and 0 when it does not. A missing unit is no
            // failure in itself, as some signals have none; only the total is fixed.
            with_unit += def.unit.has_value();
        }

        EXPECT_EQ(t.formulas.deterministic, x.deterministic);
        // Both formulas of a file must state the same property, so the probabilistic one is
        // rebuilt by wrapping the expected text. For networking/availability it becomes `P >=
        // {p}(always[0, {T}](link_up > 0.5))`. The conversion to `std::string` is needed because
        // two C strings can't be joined with `+`.
        EXPECT_EQ(t.formulas.probabilistic, "P >= {p}(" + std::string(x.deterministic) + ")");

        // Together with the lookup of each expected name below, equal sizes mean that the file has
        // no parameter the table lacks.
        EXPECT_EQ(t.parameters.size(), x.params.size());
        // The file lists the parameters in the table's order, and the record
        // keeps the file's order.
        std::vector<std::string> record_order, table_order;
        // The names are collected by walking the record itself, so this compares the order its
        // container keeps. A container that sorted its keys would fail here: controls/overshoot
        // begins with `max_overshoot`, then `step_amplitude`, then `T`.
        for (const auto& [param, def] : t.parameters) record_order.push_back(param);
        for (const ExpectedParam& p : x.params) table_order.emplace_back(p.name);
        EXPECT_EQ(record_order, table_order);
        // The raw text is searched as well as the parsed record, so that the order in the file is
        // confirmed independently of the reader. If only the list comparison above fails, the
        // reader changed the order; if this search fails too, the file did.
        const std::string_view bytes = embedded_spec_lookup(name + ".toml")->bytes;
        // Where the last parameter was found. Each search starts there, so a parameter whose line
        // stands only before that point is not found and is reported as out of order.
        std::size_t previous = 0;
        for (const ExpectedParam& p : x.params) {
            // The leading newline makes the name match from the start of its line. In
            // controls/peak_time, searching for `p = {` alone would already hit the end of `t_p =
            // {`, long before the line of `p`. It also fixes the layout of the files: each
            // parameter is an inline table that starts its line, with one space on each side of
            // the equals sign.
            std::string line = "\n";
            line.append(p.name).append(" = {");
            const std::size_t at = bytes.find(line, previous);
            EXPECT_NE(at, std::string_view::npos) << p.name << " out of order";
            // After a miss the old position is kept, so one misplaced parameter is reported
            // without making the searches for the later ones start from `npos`.
            if (at != std::string_view::npos) previous = at;
        }
        // A second walk for the values, separate from the one for the order, so that an order
        // failure is still followed by the comparison of each parameter.
        for (const ExpectedParam& p : x.params) {
            SCOPED_TRACE(p.name);
            const auto it = t.parameters.find(p.name);
            ASSERT_NE(it, t.parameters.end());
            EXPECT_EQ(it->second.type, "float");
            // Compared exactly, with no tolerance. This works because the table and the file write
            // the same decimal, such as 33.3, and both are expected to become the same nearest
            // double.
            EXPECT_EQ(it->second.default_value, p.default_value);
            EXPECT_EQ(it->second.range, p.range);
            // The null pointer is turned into an empty optional first, because a `std::string`
            // can't be built from it. A parameter without a unit in the table must then have none
            // in the file, and an empty string there would not count as none.
            EXPECT_EQ(it->second.unit, p.unit ? std::optional<std::string>(p.unit) : std::nullopt);
            EXPECT_TRUE(it->second.description);
        }

        ASSERT_TRUE(t.noise);
        // The size is compared first because the loop only looks up expected signals; noise on a
        // further signal in the file would otherwise go unnoticed.
        EXPECT_EQ(t.noise->size(), x.noise.size());
        for (const ExpectedNoise& n : x.noise) {
            SCOPED_TRACE(n.signal);
            const auto it = t.noise->find(n.signal);
            ASSERT_NE(it, t.noise->end());
            EXPECT_EQ(it->second.model, n.model);
            EXPECT_EQ(it->second.interaction, n.interaction);
            EXPECT_EQ(it->second.params.size(), n.params.size());
            for (const auto& [key, value] : n.params) {
                const auto p = it->second.params.find(key);
                ASSERT_NE(p, it->second.params.end()) << key;
                // The value is a general JSON one, so its kind is asserted before the number
                // inside it is read.
                ASSERT_EQ(p->second.kind, json::Value::Kind::Number) << key;
                // Equality of value is not enough: the number must have been read as a float. TOML
                // tells `0` from `0.0`, and the catalog expects the second form for a mean of
                // zero.
                EXPECT_EQ(p->second.number.kind, json::Number::Kind::Float) << key;
                EXPECT_EQ(p->second.number.f, value) << key;
            }
        }

        ASSERT_TRUE(t.noise_fit);
        EXPECT_EQ(t.noise_fit->size(), x.noise_fit.size());
        for (const ExpectedFit& f : x.noise_fit) {
            const auto it = t.noise_fit->find(f.signal);
            ASSERT_NE(it, t.noise_fit->end()) << f.signal;
            // Compares all four fields at once, so an unexpected `k` or `max_iters` fails just
            // like a wrong algorithm. The parentheses around the braces are needed: the
            // preprocessor would otherwise split the macro's arguments at the commas inside them.
            EXPECT_EQ(it->second, (NoiseFitDef{f.algorithm, f.k, f.max_iters, f.interaction})) << f.signal;
        }

        ASSERT_TRUE(t.verification);
        // Each block is compared whole with the row's settings. An optional that is empty is
        // unequal to any plain value, so a file that leaves out a block fails here too.
        EXPECT_EQ(t.verification->smc, x.settings.smc);
        EXPECT_EQ(t.verification->sprt, x.settings.sprt);
        EXPECT_EQ(t.verification->ams, x.settings.ams);
        // The sequential test's alternative is the template's own threshold.
        EXPECT_EQ(t.verification->sprt->p1, t.parameters.at("p").default_value);

        // A template without variants must leave the section out, and there is nothing more to
        // compare, so the loop moves on to the next template.
        if (x.variants.empty()) {
            EXPECT_FALSE(t.variants);
            continue;
        }
        ASSERT_TRUE(t.variants);
        EXPECT_EQ(t.variants->size(), x.variants.size());
        // Checks that a variant changes exactly what the table says: each optional part is either
        // compared or required to be absent.
        for (const ExpectedVariant& v : x.variants) {
            SCOPED_TRACE(v.name);
            const auto it = t.variants->find(v.name);
            ASSERT_NE(it, t.variants->end());
            const VariantDef& d = it->second;
            EXPECT_TRUE(d.description && !d.description->empty());
            // No variant in the catalog replaces the template's noise, which is why the table has
            // no column for it. A variant that did would need one, and this line would have to
            // give way to a comparison.
            EXPECT_FALSE(d.noise);
            // A variant either gives both formulas or none. In controls/overshoot, `step_down`
            // swaps the terms to `reference - output` and has to state both forms, while `step_up`
            // keeps the template's formulas and must not repeat them.
            if (v.deterministic) {
                ASSERT_TRUE(d.formulas);
                EXPECT_EQ(d.formulas->deterministic, v.deterministic);
                EXPECT_EQ(d.formulas->probabilistic, v.probabilistic);
            } else {
                EXPECT_FALSE(d.formulas);
            }
            // With no overrides expected, the parameters must be absent altogether. This
            // `continue` goes to the next variant, not to the next template.
            if (v.defaults.empty()) {
                EXPECT_FALSE(d.parameters);
                continue;
            }
            ASSERT_TRUE(d.parameters);
            // The variant holds only its overrides, not a full copy of the parameters.
            // `normal_band` of power/voltage_band has two entries, `v_min` at 0.95 and `v_max` at
            // 1.05, although the template has four parameters; repeating `T` or `p` there would
            // make the count 4 and fail.
            EXPECT_EQ(d.parameters->size(), v.defaults.size());
            for (const auto& [param, value] : v.defaults) {
                const auto p = d.parameters->find(param);
                ASSERT_NE(p, d.parameters->end()) << param;
                EXPECT_EQ(p->second.default_value, value) << param;
            }
        }
    }
    // Summed over the 54 templates, each of which has one to three variables. Adding or removing a
    // template or a variable means updating this number, and the next one when units are involved.
    EXPECT_EQ(variables, 70u);
    EXPECT_EQ(with_unit, 37u);
}

}  // namespace
}  // namespace korvel::spec_builder
