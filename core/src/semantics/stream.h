// The streaming monitor: one formula compiled into a tree of operator nodes
// that is fed one timestamped sample at a time.
//
// Future-time operators need samples that have not arrived yet, so a verdict
// speaks of a sample earlier than the newest one: the latest sample at or
// before t - lag's time (the upper bounds of the nested future windows), then
// lag's steps samples earlier (one per `next`); the first sample while there
// is none. Its value is the discrete-time robustness at that sample; until
// the windows it needs are complete the verdict is a pair of bounds on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "formula/formula.h"

namespace korvel::semantics {

/// The result of one update: the exact robustness at the sample the verdict
/// speaks of, or bounds [lower, upper] that contain it (open ends are -inf
/// and +inf). An exact verdict keeps its value in both bounds.
struct StreamVerdict {
    enum class Kind : std::uint8_t { Exact, Pending };
    Kind kind = Kind::Exact;
    double lower = 0.0;
    double upper = 0.0;

    static constexpr StreamVerdict Exact(double v) { return {Kind::Exact, v, v}; }
    static constexpr StreamVerdict Pending(double l, double u) { return {Kind::Pending, l, u}; }
    constexpr bool exact() const { return kind == Kind::Exact; }
    constexpr double value() const { return lower; }  ///< meaningful when exact
    constexpr StreamVerdict negated() const {
        return exact() ? Exact(-lower) : Pending(-upper, -lower);
    }
    friend constexpr bool operator==(const StreamVerdict&, const StreamVerdict&) = default;
};

/// The root of a compiled tree as its monitor sees it; the tree of one
/// formula is a `StreamTree` (semantics/stream_nodes.h).
class StreamNode {
public:
    virtual ~StreamNode() = default;
    /// Feeds the time and the slot values (indexed by variable slot).
    virtual Result<StreamVerdict> update(double time, std::span<const double> slots) = 0;
    /// Returns the node and its descendants to their state after construction.
    virtual void reset() = 0;
    /// The satisfaction probability of the last update; only an ensemble node
    /// that tracks a probabilistic formula has one.
    virtual std::optional<double> last_probability() const { return std::nullopt; }
};

/// How far the verdict of a subformula lags the input: unbounded (it keeps
/// speaking of the first sample), or `time` plus `steps` samples.
struct StreamDelay {
    bool bounded = true;
    double time = 0.0;
    std::uint64_t steps = 0;
    static StreamDelay unbounded() { return {false, 0.0, 0}; }
};

/// The initial capacity, in entries, of a window buffer sized by `bound`.
std::size_t window_capacity(std::optional<double> bound);

using NameList = std::shared_ptr<const std::vector<std::string>>;

/// One formula compiled for streaming.
class StreamMonitor {
public:
    /// A monitor over `names` (ascending byte order, no duplicates) whose tree
    /// is `root`; the slots start at 0.0 and there is no last time.
    StreamMonitor(NameList names, std::unique_ptr<StreamNode> root);

    const std::vector<std::string>& variables() const { return *names_; }
    const NameList& shared_names() const { return names_; }
    std::size_t variable_count() const { return names_->size(); }
    std::optional<double> last_time() const { return last_time_; }
    StreamNode& root() { return *root_; }
    const StreamNode& root() const { return *root_; }

private:
    friend Result<StreamVerdict> stream_update(StreamMonitor&,
                                               std::span<const std::pair<std::string_view, double>>,
                                               double);
    friend Result<StreamVerdict> stream_update_packed(StreamMonitor&, std::span<const double>,
                                                      double);
    friend void reset(StreamMonitor&);

    std::optional<double> last_time_;
    std::vector<double> slots_;
    NameList names_;
    std::unique_ptr<StreamNode> root_;
};

/// Checks that the formula can be streamed, then builds its tree.
Result<StreamMonitor> compile_stream_monitor(const formula::Formula& formula);

/// One update from (name, value) pairs in any order; names that are not
/// monitored are ignored.
Result<StreamVerdict> stream_update(StreamMonitor& monitor,
                                    std::span<const std::pair<std::string_view, double>> pairs,
                                    double time);

/// One update from values in slot order; values past the variable count are
/// ignored.
Result<StreamVerdict> stream_update_packed(StreamMonitor& monitor, std::span<const double> values,
                                           double time);

/// Returns every node to its initial state and clears the last time.
void reset(StreamMonitor& monitor);

/// The slot of the variable named exactly `name`, if monitored.
std::optional<std::size_t> symbol_index(const StreamMonitor& monitor, std::string_view name);

inline std::optional<double> last_probability(const StreamMonitor& monitor) {
    return monitor.root().last_probability();
}

// Building blocks shared with the ensemble monitor of probabilistic formulas,
// which builds one tree of the body per particle. None of them recurses over
// the formula, and the trees they build update, reset and free themselves
// without recursion, whatever the depth.

/// Whether an Always, Eventually, Until or Next occurs anywhere in `formula`.
bool contains_future(const formula::Formula& formula);
/// Refuses formulas that cannot be streamed (future operators where only
/// present data is available, junctions mixing next- and time-delays).
Result<void> check_monitorable(const formula::Formula& formula);
StreamDelay stream_delay(const formula::Formula& formula);
/// The variable names of `formula` in ascending byte order, without duplicates.
NameList monitored_names(const formula::Formula& formula);
/// Builds the node tree of one formula (a `StreamTree`) against the slot
/// names; `check_monitorable` is assumed to have passed.
Result<std::unique_ptr<StreamNode>> build_stream_node(const formula::Formula& formula,
                                                       std::span<const std::string> names);

}  // namespace korvel::semantics
