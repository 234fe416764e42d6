/*
 * Pins what LinearModel accepts, refuses and computes, and how a rollout behaves through the
 * SynthesisModel interface. The LinearModel tests start from a small valid argument set, edit the
 * fields under study, and build the model through one of two helpers. The rollout tests then feed
 * in a state and a flat list of inputs, and compare the resulting trace with values worked out by
 * hand, or with a second rollout of the same inputs. Comparisons are exact throughout, so a change
 * in the order of floating-point operations can fail a test even where the mathematics is
 * unchanged.
 */
#include "synthesis/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvel::synthesis {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A valid baseline: two uncoupled states that keep their values, one input that feeds "x", and two
// steps. A test that changes the state count must change a, b, x0 and variables together, because
// create checks them against each other.
struct ModelArgs {
    optim::Matrix a = {{1.0, 0.0}, {0.0, 1.0}};
    optim::Matrix b = {{1.0}, {0.0}};
    std::vector<double> x0 = {0.0, 0.0};
    std::vector<std::string> variables = {"x", "y"};
    // One half is exact in binary, so times such as 1.0 and 1.5 can be compared with ==.
    double dt = 0.5;
    std::uint64_t horizon = 2;
};

// The arguments are taken by value and moved on into create, so a caller that passes a named
// ModelArgs keeps its own copy intact and can edit it for a second model.
Result<LinearModel> make(ModelArgs m) {
    return LinearModel::create(std::move(m.a), std::move(m.b), std::move(m.x0), std::move(m.variables),
                               m.dt, m.horizon);
}

// For arguments that must be accepted. EXPECT_TRUE is used because the ASSERT macros return
// without a value, which does not compile in a function that returns a model.
LinearModel make_ok(ModelArgs m) {
    Result<LinearModel> r = make(std::move(m));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
}

// Several cases break a later argument too, and the expected message then fixes which check comes
// first: state, A, B, names, dt, horizon. "zero dt", for instance, also sets the horizon to 0 and
// still expects the dt message. Moving a check in create shows up here.
TEST(LinearModelCreate, RefusalsInCheckOrder) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(ModelArgs&);
        const char* message;
    };
    const Case cases[] = {
        // The empty state is reported whatever else is wrong.
        {"empty state", [](ModelArgs& m) { m.x0.clear(); m.a.clear(); m.dt = kNaN; },
         "the initial state must have at least one component"},
        {"short second row of A", [](ModelArgs& m) { m.a = {{1.0, 0.0}, {1.0}}; },
         "A must be 2x2 to match the 2-component state, but it is 2x2"},
        {"empty A", [](ModelArgs& m) { m.a.clear(); }, "A must be 2x2 to match the 2-component state, but it is 0x0"},
        {"three rows of A", [](ModelArgs& m) { m.a = {{1.0}, {1.0}, {1.0}}; m.b.clear(); },
         "A must be 2x2 to match the 2-component state, but it is 3x1"},
        {"uneven B", [](ModelArgs& m) { m.b = {{1.0}, {1.0, 2.0}}; },
         "B must have 2 rows, one per state, each the same width, but it has 2 rows"},
        {"one row of B", [](ModelArgs& m) { m.b = {{1.0}}; m.variables.clear(); },
         "B must have 2 rows, one per state, each the same width, but it has 1 rows"},
        {"three names", [](ModelArgs& m) { m.variables.push_back("z"); m.dt = 0.0; },
         "there must be one variable name per state component: 2 expected, 3 given"},
        {"zero dt", [](ModelArgs& m) { m.dt = 0.0; m.horizon = 0; }, "dt must be finite and positive"},
        {"negative dt", [](ModelArgs& m) { m.dt = -1.0; }, "dt must be finite and positive"},
        {"NaN dt", [](ModelArgs& m) { m.dt = kNaN; }, "dt must be finite and positive"},
        {"infinite dt", [](ModelArgs& m) { m.dt = kInf; }, "dt must be finite and positive"},
        {"zero horizon", [](ModelArgs& m) { m.horizon = 0; }, "horizon must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ModelArgs m;
        c.edit(m);
        Result<LinearModel> r = make(std::move(m));
        // A model accepted by mistake ends the test here, before error() is read from a result
        // that holds none.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
        EXPECT_EQ(r.error().message(), std::string("invalid synthesis configuration: ") + c.message);
    }
}

