#include "semantics/predicate_program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "expr/program.h"
#include "formula/eval.h"
#include "functions.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// The block program runs 512 samples at a time; these lengths cover one
// sample, a block but one, one block, one block and one sample, and a trace
// whose last block is partial.
const std::size_t kLengths[] = {1, 511, 512, 513, 2000};

// What the predicate's value is from the two term values, read literally.
double expected_value(PredicateOutput output, Comparison cmp, double l, double r) {
    if (output == PredicateOutput::Difference) return l - r;
    switch (cmp) {
    case Comparison::Less:
    case Comparison::LessEqual: return r - l;
    case Comparison::Greater:
    case Comparison::GreaterEqual: return l - r;
    case Comparison::Equal: return -std::fabs(l - r);
    case Comparison::NotEqual: return std::fabs(l - r);
    }
    return 0.0;
}

// The tree walker over samples first .. first + n - 1 in turn, left term
// before right: the values, or the first error it meets.
Result<std::vector<double>> reference(const formula::Predicate& p, const signal::Trace& trace, std::size_t n,
                                      PredicateOutput output, std::size_t first = 0) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        Result<double> l = formula::eval_expr(p.lhs, trace, first + i);
        if (!l.ok()) return std::move(l).error();
        Result<double> r = formula::eval_expr(p.rhs, trace, first + i);
        if (!r.ok()) return std::move(r).error();
        out[i] = expected_value(output, p.op, *l, *r);
    }
    return out;
}

// The block program over the whole trace, as the evaluators run it.
Result<std::vector<double>> run_program(const formula::Predicate& p, const signal::Trace& trace,
                                        PredicateOutput output) {
    VariableTable variables;
    const PredicateProgram program = PredicateProgram::compile(p, variables);
    std::vector<const double*> columns;
    for (const std::string& name : variables.names()) {
        const std::vector<double>* column = trace.get(name);
        columns.push_back(column != nullptr ? column->data() : nullptr);
    }
    std::vector<double> out(trace.len());
    ProgramScratch scratch;
    if (Result<void> r = program.run(trace, columns, output, out, scratch); !r.ok()) return std::move(r).error();
    return out;
}

// The block program over samples first .. first + n - 1 only, its columns
// read from sample `first` on, as the evaluators that work a stretch at a
// time run it.
Result<std::vector<double>> run_stretch(const formula::Predicate& p, const signal::Trace& trace, std::size_t first,
                                        std::size_t n, PredicateOutput output) {
    VariableTable variables;
    const PredicateProgram program = PredicateProgram::compile(p, variables);
    std::vector<const double*> columns;
    for (const std::string& name : variables.names()) {
        const std::vector<double>* column = trace.get(name);
        columns.push_back(column != nullptr ? column->data() + first : nullptr);
    }
    std::vector<double> out(n);
    ProgramScratch scratch;
    if (Result<void> r = program.run(trace, columns, output, out, scratch, first); !r.ok()) {
        return std::move(r).error();
    }
    return out;
}

// Signals of n samples: x and y never 0; d is 0 only at the last sample and
// e only at sample 3 (n - 1) / 5 (in block 2 of 2000 samples), so a division
// by them fails late, and by e before d.
signal::Trace divisor_trace(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(-4.0, 4.0);
    std::vector<double> t(n), x(n), y(n), d(n), e(n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = 0.25 * static_cast<double>(i);
        x[i] = std::round(unit(rng) * 4.0) / 4.0 + 0.125;  // multiples of 1/4 plus 1/8: never 0
        y[i] = unit(rng) + (unit(rng) < 0.0 ? -5.0 : 5.0);
        d[i] = 1.0 + static_cast<double>(i % 7);
        e[i] = -2.0 - static_cast<double>(i % 5);
    }
    if (n > 1) {
        d[n - 1] = 0.0;
        e[(n - 1) * 3 / 5] = -0.0;
    }
    return make_trace(std::move(t), {{"x", x}, {"y", y}, {"d", d}, {"e", e}});
}

Expr random_term(std::mt19937_64& rng, int depth) {
    static const char* const kNames[] = {"x", "y", "d", "e"};
    static const double kLiterals[] = {0.5, -2.0, 3.0, 0.0, -0.0, 1e-3, 7.25};
    std::uniform_int_distribution<int> pick(0, depth > 0 ? 40 : 9);
    std::uniform_int_distribution<std::size_t> any(0, 1000);
    const int kind = pick(rng);
    if (kind < 3) return lit(kLiterals[any(rng) % std::size(kLiterals)]);
    if (kind < 10) return var(kNames[any(rng) % std::size(kNames)]);
    if (kind < 25) {
        const auto op = static_cast<BinaryOp>(any(rng) % 6);
        Expr l = random_term(rng, depth - 1);
        return bin(op, std::move(l), random_term(rng, depth - 1));
    }
    if (kind < 39) {
        const FunctionEntry& f = kFunctions[any(rng) % kFunctionCount];
        std::vector<Expr> args;
        for (std::size_t k = 0; k < f.arity; ++k) args.push_back(random_term(rng, depth - 1));
        return Expr::call(std::string(f.name), std::move(args));
    }
    if (kind == 39) return var("missing");
    // A call no evaluator can make: an unknown name, or min with one argument.
    std::vector<Expr> args;
    args.push_back(random_term(rng, depth - 1));
    return Expr::call(any(rng) % 2 ? "foo" : "min", std::move(args));
}

