// The one tolerance of time comparisons: sample times against window edges
// (semantics/time_window.h, the synthesis encodings), and a stream's times
// against each other (signal/buffer.h). In the units of the trace times.
#pragma once

namespace korvel {

/// How far two times may be apart and still be read as the same time.
inline constexpr double kTimeTolerance = 1e-9;

}  // namespace korvel
