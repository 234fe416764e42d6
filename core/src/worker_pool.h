// The worker pool of the CPU loops that spread independent work over the
// machine (the sampling estimates, the chance-constraint validation, the
// plain-text reader). One place decides how many threads a call asks for and
// what happens when the process may not start them.
//
// A call runs on the calling thread and on the pool's workers, which are
// started on the first call that wants them and then wait for the next. A
// worker that cannot start (a pids or process limit, an address space too
// small for its stack) is no error: the call goes on with the threads there
// are, down to the calling thread alone, and the next call tries to start
// the missing workers again. The loops on the pool give the same result
// whatever number of threads takes part.
#pragma once

#include <cstdint>

#include "function_ref.h"

namespace korvel {

/// The threads a call asks for, the calling thread included: one per CPU the
/// process may run on, or the width of a `ScopedPoolWidth` in force. At
/// least 1.
unsigned pool_width();

/// Runs `task(slot)` on the calling thread (slot 0) and on up to `width - 1`
/// workers (slots 1, 2, ... in the order they join), starting missing
/// workers as far as the process lets them start. Workers join while the
/// caller's own task runs; returns when every task that started has
/// returned, with the number of threads that took part. The tasks share out
/// the work among themselves (`for_each_piece` does), so that the caller
/// alone finishes it when no worker joins. A task's exception reaches the
/// caller (the first one thrown, after every task has ended). A call made
/// while another runs (from another thread, or inside a task) runs on its
/// calling thread alone.
unsigned run_on_workers(unsigned width, FunctionRef<void(unsigned slot)> task);

/// Hands every index of [0, n) exactly once to `piece(slot, begin, end)`, in
/// pieces of consecutive indices of at least `grain` (the last may be
/// shorter), on at most `slots` threads of the pool (slot < slots). The
/// pieces a thread takes rise in index. When a piece throws, no further
/// piece starts and the exception reaches the caller.
void for_each_piece(std::uint64_t n, std::uint64_t grain, unsigned slots,
                    FunctionRef<void(unsigned slot, std::uint64_t begin, std::uint64_t end)> piece);

/// Makes this thread's thread-local storage (the library's own block and the
/// exception machinery's) exist. Both are allocated on a thread's first use;
/// were that first use a throw after memory ran out, the loader would end the
/// process instead of the throw reaching a handler. Every thread that runs
/// library code calls it before any other work: the caller of each Python
/// call and each worker of the pool.
void prepare_thread_state() noexcept;

/// While alive, calls ask for `width` threads (at least 1) whatever the
/// CPUs, for tests and benchmarks that compare thread counts. Not for
/// concurrent use with pooled calls on other threads.
class ScopedPoolWidth {
public:
    explicit ScopedPoolWidth(unsigned width);
    ~ScopedPoolWidth();
    ScopedPoolWidth(const ScopedPoolWidth&) = delete;
    ScopedPoolWidth& operator=(const ScopedPoolWidth&) = delete;

private:
    unsigned previous_;
};

}  // namespace korvel
