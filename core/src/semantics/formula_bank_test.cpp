/*
 * Checks that a bank keeps its entries in order, repeated ids included, and that one failing
 * formula leaves the results around it intact. Both tests run the discrete and the dense evaluator
 * over the same two-sample trace.
 */
#include "semantics/formula_bank.h"

#include <gtest/gtest.h>

#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

Formula gt(const char* name, double c) { return cmp(name, Comparison::Greater, c); }

signal::Trace trace() {
    signal::Trace t = std::move(signal::Trace::create({0, 1})).value();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a Trace.
    EXPECT_TRUE(t.add_signal("x", {3, 1}).ok());
    EXPECT_TRUE(t.add_signal("y", {-2, 5}).ok());
    return t;
}

TEST(FormulaBank, EntriesKeepInsertionOrderAndRepeatedIds) {
    FormulaBank bank;
    EXPECT_EQ(bank.size(), 0u);
    EXPECT_TRUE(bank.robustness(signal::Trace()).empty());
    bank.add("a", gt("x", 0));
    bank.add("b", gt("y", 0));
    // The window [0, 1] covers both samples of y, so the result is max(-2, 5) = 5, while the plain
    // predicate on y reads -2.
    bank.add("a", Formula::eventually({0, 1.0}, gt("y", 0)));
    EXPECT_EQ(bank.ids(), (std::vector<std::string>{"a", "b", "a"}));
    const auto r = bank.robustness(trace());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(*r[0], 3);
    EXPECT_EQ(*r[1], -2);
    EXPECT_EQ(*r[2], 5);
    const auto d = bank.robustness_dense(trace());
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(*d[0], 3);
    EXPECT_EQ(*d[2], 5);
}

TEST(FormulaBank, EveryEntryKeepsItsOwnError) {
    FormulaBank bank;
    bank.add("ok", gt("x", 0));
    bank.add("missing", gt("z", 0));
    // Succeeds in the discrete evaluation but is Unsupported in the dense one.
    bank.add("next", Formula::next(gt("x", 0)));
    const auto r = bank.robustness(trace());
    EXPECT_TRUE(r[0].ok());
    EXPECT_EQ(r[1].error().kind(), ErrorKind::UnknownVariable);
    EXPECT_TRUE(r[2].ok());
    const auto d = bank.robustness_dense(trace());
    EXPECT_EQ(d[1].error().kind(), ErrorKind::UnknownVariable);
    EXPECT_EQ(d[2].error().kind(), ErrorKind::Unsupported);
    const auto empty = bank.robustness(signal::Trace());
    for (const auto& e : empty) EXPECT_EQ(e.error().kind(), ErrorKind::EmptyTrace);
}

}  // namespace
}  // namespace korvel::semantics