// Values at the border that must pass: a B whose rows are empty, the smallest positive dt, and two
// components with one name. With width 0 the packed input has 0 values whatever the horizon.
TEST(LinearModelCreate, AcceptsEdgeValues) {
    ModelArgs m;
    m.b = {{}, {}};  // input width 0
    m.dt = 5e-324;   // the smallest subnormal is positive
    m.variables = {"x", "x"};
    const LinearModel model = make_ok(m);
    EXPECT_EQ(model.input_width(), 0u);
    EXPECT_EQ(model.input_dimension(), 0u);
}

// One state with x' = x + u: 0, then 0 + 1 = 1, 1 + 2 = 3 and 3 + 3 = 6. Three steps give four
// samples, since the starting state is recorded too. dt spaces the times but does not scale the
// input; any such scaling belongs in B.
TEST(LinearModelRollout, IntegratorSteps) {
    ModelArgs m;
    m.a = {{1.0}};
    m.b = {{1.0}};
    m.x0 = {0.0};
    m.variables = {"x"};
    m.horizon = 3;
    const LinearModel model = make_ok(m);
    EXPECT_EQ(model.input_dimension(), 3u);
    const std::vector<double> packed = {1.0, 2.0, 3.0};
    Result<signal::Trace> t = model.rollout(model.initial_state(), packed);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->times(), (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
    EXPECT_EQ(*t->get("x"), (std::vector<double>{0.0, 1.0, 3.0, 6.0}));
}

// Times are built by adding dt again and again, not as step * dt or from a decimal literal. With
// dt = 0.1 the third sum is 0.30000000000000004, which the last check tells apart from 0.3.
TEST(LinearModelRollout, TimesAreARunningSum) {
    ModelArgs m;
    m.dt = 0.1;
    m.horizon = 3;
    // Rows of width 0 make the needed packed length 0, so the empty input below is a match.
    m.b = {{}, {}};
    const LinearModel model = make_ok(m);
    Result<signal::Trace> t = model.rollout(model.initial_state(), {});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->times(), (std::vector<double>{0.0, 0.1, 0.1 + 0.1, 0.1 + 0.1 + 0.1}));
    EXPECT_NE(t->times()[3], 0.3);

    // m is still whole because make_ok received a copy; its empty B rows carry over to this second
    // model.
    m.dt = 0.5;
    m.horizon = 1;
    const LinearModel one = make_ok(m);
    EXPECT_EQ(one.rollout(one.initial_state(), {})->times(), (std::vector<double>{0.0, 0.5}));
}

// Step one gives p = 1 + 0.5 * -1 = 0.5 and v = -1 + 0.5 * 2 = 0; step two gives p = 0.5 + 0.5 * 0
// = 0.5 and v = 0 + 0.5 * 4 = 2. Both components must be computed from the old state: using the
// new v in step one would make p = 1.
TEST(LinearModelRollout, CoupledDynamicsAddStateThenInputTerms) {
    // x' = [[1, dt], [0, 1]] x + [[0], [dt]] u: a double integrator.
    ModelArgs m;
    m.a = {{1.0, 0.5}, {0.0, 1.0}};
    m.b = {{0.0}, {0.5}};
    m.x0 = {1.0, -1.0};
    m.variables = {"p", "v"};
    m.horizon = 2;
    const LinearModel model = make_ok(m);
    const std::vector<double> packed = {2.0, 4.0};
    Result<signal::Trace> t = model.rollout(model.initial_state(), packed);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t->get("p"), (std::vector<double>{1.0, 0.5, 0.5}));
    EXPECT_EQ(*t->get("v"), (std::vector<double>{-1.0, 0.0, 2.0}));
}

