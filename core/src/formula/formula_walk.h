// The one walk over a formula: depth first, operands left to right, over an
// explicit stack, so no formula depth (builders and the JSON form have no
// depth limit) exhausts the call stack. Every compiler, evaluator and shape
// test that looks at a formula's operators walks with it, so they all meet
// its nodes, and so its errors, in the same order: a node is entered before
// its operands and left after them. Terms have a walk of their own
// (`walk_term`).
//
// `enter` decides what happens below a node: walk its operands, skip them
// (the node is then left at once, as a leaf), or stop the whole walk.
// Results flow up on a stack of the caller's own: `leave` pops its operands'
// values and pushes its own.
//
// Example (the depth of a formula, counting P's body):
//   std::size_t depth = 0, deepest = 0;
//   walk_formula(f, [&](const Formula&) { deepest = std::max(deepest, ++depth); return Visit::Operands; },
//                [&](const Formula&) { --depth; return true; });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "formula/formula.h"
#include "formula/term_walk.h"  // SmallStack

namespace korvel::formula {

/// What `enter` asks of the walk once it has met a node.
enum class Visit : std::uint8_t {
    Operands,  ///< walk the node's operands, then leave it
    Skip,      ///< leave the node at once, without walking its operands
    Stop,      ///< end the walk here; it returns false
};

/// Walks the tree below `root`, whose nodes are handles (pointers or indices)
/// of type `Node`: `operands_of(node)` lists a node's operands left to right
/// (anything with `size()` and `operator[]`), `enter(node)` returns a `Visit`
/// and `leave(node)` runs after the node's operands; either may end the walk
/// (Stop, or false from `leave`), and the walk then returns false.
///
/// `walk_formula` walks a `Formula`; this form is for a formula already laid
/// out in a table of its own, whose nodes are walked in the same order.
template <class Node, class OperandsOf, class Enter, class Leave>
bool walk_tree(Node root, OperandsOf&& operands_of, Enter&& enter, Leave&& leave) {
    struct Frame {
        Node node;
        std::uint32_t next;  ///< operands walked so far
        bool entered;
    };
    SmallStack<Frame, 32> frames;
    frames.push({root, 0, false});
    while (!frames.empty()) {
        Frame& frame = frames.top();
        if (!frame.entered) {
            frame.entered = true;
            const Visit visit = enter(frame.node);
            if (visit == Visit::Stop) return false;
            if (visit == Visit::Skip) {
                if (!leave(frame.node)) return false;
                frames.pop();
                continue;
            }
        }
        const auto operands = operands_of(frame.node);
        if (frame.next < operands.size()) {
            const Node operand = operands[frame.next++];
            frames.push({operand, 0, false});  // `frame` is stale from here on
            continue;
        }
        if (!leave(frame.node)) return false;
        frames.pop();
    }
    return true;
}

/// Walks `root` and its subformulas (the body of P included, terms not):
/// `enter(f)` before f's operands, returning a `Visit`; `leave(f)` after
/// them, returning false to end the walk. True when the walk ran to the end.
template <class Enter, class Leave>
bool walk_formula(const Formula& root, Enter&& enter, Leave&& leave) {
    return walk_tree(
        &root, [](const Formula* f) { return f->children(); }, [&](const Formula* f) { return enter(*f); },
        [&](const Formula* f) { return leave(*f); });
}

/// The operands of a node of a formula laid out as a table: up to two
/// indices, left to right.
struct OperandIndices {
    std::array<std::uint32_t, 2> items{};
    std::size_t count = 0;

    std::uint32_t operator[](std::size_t i) const { return items[i]; }
    std::size_t size() const { return count; }
};

}  // namespace korvel::formula
