#!/bin/sh
# Builds the core tests with AddressSanitizer and UndefinedBehaviorSanitizer
# into a build directory of their own (build-sanitize, or
# $KORVEL_SANITIZE_BUILD_DIR) and runs them under ctest. No Python: the
# extension module is not built. Extra CMake arguments for the first
# configure (a compiler launcher, say) go in $KORVEL_CMAKE_ARGS; $KORVEL_JOBS
# bounds the parallel build and test jobs (default: one per CPU).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}
FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
"$ROOT/scripts/deps.sh"
if [ ! -f "$BUILD/build.ninja" ]; then
    # -O1 keeps the tests quick; -g1 (line tables only) is enough for the
    # sanitizers' stack traces and compiles in about half the time of -g.
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KORVEL_CMAKE_ARGS:-} \
        -DPython_EXECUTABLE=/usr/bin/python3 \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DCMAKE_CXX_FLAGS="$FLAGS" \
        -DCMAKE_EXE_LINKER_FLAGS="$FLAGS"
fi
cmake --build "$BUILD" --target korvel_core_tests ${KORVEL_JOBS:+-j "$KORVEL_JOBS"}
# Some tests ask for far more memory than exists and expect an orderly
# bad_alloc: the sanitizer's allocator must then fail the request as malloc
# does instead of aborting. Leaks are reported (LeakSanitizer is on).
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
cd "$BUILD"
ctest --output-on-failure -j "${KORVEL_JOBS:-$(nproc)}" -R '^core_' -E '^core_gpu$'
# The GPU tests load the WebGPU runtime and, through it, the Vulkan driver at
# run time; both leave small reallocations behind that LeakSanitizer reports
# from code it can no longer name (the modules are unloaded by then), so no
# suppression can single them out. The GPU suite runs under both sanitizers
# with leak detection off.
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --output-on-failure -j "${KORVEL_JOBS:-$(nproc)}" -R '^core_gpu$'