TEST(PredicateProgram, BlocksAgreeWithTheTermEvaluatorOnRandomTerms) {
    std::mt19937_64 rng(11);
    const Comparison kComparisons[] = {Comparison::Less,         Comparison::LessEqual, Comparison::Greater,
                                       Comparison::GreaterEqual, Comparison::Equal,     Comparison::NotEqual};
    for (std::size_t n : kLengths) {
        const signal::Trace trace = divisor_trace(n, rng);
        for (int k = 0; k < 150; ++k) {
            Expr l = random_term(rng, 3);
            const Formula f = pred(std::move(l), kComparisons[k % 6], random_term(rng, 3));
            const auto& p = std::get<formula::Predicate>(f.node);
            const std::string label = "n = " + std::to_string(n) + ": " + formula::format_formula(f);
            for (PredicateOutput output : {PredicateOutput::Robustness, PredicateOutput::Difference}) {
                expect_same_values(run_program(p, trace, output), reference(p, trace, n, output), label);
            }
        }
    }
}

TEST(PredicateProgram, ZeroDivisorInALateBlockFailsAtTheFirstFailingSample) {
    // d is 0 only at sample n - 1 and e at an earlier sample: the error is
    // the first failing sample's, and at one sample the left term's before
    // the right term's.
    struct Case {
        const char* name;
        std::function<Formula()> make;
        const char* failing;  ///< the text of the failing division, for n > 512
    };
    const std::vector<Case> cases = {
        {"only the last sample divides by zero", [] { return pred(bin(BinaryOp::Div, var("x"), var("d")), Comparison::Greater, lit(0)); },
         "x / d"},
        {"a remainder inside a function",
         [] {
             std::vector<Expr> a;
             a.push_back(bin(BinaryOp::Mod, var("y"), var("d")));
             return pred(Expr::call("abs", std::move(a)), Comparison::Less, var("x"));
         },
         "y % d"},
        {"the right term fails at an earlier sample than the left",
         [] { return pred(bin(BinaryOp::Div, var("x"), var("d")), Comparison::Less, bin(BinaryOp::Mod, var("y"), var("e"))); },
         "y % e"},
        {"both terms fail at one sample: the left one is reported",
         [] { return pred(bin(BinaryOp::Mod, var("x"), var("e")), Comparison::Equal, bin(BinaryOp::Div, var("y"), var("e"))); },
         "x % e"},
        {"the left term fails at an earlier sample than the right",
         [] { return pred(bin(BinaryOp::Div, lit(1), var("e")), Comparison::NotEqual, bin(BinaryOp::Div, var("x"), var("d"))); },
         "1 / e"},
    };
    std::mt19937_64 rng(5);
    for (std::size_t n : {std::size_t{513}, std::size_t{2000}}) {
        const signal::Trace trace = divisor_trace(n, rng);
        for (const Case& c : cases) {
            const Formula f = c.make();
            const auto& p = std::get<formula::Predicate>(f.node);
            const std::string label = std::string(c.name) + ", n = " + std::to_string(n);
            for (PredicateOutput output : {PredicateOutput::Robustness, PredicateOutput::Difference}) {
                const Result<std::vector<double>> got = run_program(p, trace, output);
                ASSERT_FALSE(got.ok()) << label;
                EXPECT_EQ(got.error().message(), std::string("division by zero while evaluating `") + c.failing + "`")
                    << label;
                expect_same_values(got, reference(p, trace, n, output), label);
            }
        }
    }
}

