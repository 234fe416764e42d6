// Compiled expression programs: an operator-free subformula (predicates and
// their Boolean combinations) turned once into a flat postfix program over
// numbered variable slots, then run against the current slot values at every
// streaming update without walking the tree and without allocating.
//
// The term compiler here is the only one: the offline block programs of
// predicates (semantics/predicate_program.h) compile their terms with it too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "error.h"
#include "expr/opcodes.h"
#include "formula/formula.h"

namespace korvel::expr {

struct ExprProgram {
    std::vector<ExprInstr> instructions;
    std::vector<std::string> division_texts;  ///< read only to build an error
    std::vector<double> stack;                ///< sized once to the maximum depth
};

/// Compiles a predicate, or a Not/And/Or/Implies of such subformulas, against
/// the slot names (slot i holds names[i]); allocates the program's stack.
Result<ExprProgram> compile_atomic_formula(const formula::Formula& subformula,
                                           std::span<const std::string> names);

/// Appends the code of one arithmetic term to `program`.
Result<void> compile_expr_term(const formula::Expr& term, std::span<const std::string> names,
                               ExprProgram& program);

/// Where the term compiler finds the slot of a variable: a non-owning
/// reference to a callable `(const std::string&) -> std::optional<std::uint64_t>`,
/// empty for a variable without a slot.
class SlotOf {
public:
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, SlotOf>)
    SlotOf(F& find)  // NOLINT: implicit by design
        : context_(&find), call_([](void* c, const std::string& name) -> std::optional<std::uint64_t> {
              return (*static_cast<F*>(c))(name);
          }) {}

    std::optional<std::uint64_t> operator()(const std::string& name) const { return call_(context_, name); }

private:
    void* context_;
    std::optional<std::uint64_t> (*call_)(void*, const std::string&);
};

/// Appends the postfix code of `term` to `code`: operands left to right, then
/// the operator. `division_texts`, when given, receives the error text of
/// every `/` and `%`, which their instructions index. The term is walked as
/// the term evaluator walks it (formula/term_walk.h), so errors come in the
/// order it meets them: UnknownVariable for a variable without a slot;
/// UnknownFunction or ArityMismatch for a call, checked before its
/// arguments are compiled.
Result<void> append_term_code(const formula::Expr& term, SlotOf slot_of, std::vector<ExprInstr>& code,
                              std::vector<std::string>* division_texts);

/// The largest stack depth the instruction list reaches.
std::size_t program_stack_depth(std::span<const ExprInstr> instructions);

/// Runs the program over the slot values; the value left at the stack bottom,
/// or DivisionByZero.
Result<double> run_expr_program(ExprProgram& program, std::span<const double> slots);

}  // namespace korvel::expr
