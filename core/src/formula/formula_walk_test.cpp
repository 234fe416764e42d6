#include "formula/formula_walk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::formula {
namespace {

using namespace test_helpers;

// A letter per kind: predicates by their variable's name, operators by one
// letter each; the walk writes "+" when it enters a node and "-" when it
// leaves one.
std::string label(const Formula& f) {
    if (const auto* p = std::get_if<Predicate>(&f.node)) return std::get<Variable>(p->lhs.node).name;
    static constexpr const char* kLetters[] = {"", "N", "A", "O", "I", "G", "F", "U", "X", "S", "H", "E", "P"};
    return kLetters[static_cast<std::size_t>(f.kind())];
}

struct Recorder {
    std::string trace;
    // Which node to skip or stop at, and where stopping happens.
    std::string skip, stop_on_enter, stop_on_leave;

    bool walk(const Formula& f) {
        return walk_formula(
            f,
            [&](const Formula& g) {
                const std::string l = label(g);
                trace += "+" + l;
                if (l == stop_on_enter) return Visit::Stop;
                return l == skip ? Visit::Skip : Visit::Operands;
            },
            [&](const Formula& g) {
                const std::string l = label(g);
                trace += "-" + l;
                return l != stop_on_leave;
            });
    }
};

Formula sample_formula() {
    // ((not a) until[0, 2] (b and c)) or P >= 0.5 (always[0, 1] d)
    return Formula::disjunction(
        Formula::until(iv(0, 2), Formula::negation(gt0("a")), Formula::conjunction(gt0("b"), gt0("c"))),
        Formula::probabilistic(ProbComparison::GreaterEqual, 0.5, Formula::always(iv(0, 1), gt0("d"))));
}

TEST(FormulaWalk, EntersBeforeAndLeavesAfterTheOperandsLeftToRight) {
    struct Case {
        const char* skip;
        const char* stop_on_enter;
        const char* stop_on_leave;
        bool completed;
        const char* trace;
    };
    const Case cases[] = {
        {"", "", "", true, "+O+U+N+a-a-N+A+b-b+c-c-A-U+P+G+d-d-G-P-O"},
        // A skipped node is left at once; its operands are never met.
        {"A", "", "", true, "+O+U+N+a-a-N+A-A-U+P+G+d-d-G-P-O"},
        {"P", "", "", true, "+O+U+N+a-a-N+A+b-b+c-c-A-U+P-P-O"},
        // Stopping ends the walk before anything else is met.
        {"", "A", "", false, "+O+U+N+a-a-N+A"},
        {"", "", "b", false, "+O+U+N+a-a-N+A+b-b"},
        {"", "O", "", false, "+O"},
        {"", "", "O", false, "+O+U+N+a-a-N+A+b-b+c-c-A-U+P+G+d-d-G-P-O"},
    };
    const Formula f = sample_formula();
    for (const Case& c : cases) {
        Recorder r{"", c.skip, c.stop_on_enter, c.stop_on_leave};
        EXPECT_EQ(r.walk(f), c.completed) << c.trace;
        EXPECT_EQ(r.trace, c.trace);
    }
}

TEST(FormulaWalk, ALeafIsEnteredAndLeftOnce) {
    Recorder r;
    EXPECT_TRUE(r.walk(gt0("x")));
    EXPECT_EQ(r.trace, "+x-x");
}

// Results flow up on the caller's stack: the printed form rebuilt from the
// leaves matches the library's own printer.
TEST(FormulaWalk, LeaveCombinesTheOperandsValues) {
    const Formula f = sample_formula();
    std::vector<std::string> values;
    walk_formula(
        f, [](const Formula&) { return Visit::Operands; },
        [&](const Formula& g) {
            if (g.kind() == FormulaKind::Predicate) {
                values.push_back(format_formula(g));
                return true;
            }
            const std::size_t n = g.children().size();
            std::vector<std::string> operands(values.end() - static_cast<std::ptrdiff_t>(n), values.end());
            values.resize(values.size() - n);
            std::string text = label(g) + "(" + operands[0];
            if (n == 2) text += ", " + operands[1];
            values.push_back(text + ")");
            return true;
        });
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], "O(U(N(a > 0), A(b > 0, c > 0)), P(G(d > 0)))");
}

// Chains far deeper than the native stack could walk recursively, growing
// on the left, on the right, and through every kind of operand slot.
TEST(FormulaWalk, DeepChainsAreWalkedWithoutRecursion) {
    constexpr std::size_t kDepth = 1'000'000;
    struct Chain {
        const char* name;
        Formula (*grow)(Formula);
        std::size_t side_leaves;  ///< leaves each level adds beside the chain
    };
    const Chain chains[] = {
        {"not", [](Formula f) { return Formula::negation(std::move(f)); }, 0},
        {"and on the left", [](Formula f) { return Formula::conjunction(std::move(f), gt0("y")); }, 1},
        {"or on the right", [](Formula f) { return Formula::disjunction(gt0("y"), std::move(f)); }, 1},
        {"until on the right", [](Formula f) { return Formula::until(iv(0, 1), gt0("y"), std::move(f)); }, 1},
        {"P", [](Formula f) { return Formula::probabilistic(ProbComparison::Less, 0.5, std::move(f)); }, 0},
    };
    for (const Chain& chain : chains) {
        Formula f = gt0("x");
        for (std::size_t i = 0; i < kDepth; ++i) f = chain.grow(std::move(f));
        std::size_t depth = 0, deepest = 0, entered = 0, left = 0;
        const bool completed = walk_formula(
            f,
            [&](const Formula&) {
                ++entered;
                if (++depth > deepest) deepest = depth;
                return Visit::Operands;
            },
            [&](const Formula&) {
                ++left;
                --depth;
                return true;
            });
        EXPECT_TRUE(completed) << chain.name;
        EXPECT_EQ(deepest, kDepth + 1) << chain.name;
        EXPECT_EQ(entered, left) << chain.name;
        EXPECT_EQ(depth, 0u) << chain.name;
        EXPECT_EQ(entered, kDepth * (1 + chain.side_leaves) + 1) << chain.name;
    }
}

// The table form walks indices in the same order as the tree it lays out.
TEST(FormulaWalk, TableFormWalksIndicesInOrder) {
    // 4 = and(2, 3), 2 = not(0), 3 = leaf, 0 = leaf; 1 is not reachable.
    const OperandIndices table[] = {{}, {}, {{0}, 1}, {}, {{2, 3}, 2}};
    std::string trace;
    const bool completed = walk_tree(
        std::uint32_t{4}, [&](std::uint32_t i) { return table[i]; },
        [&](std::uint32_t i) {
            trace += "+" + std::to_string(i);
            return Visit::Operands;
        },
        [&](std::uint32_t i) {
            trace += "-" + std::to_string(i);
            return true;
        });
    EXPECT_TRUE(completed);
    EXPECT_EQ(trace, "+4+2+0-0-2+3-3-4");
}

}  // namespace
}  // namespace korvel::formula
