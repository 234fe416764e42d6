// The two phases of the simplex over a program's relaxation, the ladder of
// pivot rules they are run under, and the relaxations of one program under
// changing bounds that a search solves node by node.
//
// A solve builds (or copies) the initial tableau of the standard form
// (simplex_standard_form.h), runs phase 1, drives the artificial columns
// left basic at 0 out of the basis, and runs phase 2 (simplex_tableau.h for
// the pivots). A result stands only when a check confirms it
// (simplex_certificates.h); otherwise the solve starts over from the initial
// tableau under the next rule. Starting over rather than going on keeps
// every rule's pivots those of a solve from scratch, so a node of a search
// pivots exactly as a one-off solve of its program would, whatever the
// nodes before it: the search's results depend on that.
#include "optim/simplex.h"
#include "optim/simplex_testing.h"

#include <algorithm>
#include <bit>      // bit_cast
#include <cmath>
#include <cstring>  // memcpy
#include <limits>
#include <utility>

#include "optim/simplex_certificates.h"
#include "optim/simplex_standard_form.h"
#include "optim/simplex_tableau.h"

namespace korvel::optim {

using namespace simplex;

namespace {

// What a relaxation keeps per row and per column beside the entries and bits
// of its two tableaux: their right-hand sides, bases, column links and
// magnitudes, the standard form's maps, the pricing, the basis watch and a
// solution; about 110 bytes, rounded up.
constexpr std::uint64_t kLineBytes = 128;

// One attempt at both phases: the standard form and the tableau it pivots,
// under one rule.
struct Attempt {
    const StandardForm& f;
    Tableau& t;
    Pricing& p;
    const MilpProblem& program;
    std::span<const double> lower;
    std::span<const double> upper;
    Rule rule;
    StopTest should_stop;
    std::uint64_t later_budget;
};

// Phase 1: every artificial column costs -1 and every other 0. True when it
// ends at a basis whose artificials sum to at most the feasibility
// tolerance; otherwise `outcome` and `abandoned` tell how it ended.
bool phase_one(const Attempt& a, std::vector<double>& phase, LpOutcome& outcome, bool& abandoned) {
    Tableau& t = a.t;
    const std::size_t width = t.width;
    const std::size_t artificial_start = a.f.artificial_start;
    for (std::size_t q = artificial_start; q < width; ++q) phase[q] = -1.0;
    const RunEnd first =
        iterate(t, a.p, phase.data(), width, width, width, a.rule, a.should_stop, outcome.pivots, a.later_budget);
    if (first != RunEnd::Optimal) {
        // Phase 1 is bounded by 0, so a run that finds it unbounded has
        // left the rows behind.
        outcome.stopped = first == RunEnd::Stopped;
        abandoned = !outcome.stopped;
        outcome.status = abandoned ? LpStatus::Undecided : LpStatus::NoSolution;
        return false;
    }
    double residual = 0.0;
    for (std::size_t r = 0; r < t.m; ++r) {
        if (t.basis[r] >= artificial_start) residual += t.rhs[r];
    }
    if (residual > kFeasibilityTolerance) {
        abandoned = !proves_infeasible(a.f, t, a.program, a.lower, a.upper);
        outcome.status = abandoned ? LpStatus::Undecided : LpStatus::Infeasible;
        return false;
    }
    return true;
}

// The column that takes over row r from its basic artificial column,
// `artificial_start` when none may. A row keeps its artificial basic at a
// value up to the feasibility tolerance, which a pivot on a tiny entry would
// divide into a large step for every other row; the standard rule (and
// every rule but `Relative`) pivots on the first entry above the pivot
// tolerance, `Relative` on the row's largest entry, and only when it is
// above the tolerance relative to the row's magnitude.
std::size_t drive_out_column(const Tableau& t, std::size_t r, std::size_t artificial_start, Rule rule) {
    std::size_t chosen = artificial_start;
    if (rule == Rule::Relative) {
        double largest = 0.0;
        for (std::size_t q = 0; q < artificial_start; ++q) {
            const double entry = std::fabs(t.entry(r, q));
            if (entry > largest) {
                largest = entry;
                chosen = q;
            }
        }
        if (!(largest > kPivotTolerance * std::max(1.0, std::fabs(t.rhs[r]) / kFeasibilityTolerance)))
            chosen = artificial_start;
    } else {
        for (std::size_t q = 0; q < artificial_start; ++q) {
            if (std::fabs(t.entry(r, q)) > kPivotTolerance) {
                chosen = q;
                break;
            }
        }
    }
    return chosen;
}

// Pivots every artificial column left basic out of the basis where a column
// may take its row. From here on artificial columns never enter; their
// entries are kept, for they hold the basis inverse the optimum's
// multipliers are read from (`phase_two_prices`). The stop test is read
// before each of these pivots too: a large tableau may have thousands of
// them. False when it stopped.
bool drive_out_artificials(const Attempt& a, LpOutcome& outcome) {
    Tableau& t = a.t;
    const std::size_t artificial_start = a.f.artificial_start;
    for (std::size_t r = 0; r < t.m; ++r) {
        if (t.basis[r] < artificial_start) continue;
        const std::size_t chosen = drive_out_column(t, r, artificial_start, a.rule);
        if (chosen == artificial_start) continue;
        if (a.should_stop()) {
            outcome.stopped = true;
            outcome.status = LpStatus::NoSolution;
            return false;
        }
        pivot(t, a.p, r, chosen, t.width, artificial_start);
        ++outcome.pivots;
    }
    return true;
}

// Phase 2: the program's cost on the structural columns, 0 on the slacks,
// the artificial columns barred. The point the tableau stands for stands
// when it keeps the program's bounds and rows. Its multipliers go with it:
// they bound the relaxation's optimum whatever their accuracy, and so show a
// point the pivots stopped at short of it (`multiplier_bound`).
void phase_two(const Attempt& a, std::vector<double>& phase, LpOutcome& outcome, bool& abandoned) {
    const StandardForm& f = a.f;
    Tableau& t = a.t;
    const std::size_t width = t.width;
    const std::size_t artificial_start = f.artificial_start;
    for (std::size_t q = 0; q < f.structural; ++q) phase[q] = f.column_cost[q];
    for (std::size_t q = f.structural; q < artificial_start; ++q) phase[q] = 0.0;
    for (std::size_t q = artificial_start; q < width; ++q) phase[q] = kMinusInf;
    const RunEnd second = iterate(t, a.p, phase.data(), width, artificial_start, width, a.rule, a.should_stop,
                                  outcome.pivots, a.later_budget);
    if (second != RunEnd::Optimal) {
        outcome.stopped = second == RunEnd::Stopped;
        abandoned = second == RunEnd::Repeated || second == RunEnd::Wandered ||
                    (second == RunEnd::Unbounded &&
                     !proves_unbounded(f, t, a.program, entering_column(t, a.p, phase.data(), artificial_start)));
        outcome.status = abandoned ? LpStatus::Undecided : LpStatus::NoSolution;
        return;
    }
    read_point(f, t, a.program, a.lower, a.upper, outcome.solution);
    outcome.multipliers = program_multipliers(f, a.program, a.lower, a.upper, phase_two_prices(f, t));
    if (keeps_bounds_and_rows(a.program, a.lower, a.upper, outcome.solution.values)) {
        outcome.status = LpStatus::Optimal;
        return;
    }
    abandoned = true;
    outcome.status = LpStatus::Undecided;
}

// Both phases on a tableau in its initial state. `abandoned` tells that a
// run went round a cycle of bases or wandered past its budget, or that
// phase 1 ended short of a feasible basis without proving the program
// infeasible (`proves_infeasible`): the outcome is then Undecided, and the
// next rule may take over.
LpOutcome run_phases(const Attempt& a, bool& abandoned) {
    LpOutcome outcome;
    abandoned = false;
    std::vector<double> phase(a.t.width, 0.0);
    if (!phase_one(a, phase, outcome, abandoned)) return outcome;
    if (!drive_out_artificials(a, outcome)) return outcome;
    phase_two(a, phase, outcome, abandoned);
    return outcome;
}

// Both phases from the initial tableau that `prepare` returns, under the
// standard rule first. Its result stands when it is an optimum that keeps
// the program's bounds (`lower`, `upper`) and rows (`keeps_bounds_and_rows`),
// infeasibility that its phase 1 proves (`proves_infeasible`), or phase 2
// unbounded: the pivots are then those of the standard rule alone.
// Otherwise (an optimum that breaks a bound or a row, as a pivot on an entry
// that is rounding's residue of an exact 0 leaves; a phase 1 that ends short
// of a feasible basis without proving that there is none; a run that goes
// round a cycle of bases or wanders past its budget) the solve starts over
// under the next rule of the ladder, and so on. When no rule settles it the
// outcome is Undecided, with the point and multipliers of the last run that
// ended phase 2. A stop ends the ladder. The pivots of every attempt are
// counted.
template <class Prepare>
LpOutcome solve_phases(Prepare&& prepare, Pricing& p, const MilpProblem& program, std::span<const double> lower,
                       std::span<const double> upper, StopTest should_stop) {
    std::uint64_t spent = 0;
    std::uint64_t standard = 0;  // the standard rule's pivots
    LpOutcome outcome;
    // The last run that reached the end of phase 2: its point and
    // multipliers go with an undecided outcome.
    LpOutcome reached;
    for (const Rule rule : {Rule::Standard, Rule::Relative, Rule::RelativeSmallest, Rule::Harris, Rule::Smallest}) {
        bool abandoned = false;
        auto [form, tableau] = prepare();
        const Attempt attempt{*form, *tableau, p, program, lower, upper, rule, should_stop, 2 * standard};
        outcome = run_phases(attempt, abandoned);
        if (rule == Rule::Standard) standard = outcome.pivots;
        outcome.pivots += spent;
        spent = outcome.pivots;
        outcome.rung = rung_of(rule);
        if (!abandoned) return outcome;
        if (!outcome.multipliers.empty()) {
            reached.multipliers = std::move(outcome.multipliers);
            reached.solution = std::move(outcome.solution);
        }
    }
    outcome.status = LpStatus::Undecided;
    outcome.rung = LadderRung::Undecided;
    outcome.multipliers = std::move(reached.multipliers);
    outcome.solution = std::move(reached.solution);
    return outcome;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

TableauSize tableau_size(const MilpProblem& program) {
    TableauSize size;
    std::size_t bound_rows = 0;
    for (std::size_t v = 0; v < program.variable_count(); ++v) {
        const ColumnKind kind = kind_of(program.lower[v], program.upper[v]);
        size.columns += kind == ColumnKind::SplitFree ? 2 : 1;
        bound_rows += has_bound_row(kind, program.upper[v]);
    }
    for (const MilpRow& row : program.rows) size.columns += row.sense != RowSense::Equal;
    size.rows = bound_rows + program.rows.size();
    // The bound rows' slacks, then an artificial column per row.
    size.columns += bound_rows + size.rows;
    return size;
}

TableauSize tableau_size_at_least(const MilpProblem& program) {
    TableauSize size;
    size.rows = program.rows.size();
    size.columns = program.variable_count() + program.rows.size();
    return size;
}

struct LpRelaxation::State {
    const MilpProblem* program;
    StandardForm prepared;
    std::vector<std::vector<std::uint32_t>> rows_of;  ///< per variable: the program rows naming it
    StandardForm fresh;                               ///< for bounds that change a column's kind
    Tableau work;
    Pricing pricing;
    std::vector<char> touched;
};

LpRelaxation::LpRelaxation(const MilpProblem& program) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.program = &program;
    build_standard_form(s.prepared, program, program.lower, program.upper);
    s.rows_of.resize(program.variable_count());
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        for (const auto& term : program.rows[k].terms) {
            std::vector<std::uint32_t>& list = s.rows_of[term.first];
            if (list.empty() || list.back() != k) list.push_back(static_cast<std::uint32_t>(k));
        }
    }
}

LpRelaxation::~LpRelaxation() = default;
LpRelaxation::LpRelaxation(LpRelaxation&&) noexcept = default;
LpRelaxation& LpRelaxation::operator=(LpRelaxation&&) noexcept = default;

std::uint64_t LpRelaxation::bytes_for(const TableauSize& size) {
    // A count past 64 bits saturates.
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t m = size.rows;
    const std::uint64_t width = size.columns;
    const std::uint64_t words = (width + 63) / 64;
    const std::uint64_t per_row = 8 * (width + words);
    if (m != 0 && per_row > kAll / 2 / m) return kAll;
    const std::uint64_t lines = kLineBytes * (m + width);
    const std::uint64_t tableaux = 2 * m * per_row;
    return tableaux > kAll - lines ? kAll : tableaux + lines;
}

LpOutcome LpRelaxation::solve(std::span<const double> lower, std::span<const double> upper,
                              StopTest should_stop) {
    State& s = *state_;
    const MilpProblem& program = *s.program;
    const StandardForm& f = s.prepared;
    const std::size_t n = program.variable_count();
    bool same_shape = true;
    for (std::size_t v = 0; v < n && same_shape; ++v) {
        const ColumnKind kind = kind_of(lower[v], upper[v]);
        same_shape = kind == f.kinds[v] && has_bound_row(kind, upper[v]) == (f.bound_row_of[v] != kNoRow);
    }
    if (!same_shape) {
        auto prepare = [&] {
            build_standard_form(s.fresh, program, lower, upper);
            return std::pair{&s.fresh, &s.fresh.initial};
        };
        return solve_phases(prepare, s.pricing, program, lower, upper, should_stop);
    }
    // The prepared initial tableau with the rows that `lower` and `upper`
    // change rewritten.
    auto prepare = [&] {
        Tableau& t = s.work;
        const Tableau& initial = f.initial;
        t.reshape(initial.m, initial.width);
        // A column read from another is never read itself. A program without
        // rows has no entries, and its empty buffer may have no address at
        // all, which memcpy must not be given.
        for (std::size_t q = 0; q < initial.width && initial.m != 0; ++q) {
            if (initial.source[q] != q) continue;
            std::memcpy(t.column(q), initial.column(q), initial.m * sizeof(double));
        }
        t.rhs = initial.rhs;
        t.basis = initial.basis;
        t.finite = initial.finite;
        t.nonzero = initial.nonzero;
        t.source = initial.source;
        t.sign = initial.sign;
        t.alias = initial.alias;
        t.magnitude = initial.magnitude;
        std::vector<double> sign = f.sign;
        s.touched.assign(program.rows.size(), 0);
        for (std::size_t v = 0; v < n; ++v) {
            if (same_bits(lower[v], program.lower[v]) && same_bits(upper[v], program.upper[v])) continue;
            const std::uint32_t r = f.bound_row_of[v];
            if (r != kNoRow) set_row_rhs(t, sign, r, upper[v] - lower[v], f.artificial_start);
            for (const std::uint32_t k : s.rows_of[v]) s.touched[k] = 1;
        }
        for (std::size_t k = 0; k < program.rows.size(); ++k) {
            if (!s.touched[k]) continue;
            set_row_rhs(t, sign, f.bound_rows + k, program_rhs(program.rows[k], f.kinds, lower, upper),
                        f.artificial_start);
        }
        return std::pair{&f, &t};
    };
    return solve_phases(prepare, s.pricing, program, lower, upper, should_stop);
}

LpOutcome LpRelaxation::solve(std::span<const double> lower, std::span<const double> upper) {
    return solve(lower, upper, never_stop);
}

LpOutcome solve_lp_relaxation(const MilpProblem& problem, StopTest should_stop) {
    StandardForm f;
    Pricing p;
    auto prepare = [&] {
        build_standard_form(f, problem, problem.lower, problem.upper);
        return std::pair{&f, &f.initial};
    };
    return solve_phases(prepare, p, problem, problem.lower, problem.upper, should_stop);
}

LpOutcome solve_lp_relaxation(const MilpProblem& problem) { return solve_lp_relaxation(problem, never_stop); }

}  // namespace korvel::optim
