// The module's classes and submodules, in the order the module adds them
// (after `__version__` and the exceptions). This table is the only list of
// them: a row declares the class as `cls::Name` (classes.h), defines its
// `ClassDef` (binding_classes.cpp) and registers it with the module
// (module.cpp). A class added here is exported; one missing here does not
// exist.
//
//   CLASS(Name, kind, text signature or nullptr, description)
//       kind: Mutable or Result (immutable, no borrow counter)
//   BOUND(Name, text signature or nullptr, description, type path)
//       a thread-bound class; the path names it in thread errors
//   ENUM(Name, description, (Member, ...))
//       an enum class; member names in value order
//   SUBMODULE(name)
//       a submodule; its functions are listed in module.cpp
#pragma once

// clang-format off
#define KORVEL_MODULE_CONTENTS(CLASS, BOUND, ENUM, SUBMODULE)                                       \
    ENUM(TimeMode, "How time between samples is read.", ("Discrete", "Dense"))                      \
    CLASS(Config, Mutable, "Config(time=...)", "Monitor settings.")                                 \
    CLASS(Robustness, Result, nullptr, "A robustness verdict.")                                     \
    CLASS(Interval, Result, nullptr, "A time span [start, end] where a property does not hold.")    \
    ENUM(Interpolation, "How a value between two samples is read off a dense-time trace.",          \
         ("Linear", "ZeroOrderHold", "CubicSpline"))                                                \
    CLASS(Trace, Mutable, "Trace(times, signals=None)", "A multivariate signal.")                   \
    CLASS(PreparedTrace, Mutable, nullptr, "A trace with its interpolation coefficients precomputed.") \
    CLASS(RingBuffer, Mutable, "RingBuffer(capacity)",                                              \
          "A fixed-capacity window over the most recent samples, with rolling statistics.")         \
    CLASS(Expr, Mutable, nullptr, "A term in a predicate.")                                         \
    CLASS(Formula, Mutable, nullptr, "A signal temporal logic formula.")                            \
    BOUND(Monitor, "Monitor(formula, config=None)", "A monitor over one formula.",                  \
          "_korvel::monitor::Monitor")                                                              \
    BOUND(OnlineMonitor, "OnlineMonitor(formula)",                                                  \
          "A streaming monitor that folds one timestamped sample at a time.",                      \
          "_korvel::monitor::OnlineMonitor")                                                        \
    BOUND(MultiMonitor, "MultiMonitor()", "Several streaming formulas under one clock.",            \
          "_korvel::monitor::MultiMonitor")                                                         \
    CLASS(FormulaBank, Mutable, "FormulaBank()",                                                    \
          "A batch of named formulas evaluated together over one trace.")                          \
    CLASS(ConfidenceInterval, Result, nullptr,                                                      \
          "A binomial proportion confidence interval at a stated level.")                          \
    ENUM(IntervalMethod, "The estimator a confidence interval is built with.",                      \
         ("Wilson", "ClopperPearson", "Jeffreys", "AgrestiCoull"))                                  \
    CLASS(NoiseModel, Mutable, nullptr, "A fitted or declared sensor noise distribution.")          \
    ENUM(NoiseInteraction, "How a noise draw combines with a sensor reading when lifting.",         \
         ("Additive", "Multiplicative"))                                                            \
    CLASS(LiftingRegistry, Mutable, "LiftingRegistry()",                                            \
          "The per-variable noise models used to lift a trace.")                                    \
    CLASS(SmcConfig, Mutable, "SmcConfig(samples=10000, confidence=0.95, seed=42, method=...)",     \
          "Settings for statistical model checking by sampling.")                                   \
    CLASS(SmcResult, Result, nullptr, "The outcome of a statistical check.")                        \
    CLASS(RobustnessDistribution, Result, nullptr,                                                  \
          "Summary statistics of the robustness values across the sampled ensemble.")              \
    CLASS(SprtConfig, Mutable,                                                                      \
          "SprtConfig(p0, p1, alpha=0.05, beta=0.05, max_samples=100000, seed=42)",                 \
          "SPRT settings.")                                                                         \
    CLASS(SprtResult, Result, nullptr, "The result of a sequential test.")                          \
    ENUM(SprtVerdict, "The verdict of a sequential probability ratio test.",                        \
         ("AcceptH0", "AcceptH1", "Inconclusive"))                                                  \
    CLASS(BayesConfig, Mutable,                                                                     \
          "BayesConfig(threshold, bayes_factor=100.0, max_samples=100000, seed=42)",                \
          "Bayesian sequential test settings.")                                                     \
    CLASS(BayesResult, Result, nullptr, "The result of a Bayesian test.")                           \
    ENUM(BayesVerdict, "The verdict of a Bayesian sequential test.",                                \
         ("Holds", "Fails", "Inconclusive"))                                                        \
    CLASS(SimExpr, Mutable, nullptr, "A term in a declarative stochastic update.")                  \
    CLASS(SimModel, Mutable, "SimModel(variables, dt, horizon, init, advance, noise)",              \
          "A declarative stochastic model.")                                                        \
    BOUND(StochasticSystem, nullptr, "A stochastic system ready for sampling.",                     \
          "_korvel::stats::StochasticSystem")                                                       \
    CLASS(RareEventConfig, Mutable, "RareEventConfig(particles=4096, margin=0.0, seed=42)",         \
          "Adaptive multilevel splitting settings for rare-event estimation.")                     \
    CLASS(RareEventResult, Result, nullptr, "The outcome of a rare-event estimate.")                \
    SUBMODULE(stats)                                                                                \
    ENUM(SoftKind, "The soft minimum and maximum kind used by the smooth interpreter.",             \
         ("LogSumExp", "ArithmeticGeometricMean"))                                                  \
    CLASS(SmoothConfig, Mutable, "SmoothConfig(temperature=10.0, kind=...)",                        \
          "Smooth-robustness settings.")                                                            \
    ENUM(Backend, "The optimization backend the synthesizer uses.",                                 \
         ("Auto", "Gradient", "CmaEs", "Milp"))                                                     \
    CLASS(Bounds, Mutable, "Bounds(lower, upper)", "Per-coordinate input bounds for synthesis.")    \
    CLASS(SystemModel, Mutable, nullptr, "A dynamical system the synthesizer drives.")              \
    CLASS(SynthesisResult, Result, nullptr, "The synthesized input and its robustness.")            \
    CLASS(SafetyFilter, Mutable, "SafetyFilter(bounds)", "A least-restrictive safety shield.")      \
    CLASS(ChanceConstraint, Mutable,                                                                \
          "ChanceConstraint(spec, probability, confidence=0.0, tightening=0.0)",                    \
          "A probabilistic satisfaction requirement validated against a stochastic system.")       \
    CLASS(ChanceReport, Result, nullptr, "A chance-constraint report.")                             \
    CLASS(Witness, Result, nullptr, "A witnessing trajectory.")                                     \
    CLASS(CmaConfig, Mutable,                                                                       \
          "CmaConfig(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, "         \
          "seed=42)",                                                                               \
          "CMA-ES settings used by the falsifier and the black-box backend.")                       \
    BOUND(Controller,                                                                               \
          "Controller(model, spec, input_width, budget_ns, bounds=None, smooth=None)",              \
          "A receding-horizon controller that emits a control input within a deadline.",           \
          "_korvel::synthesis::Controller")                                                         \
    SUBMODULE(synthesis)                                                                            \
    CLASS(SpecBuilder, Mutable, "SpecBuilder(name)",                                                \
          "A premade specification, customized by variant and parameter.")                          \
    CLASS(GpuSplittingEstimate, Result, nullptr,                                                    \
          "A fixed-effort multilevel-splitting estimate produced on the GPU.")                      \
    SUBMODULE(gpu)
// clang-format on