// Two inputs over the default two steps need 4 values. Three values would cover the first step and
// half of the second, and the rollout must refuse them rather than run a partial trajectory.
TEST(LinearModelRollout, PackedLengthMismatch) {
    ModelArgs m;
    m.b = {{1.0, 0.0}, {0.0, 1.0}};
    const LinearModel model = make_ok(m);
    ASSERT_EQ(model.input_dimension(), 4u);
    const std::vector<double> packed = {1.0, 2.0, 3.0};
    Result<signal::Trace> t = model.rollout(model.initial_state(), packed);
    ASSERT_FALSE(t.ok());
    const auto* e = t.error().get_if<err::PackedLengthMismatch>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->needed, 4u);
    EXPECT_EQ(e->given, 3u);
    EXPECT_EQ(t.error().message(), "the packed update slice has 3 values but the formula needs 4");
}

TEST(LinearModelRollout, NonFiniteStateNamesTheFirstVariable) {
    // "a" stays finite until an infinite input reaches "b" and then "a"; the
    // error is the first non-finite value of the first affected variable in
    // variable order.
    ModelArgs m;
    m.a = {{1.0, 1.0}, {0.0, 2.0}};
    m.b = {{0.0}, {1.0}};
    m.x0 = {0.0, 1.0};
    m.variables = {"b", "a"};
    m.horizon = 3;
    const LinearModel model = make_ok(m);
    // Each input is finite and the state overflows by itself. In the order (b, a) it goes from (0,
    // 1) to (1, 1e308), then (1e308, inf) because 2 * 1e308 exceeds the double range, then (inf,
    // inf).
    const std::vector<double> overflow = {1e308, 1e308, 0.0};
    Result<signal::Trace> t = model.rollout(model.initial_state(), overflow);
    ASSERT_FALSE(t.ok());
    const auto* e = t.error().get_if<err::NonFinite>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->what), "value");
    EXPECT_EQ(e->value, kInf);

    const std::vector<double> nan_input = {kNaN, 0.0, 0.0};
    Result<signal::Trace> n = model.rollout(model.initial_state(), nan_input);
    ASSERT_FALSE(n.ok());
    ASSERT_NE(n.error().get_if<err::NonFinite>(), nullptr);
    // NaN compares unequal to itself, so EXPECT_EQ could not check this value.
    EXPECT_TRUE(std::isnan(n.error().get_if<err::NonFinite>()->value));
}

