/*
 * Renders the sampling settings as text and rejects values no estimate can use, returning the
 * first failure as an error with a fixed subject.
 */
#include "stats/settings.h"

#include <string>

#include "number_format.h"

namespace korvel::stats {

std::string SmcConfig::repr() const {
    std::string out = "SmcConfig(samples=" + std::to_string(samples) + ", confidence=";
    append_display_number(out, confidence);
    out += ", seed=" + std::to_string(seed) + ")";
    return out;
}

Result<void> check_smc_config(const SmcConfig& config) {
    constexpr const char* kSubject = "statistical model checking";
    if (config.samples == 0) {
        return CoreError::invalid_config(
            kSubject, "samples must be at least 1; a verdict from zero draws has no evidence behind it");
    }
    // Stated as a negated range test so that NaN, for which both comparisons are false, is
    // rejected; testing for <= 0 or >= 1 would let it pass.
    if (!(config.confidence > 0.0 && config.confidence < 1.0)) {
        return CoreError::invalid_config(kSubject, "confidence " + display_number(config.confidence) +
                                                       " must lie between 0 and 1, exclusive; for a 95% "
                                                       "interval use 0.95");
    }
    return {};
}

}  // namespace korvel::stats
