#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

struct Piece {
    unsigned slot;
    std::uint64_t begin, end;
};

// Every piece `for_each_piece` hands out, in the order each slot took them.
std::vector<Piece> pieces_of(std::uint64_t n, std::uint64_t grain, unsigned slots) {
    std::mutex lock;
    std::vector<Piece> pieces;
    for_each_piece(n, grain, slots, [&](unsigned slot, std::uint64_t begin, std::uint64_t end) {
        const std::lock_guard<std::mutex> hold(lock);
        pieces.push_back({slot, begin, end});
    });
    return pieces;
}

TEST(WorkerPool, EveryIndexIsHandedOutOnceInPiecesOfAtLeastTheGrain) {
    struct Case {
        std::uint64_t n, grain;
    };
    const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 16}, {1000, 1}, {100003, 16}, {5000, 0}};
    for (unsigned width : {1u, 2u, 3u, 8u}) {
        const ScopedPoolWidth pool(width);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", n " << c.n << ", grain " << c.grain);
            const std::vector<Piece> pieces = pieces_of(c.n, c.grain, width);
            std::vector<int> seen(c.n, 0);
            std::vector<std::uint64_t> last_end(width, 0);
            for (const Piece& p : pieces) {
                ASSERT_LT(p.slot, width);
                ASSERT_LT(p.begin, p.end);
                ASSERT_LE(p.end, c.n);
                if (p.end < c.n) {
                    EXPECT_GE(p.end - p.begin, c.grain);
                }
                EXPECT_GE(p.begin, last_end[p.slot]) << "a slot's pieces rise";
                last_end[p.slot] = p.end;
                for (std::uint64_t i = p.begin; i < p.end; ++i) ++seen[i];
            }
            for (std::uint64_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i], 1) << i;
        }
    }
}

TEST(WorkerPool, AThreadTakesNoSlotBeyondThoseTheCallerHasStateFor) {
    const ScopedPoolWidth pool(8);
    for (const Piece& p : pieces_of(100000, 1, 3)) ASSERT_LT(p.slot, 3u);
    for (const Piece& p : pieces_of(100000, 1, 0)) ASSERT_EQ(p.slot, 0u);
}

// A call whose caller waits until `width - 1` workers have joined; the
// slots that took part, as bits.
unsigned slots_when_all_join(unsigned width) {
    std::atomic<unsigned> slots_seen{0};
    std::atomic<unsigned> joined{0};
    const unsigned took_part = run_on_workers(width, [&](unsigned slot) {
        slots_seen |= 1u << slot;
        if (slot != 0) {
            ++joined;
            return;
        }
        while (joined.load() < width - 1) std::this_thread::yield();
    });
    EXPECT_EQ(took_part, width);
    return slots_seen.load();
}

// Workers join a call while the caller's task runs, with slots 1, 2, ...;
// a caller that waits for them sees as many as its width allows.
TEST(WorkerPool, WorkersJoinACallUpToItsWidth) {
    for (unsigned width : {1u, 2u, 5u, 3u}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(slots_when_all_join(width), (1u << width) - 1);
    }
    const ScopedPoolWidth pool(3);
    EXPECT_EQ(pool_width(), 3u);
}

// A pooled call inside a task runs on that task's thread alone, and the
// pool serves the next call in full.
TEST(WorkerPool, ACallInsideATaskRunsOnItsThread) {
    std::atomic<int> inner_calls{0};
    std::atomic<int> inner_alone{0};
    run_on_workers(3, [&](unsigned) {
        ++inner_calls;
        if (run_on_workers(3, [](unsigned) {}) == 1) ++inner_alone;
    });
    EXPECT_GE(inner_calls.load(), 1);
    EXPECT_EQ(inner_alone.load(), inner_calls.load());
    EXPECT_EQ(slots_when_all_join(3), 7u);
}

// While one call runs, a call from another thread is served in full on that
// thread alone; the pool then serves the next call in full.
TEST(WorkerPool, ACallFromAnotherThreadWhileOneRunsIsServedOnItsThread) {
    std::atomic<bool> other_done{false};
    unsigned other_took_part = 0;
    std::vector<Piece> other_pieces;
    run_on_workers(3, [&](unsigned slot) {
        if (slot != 0) return;
        // The first call stays open until the other thread's call returns.
        std::thread other([&] {
            other_took_part = run_on_workers(4, [](unsigned) {});
            other_pieces = pieces_of(1000, 7, 4);
            other_done = true;
        });
        other.join();
    });
    ASSERT_TRUE(other_done.load());
    EXPECT_EQ(other_took_part, 1u);
    std::vector<int> seen(1000, 0);
    for (const Piece& p : other_pieces) {
        EXPECT_EQ(p.slot, 0u);
        for (std::uint64_t i = p.begin; i < p.end; ++i) ++seen[i];
    }
    for (int count : seen) ASSERT_EQ(count, 1);
    EXPECT_EQ(slots_when_all_join(3), 7u);
}

// A child forked after the pool has started its workers has none of them:
// it starts its own, and a call there is served in full. The child runs
// under an alarm, so that a call waiting for workers that do not exist
// fails the test instead of hanging it.
TEST(WorkerPool, AForkedChildStartsAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a multi-threaded fork";
#else
    ASSERT_EQ(slots_when_all_join(4), 15u);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(10);
        std::atomic<unsigned> joined{0};
        const unsigned took_part = run_on_workers(4, [&](unsigned slot) {
            if (slot != 0) {
                ++joined;
                return;
            }
            while (joined.load() < 3) std::this_thread::yield();
        });
        _exit(took_part == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
#endif
}

// A throw on any thread, the caller's or a worker's, reaches the caller once
// every thread has returned; on one thread no piece starts after it.
TEST(WorkerPool, AThrowingPieceEndsTheCallWithItsException) {
    {
        const ScopedPoolWidth pool(1);
        int pieces = 0;
        EXPECT_THROW(for_each_piece(1000, 10, 1,
                                    [&](unsigned, std::uint64_t, std::uint64_t) {
                                        if (++pieces == 4) throw std::bad_alloc();
                                    }),
                     std::bad_alloc);
        EXPECT_EQ(pieces, 4);
    }
    for (unsigned width : {2u, 4u}) {
        const ScopedPoolWidth pool(width);
        for (unsigned thrower : {0u, width - 1}) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", thrower " << thrower);
            std::atomic<bool> thrown{false};
            std::atomic<int> running{0};
            const auto run = [&] {
                for_each_piece(1u << 20, 1, width, [&](unsigned slot, std::uint64_t, std::uint64_t) {
                    ++running;
                    if (slot == thrower) {
                        thrown = true;
                        --running;
                        throw std::bad_alloc();
                    }
                    // Held until the thrower has a piece, so that it gets one.
                    while (!thrown.load()) std::this_thread::yield();
                    --running;
                });
            };
            EXPECT_THROW(run(), std::bad_alloc);
            EXPECT_EQ(running.load(), 0);
        }
    }
    // Workers join only while the caller's task runs: the caller waits for
    // the thrower, so that the throw is sure to happen.
    std::atomic<bool> thrower_joined{false};
    EXPECT_THROW(run_on_workers(3,
                                [&](unsigned slot) {
                                    if (slot == 2) {
                                        thrower_joined = true;
                                        throw std::runtime_error("a worker's");
                                    }
                                    if (slot == 0)
                                        while (!thrower_joined.load()) std::this_thread::yield();
                                }),
                 std::runtime_error);
}

}  // namespace
}  // namespace korvel
