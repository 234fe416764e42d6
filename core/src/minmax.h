// The one minimum and maximum of the library. Every min/max combination of
// values (functions of terms, robustness of conjunctions and windows,
// rolling statistics) goes through these two so that NaN and signed zeros
// behave the same everywhere:
//   - one NaN operand is ignored (the other operand is the result);
//   - two NaN operands give NaN;
//   - on equal operands, including 0 and -0, the first operand wins.
#pragma once

#include <cmath>  // isnan

namespace korvel {

/// The smaller of `a` and `b`, ignoring a NaN operand; `a` on ties.
inline double min_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    return b < a ? b : a;
}

/// The larger of `a` and `b`, ignoring a NaN operand; `a` on ties.
inline double max_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    return b > a ? b : a;
}

}  // namespace korvel
