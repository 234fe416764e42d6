// The static rules under which the sampling estimate declines a formula
// whose 32-bit evaluation could give samples another verdict than the CPU's
// 64-bit one. Declining is always safe: the CPU pool then gives its own
// answer (its errors included), the one a device count stands in for.
//
// The kernel's guards (wgsl_library.h) catch, sample by sample, a 32-bit
// value that leaves what the device evaluates as the CPU does: a divisor
// within 1e-9 of 0, a root or logarithm of a value outside its domain, an
// exponential outside [-87, 87], a power the device evaluates otherwise. A
// guard reads the 32-bit value, so it misses where rounding itself moves a
// value across the guard's edge; and the kernel's rounding bounds
// (wgsl_library.h) catch, sample by sample, a comparison whose value lies
// within its rounding error of the threshold, where rounding inside the
// expression may have turned the verdict. Both take the draws as exact and
// the recorded values and literals as the CPU's up to their own rounding;
// the rules here decline where the formula and the models allow more than
// that:
// - resolution: a draw that spreads over fewer than 2^12 32-bit steps of
//   its own location (scale below 2^-11 of it, or below 2^-114, 2^12 of
//   the steps near 0 of a device that flushes subnormals): its 32-bit values then
//   follow another law than the CPU's by more than about 2^-12 (the density
//   of such a draw is near 1/scale at most); draws that pile up on one
//   value (Beta at 1 when beta < 1) count as unresolved. A draw added to a
//   recorded value it does not resolve (scale below 2^-11 of |recorded|
//   plus the location) is evaluated: the kernel's rounding bounds count the
//   samples whose sum rounds across a threshold (300 plus noise of 0.1
//   against 300.1 stays on the device, 300 plus noise of 1e-6 against
//   300.0000005 goes to the CPU), but its sign is not taken as kept by the
//   rules below;
// - divisors: one whose 64-bit value is 0 while its 32-bit one is not
//   below 1e-9, or whose sign 32 bits may turn;
// - arguments of sqrt, ln and log: one whose sign (with 0 as a sign of its
//   own) 32 bits may turn: the CPU's NaN or infinity then meets a 32-bit
//   value the guard passes; a root of a value never below 0 (a square, a
//   sum of squares) passes, its 0 against a small 64-bit value being a
//   difference the rounding bounds carry;
// - powers: a base that may be negative with an exponent that is not a
//   literal or a variable (32 bits may make a fractional exponent
//   integral), or a base whose sign 32 bits may turn;
// - exponentials in a divisor: the argument must be a literal, a variable
//   or a sum or difference of two, at most 2^30 in size, so that an
//   argument of -745 or less in 64 bits is still below -87 in 32;
// - comparisons that read no noisy variable: their verdict at each time,
//   read value by value in both precisions, must be the same (0.2 plus a
//   Dirac 0.1 equals 0.3 in 32 bits, not in 64); one whose values are not
//   known (a sine near a root, a remainder) is declined;
// - range: a recorded value past the 32-bit range, or a value whose bound
//   passes 2^126 (one more operation may overflow 32 bits); and, on every
//   registered signal at every time, read by the formula or not, a
//   recorded value or a lifted value's bound past 2^126: the CPU lifts
//   them all and raises where one is not finite in 64 bits, while the
//   kernel draws only the formula's variables (families whose draws have
//   no bound are judged by their location plus scale);
// - recorded values below the normal 32-bit range under multiplicative
//   noise: they keep fewer bits than the bounds take, and a draw multiplies
//   the loss;
// - discrete draws (Poisson, Binomial) whose lifted values, recorded value
//   plus or times a whole draw, are not all exact in 32 bits;
// - fractions: floor or ceil of a value not fixed by the trace whose bound
//   passes 2^11, or a remainder by a fixed divisor whose quotient's bound
//   does: a 32-bit step of the argument (at most 2^-23 of it) is then more
//   than 2^-12 of the fraction cut off, so a fraction compared with a
//   threshold (x - floor(x) > 0.5) or a truncated quotient (WGSL's x - y *
//   trunc(x / y)) would be wrong for more than about 2^-12 of the samples;
//   past 2^24 the fraction is gone;
// - windows: one that admits, for some sample, other samples than the CPU's
//   window does. Times and bounds carry no noise, so the samples a window
//   admits are fixed: the rule computes them for every sample as the kernel
//   does (32-bit times plus or minus the 32-bit bound, no tolerance; until
//   and since widened by a 32-bit 1e-9) and as the CPU does (64 bits, the
//   1e-9 tolerance), and where they agree every sample sees the CPU's
//   windows (0.99999998 is 1 in 32 bits; 1e6 + 0.99 rounds to 1e6 + 1).
// A value counts as keeping its sign and zero where its 32-bit rounding
// cannot change them: literals and recorded values (checked value by value,
// as are sums and differences of two of them and the sines and cosines of
// one), values lifted by a draw that resolves them (rounding turns them only
// within a step of the edge, the resolution rule's small share), and what exact
// operations make of these (see rounding_rule.cpp, one function per
// operation of the term language).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/formula.h"
#include "gpu/wgsl_lowering.h"
#include "signal/trace.h"
#include "stats/lifting.h"

namespace korvel::gpu {

/// One variable of a sampling kernel, classified once from the recorded
/// values the kernel reads and the model that lifts them; the loads of the
/// lowering and the rules here both read it.
struct KernelVariable {
    /// How its draws fall.
    enum class Draw : std::uint8_t {
        None,    ///< no noise
        Fixed,   ///< a draw of no width (a Dirac, a Gaussian or Uniform of width 0): its location
        Whole,   ///< whole draws (Poisson, binomial)
        Spread,  ///< draws with a density (DrawSpread::Kind::Spread)
        Piled,   ///< draws that pile up on one value, or without a scale
    };
    std::string_view name;
    bool present = false;          ///< the trace has its signal
    std::span<const double> read;  ///< the recorded values the kernel reads: all (temporal) or the first
    /// The largest |value| of all its recorded values; infinite when one is
    /// not finite in 32 bits or the signal is missing.
    double recorded = std::numeric_limits<double>::infinity();
    const stats::LiftingEntry* entry = nullptr;  ///< its noise, or none
    Draw draw = Draw::None;
    bool read_finite = true;   ///< every value read is finite in 32 bits
    bool read_exact = true;    ///< every value read is exact and normal (or 0) in 32 bits
    bool whole_exact = false;  ///< Fixed, Whole: every value read plus (or times) any draw is exact in 32 bits
};

/// The variables `names` (the formula's, in its order) of `trace` lifted
/// by `registry`, for a temporal kernel or an atemporal one.
std::vector<KernelVariable> classify_variables(std::span<const std::string> names, const signal::Trace& trace,
                                               const stats::LiftingRegistry& registry, bool temporal);

/// How the 32-bit values of `variable` stand to the CPU's: Exact for values
/// exact and normal (or 0) in 32 bits with no noise, or with Poisson or
/// binomial draws that keep every lifted value exact; Once for such values
/// lifted by draws of some width; Twice otherwise (a draw of no width is its
/// location, rounded; a missing signal).
LoadRounding load_rounding(const KernelVariable& variable);

/// The first rule above that `inner` over `trace` lifted by `registry`
/// meets, as a reason to decline, or nothing; `variables` classifies the
/// formula's variables (classify_variables).
std::optional<std::string> rounding_may_change_verdicts(const formula::Formula& inner, const signal::Trace& trace,
                                                        const stats::LiftingRegistry& registry,
                                                        std::span<const KernelVariable> variables);

}  // namespace korvel::gpu
