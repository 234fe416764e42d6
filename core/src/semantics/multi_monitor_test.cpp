/*
 * Exercises a group of monitors through updates, removal, reset and failure. The tests use
 * compiled formulas and one hand-written root node, which shows that a monitor can report a
 * probability as well as a verdict. Expected values come from one update at time 0, so windows
 * reaching to time 1 are still open.
 */
#include "semantics/multi_monitor.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;
using Pairs = std::vector<std::pair<std::string_view, double>>;

StreamMonitor compiled(Formula f) { return std::move(compile_stream_monitor(f)).value(); }

TEST(MultiMonitor, EntriesKeepInsertionOrderAndDuplicates) {
    MultiMonitor mm;
    mm.add("a", compiled(gt0("x")));
    mm.add("b", compiled(Formula::eventually({0, 1}, gt0("y"))));
    mm.add("a", compiled(gt0("y")));
    ASSERT_EQ(mm.size(), 3u);

    auto r = mm.update(Pairs{{"x", 1}, {"y", -2}}, 0);
    ASSERT_TRUE(r.ok());
    // The window of the second entry is still open after y = -2: a later sample can raise the
    // maximum but not lower it, hence the bounds -2 and infinity.
    EXPECT_EQ(*r, (std::vector<StreamVerdict>{StreamVerdict::Exact(1), StreamVerdict::Pending(-2, kInf),
                                              StreamVerdict::Exact(-2)}));
    EXPECT_TRUE(mm.remove("a"));
    ASSERT_EQ(mm.size(), 2u);
    EXPECT_EQ(mm.entries()[0].id, "b");
    EXPECT_EQ(mm.entries()[1].id, "a");
    EXPECT_FALSE(mm.remove("c"));
    // One "a" entry is left here, but a plain predicate monitor has no probability.
    EXPECT_FALSE(mm.probability("a"));
    EXPECT_FALSE(mm.probability("c"));
}

TEST(MultiMonitor, AFailingEntryDoesNotStopTheOthers) {
    MultiMonitor mm;
    mm.add("div", compiled(Formula::predicate(Expr::binary(BinaryOp::Div, Expr::variable("x"), Expr::variable("y")),
                                              Comparison::Greater, Expr::literal(0))));
    mm.add("missing", compiled(gt0("z")));
    mm.add("ok", compiled(gt0("x")));
    auto r = mm.update(Pairs{{"x", 1}, {"y", 0}}, 0);
    ASSERT_FALSE(r.ok());
    // The second entry fails too, for lack of z; the error returned is that of the earlier entry.
    EXPECT_EQ(r.error().message(), "division by zero while evaluating `x / y`");
    // Every entry that could advance did: the same time is now refused by
    // the first and last entries, while the entry that missed z is still free.
    EXPECT_EQ(stream_update(mm.entries()[2].monitor, Pairs{{"x", 1}}, 0).error().kind(),
              ErrorKind::NonIncreasingTime);
    EXPECT_FALSE(mm.entries()[1].monitor.last_time());
    mm.reset();
    EXPECT_FALSE(mm.entries()[0].monitor.last_time());
    EXPECT_FALSE(mm.entries()[2].monitor.last_time());
}

/// A root of another kind over trees of the body, as an ensemble monitor of
/// a probabilistic formula builds one: the share of trees whose verdict holds.
class ShareNode final : public StreamNode {
public:
    // Takes ownership of the trees, which share the slots passed to update() but each keep their
    // own window state.
    explicit ShareNode(std::vector<std::unique_ptr<StreamNode>> trees) : trees_(std::move(trees)) {}
    Result<StreamVerdict> update(double time, std::span<const double> slots) override {
        std::size_t holds = 0;
        for (auto& tree : trees_) {
            auto r = tree->update(time, slots);
            // An error leaves the later trees without this sample and share_ at its previous
            // value.
            if (!r) return r;
            // A pending verdict counts as soon as its lower bound reaches 0, since the formula can
            // then no longer turn negative.
            if (r->lower >= 0) ++holds;
        }
        share_ = static_cast<double>(holds) / static_cast<double>(trees_.size());
        // With three trees, two that hold give 0.67 and a verdict of infinity; one gives 0.33 and
        // minus infinity.
        return StreamVerdict::Exact(*share_ >= 0.5 ? kInf : -kInf);
    }
    void reset() override {
        for (auto& tree : trees_) tree->reset();
        share_.reset();
    }
    std::optional<double> last_probability() const override { return share_; }

private:
    std::vector<std::unique_ptr<StreamNode>> trees_;
    std::optional<double> share_;
};

TEST(MultiMonitor, AnotherRootKindPlugsIntoTheStreamMonitor) {
    const Formula body = Formula::eventually({0, 1}, gt0("x"));
    ASSERT_TRUE(check_monitorable(body).ok());
    NameList names = monitored_names(body);
    std::vector<std::unique_ptr<StreamNode>> trees;
    // The same name list must serve the trees and the StreamMonitor below, so that both agree on
    // the slot of each variable.
    for (int i = 0; i < 3; ++i) trees.push_back(std::move(build_stream_node(body, *names)).value());

    MultiMonitor mm;
    mm.add("share", StreamMonitor(names, std::make_unique<ShareNode>(std::move(trees))));
    mm.add("plain", compiled(gt0("x")));
    EXPECT_FALSE(mm.probability("share"));
    auto r = mm.update(Pairs{{"x", 2}}, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0], StreamVerdict::Exact(kInf));
    // With x = 2 each tree has the lower bound 2, so 3 of 3 hold.
    EXPECT_EQ(mm.probability("share"), 1.0);
    EXPECT_FALSE(mm.probability("plain"));
    mm.reset();
    EXPECT_FALSE(mm.probability("share"));
    EXPECT_FALSE(mm.entries()[0].monitor.last_time());
}

TEST(MultiMonitor, EmptyUpdatesNothing) {
    MultiMonitor mm;
    // Even a NaN time is accepted, because there is no entry to check it.
    auto r = mm.update(Pairs{}, std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace korvel::semantics