// A stretch that starts past the first sample: where a block meets a zero
// divisor or a call the blocks cannot make, the samples are evaluated one
// by one, and those must be the stretch's own, not the trace's first ones
// (which divide by nothing zero here and would give values instead of the
// error).
TEST(PredicateProgram, StretchFromALaterSampleEvaluatesItsOwnSamples) {
    struct Stretch {
        std::size_t first, n;
    };
    // In 2000 samples, e is 0 at sample 1199 and d at 1999: stretches over
    // either zero, over both, and past both into none (a missing variable
    // and an unknown call fail wherever they start).
    const Stretch stretches[] = {{700, 600}, {1100, 513}, {1500, 500}, {1, 1999}, {1200, 799}, {600, 512}};
    std::vector<std::function<Formula()>> makes = {
        [] { return pred(bin(BinaryOp::Div, var("x"), var("d")), Comparison::Greater, lit(0)); },
        [] { return pred(bin(BinaryOp::Div, var("x"), var("d")), Comparison::Less, bin(BinaryOp::Mod, var("y"), var("e"))); },
        [] { return pred(bin(BinaryOp::Div, lit(1), var("e")), Comparison::NotEqual, bin(BinaryOp::Div, var("x"), var("d"))); },
        [] { return pred(bin(BinaryOp::Sub, var("x"), var("missing")), Comparison::Greater, var("y")); },
        [] {
            std::vector<Expr> a;
            a.push_back(var("x"));
            return pred(Expr::call("foo", std::move(a)), Comparison::GreaterEqual, var("y"));
        },
        [] { return pred(bin(BinaryOp::Mul, lit(2), var("x")), Comparison::LessEqual, bin(BinaryOp::Div, var("y"), lit(4))); },
    };
    std::mt19937_64 rng(17);
    const signal::Trace trace = divisor_trace(2000, rng);
    for (const auto& make : makes) {
        const Formula f = make();
        const auto& p = std::get<formula::Predicate>(f.node);
        for (const Stretch& s : stretches) {
            const std::string label = formula::format_formula(f) + " from " + std::to_string(s.first) + ", " +
                                      std::to_string(s.n) + " samples";
            for (PredicateOutput output : {PredicateOutput::Robustness, PredicateOutput::Difference}) {
                expect_same_values(run_stretch(p, trace, s.first, s.n, output),
                                   reference(p, trace, s.n, output, s.first), label);
            }
        }
    }
}

TEST(PredicateProgram, EveryFunctionOfTheTableAgreesInAllThreeEvaluators) {
    // Driven by the table, so a function added to it is covered here at once:
    // the term evaluator, the streaming program (term > 0 yields term - 0)
    // and the block program give the same bits, on columns, on constants of
    // every kind (the block program's constant path) and on NaN from sqrt.
    const std::vector<double> a = {-2.5, -1.0, -0.0, 0.0, 0.3, 1.0, 2.0, 100.0, 1e300, -1e-300};
    const std::vector<double> b = {1.0, -0.0, 0.0, -3.0, 0.3, 7.0, -1e300, 2.5, 5e-324, 4.0};
    std::vector<double> times(a.size());
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<double>(i);
    const signal::Trace trace = make_trace(times, {{"a", a}, {"b", b}});
    const std::vector<std::string> names = {"a", "b"};
    const double kSpecial[] = {kNaN, kInf, -kInf, -0.0};
    for (const FunctionEntry& f : kFunctions) {
        // Arguments: the columns, sqrt of a column (NaN where it is negative),
        // and each special constant in each position.
        std::vector<std::vector<std::function<Expr()>>> argument_lists;
        if (f.arity == 1) {
            argument_lists.push_back({[] { return var("a"); }});
            argument_lists.push_back({[] { std::vector<Expr> x; x.push_back(var("a")); return Expr::call("sqrt", std::move(x)); }});
            for (double c : kSpecial) argument_lists.push_back({[c] { return lit(c); }});
        } else {
            argument_lists.push_back({[] { return var("a"); }, [] { return var("b"); }});
            argument_lists.push_back({[] { std::vector<Expr> x; x.push_back(var("a")); return Expr::call("sqrt", std::move(x)); },
                                      [] { return var("b"); }});
            for (double c : kSpecial) {
                argument_lists.push_back({[c] { return lit(c); }, [] { return var("b"); }});
                argument_lists.push_back({[] { return var("a"); }, [c] { return lit(c); }});
            }
        }
        for (const auto& arguments : argument_lists) {
            auto term = [&] {
                std::vector<Expr> args;
                for (const auto& make : arguments) args.push_back(make());
                return Expr::call(std::string(f.name), std::move(args));
            };
            const Formula predicate = pred(term(), Comparison::Greater, lit(0));
            const std::string label = formula::format_formula(predicate);
            const auto& p = std::get<formula::Predicate>(predicate.node);
            Result<expr::ExprProgram> streaming = expr::compile_atomic_formula(predicate, names);
            ASSERT_TRUE(streaming.ok()) << label;
            const Result<std::vector<double>> block = run_program(p, trace, PredicateOutput::Robustness);
            ASSERT_TRUE(block.ok()) << label;
            const Expr walked = term();
            for (std::size_t i = 0; i < a.size(); ++i) {
                const Result<double> want = formula::eval_expr(walked, trace, i);
                ASSERT_TRUE(want.ok()) << label;
                const Result<double> one = expr::run_expr_program(*streaming, std::vector<double>{a[i], b[i]});
                ASSERT_TRUE(one.ok()) << label;
                EXPECT_TRUE(same_bits(*one, *want - 0.0)) << label << " streaming at " << i << ": " << *one << " vs " << *want;
                EXPECT_TRUE(same_bits((*block)[i], *want - 0.0)) << label << " block at " << i << ": " << (*block)[i] << " vs " << *want;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::semantics
