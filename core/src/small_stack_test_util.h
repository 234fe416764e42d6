// Running a test case on a thread with a small stack, inside a child
// process, so that a stack overflow fails the test instead of ending the
// whole test run. Used by the tests of walks over user-built trees, which
// must never recurse natively to the tree's depth.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <functional>

namespace korvel::test_helpers {

/// The stack of a thread that a host application may well start: 1 MiB.
inline constexpr std::size_t kSmallStack = std::size_t{1} << 20;

/// Runs `fn` on a new thread whose stack holds `bytes`, and waits for it.
/// False when the thread could not be started.
inline bool run_on_stack(std::size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

/// Expects `fn` to run to its end on a thread with a 1 MiB stack without a
/// failed assertion. It runs in a child process: a crash there, or a failed
/// assertion inside `fn`, shows up as this expectation failing, with the
/// child's output.
inline void expect_finishes_on_small_stack(const std::function<void()>& fn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool started = run_on_stack(kSmallStack, fn);
            std::_Exit(started && !::testing::Test::HasFailure() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace korvel::test_helpers
