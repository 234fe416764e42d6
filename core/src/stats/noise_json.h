// The JSON form of noise models:
//   {"kind":{"Gaussian":{"mean":0.0,"std_dev":1.5}}}
// Mixture components are complete documents of their own, so mixtures nest.
//
// The writer walks the model on an explicit stack; the reader is the shared
// pull reader of json.h, whose limit of 127 open arrays and objects bounds
// its recursion (each mixture level opens four: document, kind object, field
// object and components array). Every model read is built by the validating
// constructors of noise.h.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "stats/noise.h"

namespace korvel::stats {

/// The compact document of `model` (no whitespace, numbers in the JSON number
/// form; a Mixture total that overflowed to infinity is written as null).
std::string noise_model_to_json(const NoiseModel& model);

/// Reads one document. A failure is err::InvalidJson with `what` "noise model"
/// and the reader's message (with " at line L column C" where it has a
/// position), rendering as "invalid noise model JSON: ...".
Result<NoiseModel> noise_model_from_json(std::string_view text);

/// Why a noise model file could not be loaded.
struct NoiseFileFailure {
    /// true: the file could not be read and `text` is the system's text;
    /// false: its content is not a valid document and `text` is the reader's
    /// message (as in `noise_model_from_json`).
    bool unreadable;
    std::string text;
};

/// Reads the regular file at `path` (with the trace readers' path rules: a
/// NUL byte in the path and anything but a regular file are refused) and
/// then its document.
std::variant<NoiseModel, NoiseFileFailure> noise_model_from_file(std::string_view path);

}  // namespace korvel::stats