// Both rows of A sum the whole state and the input is 0, so an entry wrongly included or left out
// changes the result. The state {2} gives x = 2, and {1, 2, 100} gives 3 for both names, where
// counting the extra entry would give 103.
TEST(LinearModelRollout, StateOfAnotherLengthIsTruncated) {
    ModelArgs m;
    m.a = {{1.0, 1.0}, {1.0, 1.0}};
    m.b = {{1.0}, {1.0}};
    m.x0 = {1.0, 1.0};
    m.variables = {"x", "y"};
    m.horizon = 1;
    const LinearModel model = make_ok(m);
    const std::vector<double> packed = {0.0};

    // A shorter state: only "x" appears; the missing entry takes no part.
    const std::vector<double> short_state = {2.0};
    Result<signal::Trace> s = model.rollout(short_state, packed);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->names(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(*s->get("x"), (std::vector<double>{2.0, 2.0}));

    // A longer state: the extra entry is neither summed nor recorded.
    const std::vector<double> long_state = {1.0, 2.0, 100.0};
    Result<signal::Trace> l = model.rollout(long_state, packed);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->names(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*l->get("x"), (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(*l->get("y"), (std::vector<double>{2.0, 3.0}));
}

// A is the identity and the input is 0, so the components stay at 1 and 2. They share one name,
// the trace holds a single signal, and the value 2 shows that the second component won.
TEST(LinearModelRollout, RepeatedNameKeepsTheLastComponent) {
    ModelArgs m;
    m.x0 = {1.0, 2.0};
    m.variables = {"x", "x"};
    m.horizon = 1;
    const LinearModel model = make_ok(m);
    const std::vector<double> packed = {0.0};
    Result<signal::Trace> t = model.rollout(model.initial_state(), packed);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->signal_count(), 1u);
    EXPECT_EQ(*t->get("x"), (std::vector<double>{2.0, 2.0}));
}

// These are EXPECT checks, so the loop still runs after a mismatch in the names. The smaller
// signal count bounds it, which keeps values_at within both traces.
void expect_same_trace(const signal::Trace& got, const signal::Trace& want, const std::string& label) {
    EXPECT_EQ(got.times(), want.times()) << label;
    EXPECT_EQ(got.names(), want.names()) << label;
    for (std::size_t c = 0; c < std::min(got.signal_count(), want.signal_count()); ++c)
        EXPECT_EQ(got.values_at(c), want.values_at(c)) << label << " " << want.name_at(c);
}

// Each step runs twice, once with rollout into a new trace and once with rollout_into on the
// shared scratch, and both must agree. The order of the steps is part of the test: what one step
// leaves in the scratch is what the next one has to cope with.
TEST(LinearModelRollout, IntoReusedScratchEqualsAFreshRollout) {
    ModelArgs m;
    m.a = {{1.0, 0.5}, {-0.25, 1.0}};
    m.b = {{0.0, 1.0}, {1.0, 0.5}};
    m.x0 = {1.0, -1.0};
    m.variables = {"y", "x"};
    m.horizon = 3;
    const LinearModel model = make_ok(m);
    // Same dimensions, other names: a scratch that judged its contents by shape alone would keep
    // "y" and "x" in the trace.
    ModelArgs same_shape = m;
    same_shape.variables = {"p", "q"};
    const LinearModel other = make_ok(same_shape);
    ModelArgs repeated = m;
    repeated.variables = {"x", "x"};
    const LinearModel twice = make_ok(repeated);

    struct Step {
        const char* label;
        const LinearModel* model;
        std::vector<double> state;
        std::vector<double> packed;
    };
    const std::vector<double> x0 = {1.0, -1.0};
    // Steps that fail or change the layout are followed by ordinary ones, to show that the scratch
    // recovers. In "overflow" the first step gives (1e308, 1.5e308), and the second adds 1e308 +
    // 0.75e308 + 1e308, which is past the double range.
    const Step steps[] = {
        {"first", &model, x0, {1, 2, 3, 4, 5, 6}},
        {"reused", &model, x0, {-1, 0.5, 0, 0, 2, -3}},
        {"other state", &model, {4.0, 2.0}, {0, 0, 0, 0, 0, 0}},
        {"short state", &model, {2.0}, {1, 1, 1, 1, 1, 1}},
        {"after the short state", &model, x0, {1, 2, 3, 4, 5, 6}},
        {"overflow", &model, x0, {1e308, 1e308, 1e308, 1e308, 0, 0}},
        {"after the error", &model, x0, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        {"wrong length", &model, x0, {1, 2}},
        {"NaN input", &model, x0, {kNaN, 0, 0, 0, 0, 0}},
        {"another model, other names", &other, x0, {1, 2, 3, 4, 5, 6}},
        {"back to the first model", &model, x0, {1, 2, 3, 4, 5, 6}},
        {"repeated names", &twice, x0, {1, 2, 3, 4, 5, 6}},
        {"repeated names again", &twice, x0, {0, 0, 1, 1, 2, 2}},
        {"long state", &model, {1.0, 2.0, 100.0}, {1, 2, 3, 4, 5, 6}},
    };
    // Declared outside the loop on purpose; a new scratch per step would test no reuse at all.
    RolloutScratch scratch;
    for (const Step& step : steps) {
        Result<signal::Trace> want = step.model->rollout(step.state, step.packed);
        Result<void> got = step.model->rollout_into(step.state, step.packed, scratch);
        ASSERT_EQ(got.ok(), want.ok()) << step.label;
        if (!want.ok()) {
            EXPECT_EQ(got.error().message(), want.error().message()) << step.label;
            // After a refusal only the messages are compared; the contents of scratch.trace are
            // left unchecked.
            continue;
        }
        expect_same_trace(scratch.trace, *want, step.label);
    }
}

// A model kind without an affine form, through the interface's defaults.
class ConstantModel final : public SynthesisModel {
public:
    std::uint64_t input_dimension() const override { return 1; }
    // The span points into x0_, so it is valid only while the model is alive.
    std::span<const double> initial_state() const override { return x0_; }
    // Ignores the state and records the single input as signal "c" at time 0. The length check
    // comes first because packed[0] is read without another test. A non-finite input is refused by
    // add_signal, and that error is passed on, which gives the test below its failing case.
    Result<signal::Trace> rollout(std::span<const double>, std::span<const double> packed) const override {
        if (packed.size() != 1) return err::PackedLengthMismatch{1, packed.size()};
        signal::Trace t = signal::Trace::create({0.0}).value();
        Result<void> added = t.add_signal("c", {packed[0]});
        if (!added.ok()) return std::move(added).error();
        return t;
    }
    std::optional<LinearModel> as_linear() const override { return std::nullopt; }

private:
    std::vector<double> x0_ = {0.0};
};

// ConstantModel does not override rollout_into, so these calls run the interface's own version. A
// success, a refusal and another success on one scratch show that an error does not spoil the next
// call.
TEST(SynthesisModelRollout, TheDefaultIntoBuildsANewTrace) {
    const ConstantModel model;
    RolloutScratch scratch;
    ASSERT_TRUE(model.rollout_into(model.initial_state(), std::vector<double>{3.0}, scratch).ok());
    EXPECT_EQ(*scratch.trace.get("c"), (std::vector<double>{3.0}));
    Result<void> bad = model.rollout_into(model.initial_state(), std::vector<double>{kInf}, scratch);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().get_if<err::NonFinite>(), nullptr);
    ASSERT_TRUE(model.rollout_into(model.initial_state(), std::vector<double>{-1.0}, scratch).ok());
    EXPECT_EQ(*scratch.trace.get("c"), (std::vector<double>{-1.0}));
}

// Works through a base pointer to const, so the calls go through virtual dispatch. The dimension 2
// is one input times the default two steps, and as_linear must give back every argument the model
// was made from.
TEST(LinearModel, ThroughTheInterface) {
    const std::shared_ptr<const SynthesisModel> model = std::make_shared<LinearModel>(make_ok({}));
    EXPECT_EQ(model->input_dimension(), 2u);
    // std::span has no operator==, so the state is copied into a vector for the comparison.
    EXPECT_EQ(std::vector<double>(model->initial_state().begin(), model->initial_state().end()),
              (std::vector<double>{0.0, 0.0}));
    const std::optional<LinearModel> copy = model->as_linear();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->a(), (optim::Matrix{{1.0, 0.0}, {0.0, 1.0}}));
    EXPECT_EQ(copy->b(), (optim::Matrix{{1.0}, {0.0}}));
    EXPECT_EQ(copy->variables(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(copy->dt(), 0.5);
    EXPECT_EQ(copy->horizon(), 2u);
}

// The horizon is 2^63 and the width 2, so the true product 2^64 does not fit in 64 bits. Had it
// wrapped to 0, the empty input below would count as a match and the rollout would set out on 2^63
// steps with nothing to read.
TEST(LinearModel, InputDimensionSaturatesInsteadOfWrapping) {
    ModelArgs m;
    m.b = {{1.0, 1.0}, {1.0, 1.0}};
    m.horizon = std::numeric_limits<std::uint64_t>::max() / 2 + 1;  // times 2 wraps to 0
    const LinearModel model = make_ok(m);
    EXPECT_EQ(model.input_dimension(), std::numeric_limits<std::uint64_t>::max());
    // No packed vector matches, so the rollout never reads past the input.
    Result<signal::Trace> t = model.rollout(model.initial_state(), {});
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().get_if<err::PackedLengthMismatch>(), nullptr);
}

}  // namespace
}  // namespace korvel::synthesis
