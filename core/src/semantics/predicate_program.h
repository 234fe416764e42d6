// Predicates compiled into programs over column slots.
//
// A predicate `lhs op rhs` becomes one postfix program: the instructions of
// the left term, those of the right term, and a final step that combines the
// two values. Variables are slots into the formula's variable table, bound to
// trace columns once per evaluation, so no name is looked up per sample. The
// program runs over blocks of samples (one instruction over a whole block at
// a time), which keeps the interpretation cost per sample small.
//
// The instructions are those of the streaming programs (expr/opcodes.h) and
// every value comes from the same `op_value`, so the arithmetic is that of
// the expression evaluator, operation for operation. Whenever a block meets a failure (a zero divisor, a missing
// column, an unknown function or a wrong argument count) the predicate is
// re-evaluated from that block on with the expression evaluator itself, so
// the error returned is exactly the one it reports: the first failing sample,
// the left term before the right one, in evaluation order inside a term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "expr/opcodes.h"
#include "formula/formula.h"
#include "signal/trace.h"

namespace korvel::semantics {

/// What the final step of a predicate program computes from l and r.
enum class PredicateOutput : std::uint8_t {
    Robustness,  ///< discrete robustness of the comparison (expr::comparison_robustness)
    Difference,  ///< l - r, the difference the dense evaluator builds on
};

/// Names of the variables a compiled formula reads, in first-use order; the
/// index of a name is its slot.
class VariableTable {
public:
    std::uint32_t slot_of(const std::string& name);
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
};

/// Working memory of predicate programs, reused across calls.
/// One entry of a program's value stack: a block of values, or (p null) one
/// constant for the whole block.
struct ProgramValue {
    const double* p;
    double c;
};

struct ProgramScratch {
    std::vector<double> blocks;
    std::vector<ProgramValue> stack;
};

class PredicateProgram {
public:
    /// Compiles `predicate`, which must outlive the program (its terms are
    /// re-read to report errors). Never fails: errors surface when it runs.
    static PredicateProgram compile(const formula::Predicate& predicate, VariableTable& variables);

    /// Writes out[i], the value at sample first + i, for every i < out.size()
    /// (first + out.size() at most the trace length). `columns` holds, per
    /// variable slot, the column of that name from sample `first` on, or
    /// nullptr when the trace has none.
    Result<void> run(const signal::Trace& trace, std::span<const double* const> columns,
                     PredicateOutput output, std::span<double> out, ProgramScratch& scratch,
                     std::size_t first = 0) const;

    /// Whether both terms are linear (constants, variables, sums and
    /// differences of linear terms, products with a constant factor, a
    /// linear term divided by a constant).
    bool is_linear() const { return linear_; }

    const formula::Predicate& predicate() const { return *predicate_; }

private:
    Result<void> fall_back(const signal::Trace& trace, std::size_t first, std::size_t from, std::size_t to,
                           PredicateOutput output, std::span<double> out) const;

    const formula::Predicate* predicate_ = nullptr;
    std::vector<expr::ExprInstr> code_;  ///< left term, then right term
    std::size_t depth_ = 0;              ///< stack depth the program needs
    bool static_failure_ = false;        ///< a call that can never be evaluated
    bool linear_ = false;
};

}  // namespace korvel::semantics
