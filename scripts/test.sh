#!/bin/sh
# Sets up (scripts/deps.sh), builds (scripts/build.sh), then runs every test
# under ctest: the core suites (core_*) and the Python tests (python).
# Arguments go to ctest (`-R python`, say). $KORVEL_JOBS bounds the parallel
# build and test jobs (default: one per CPU). Prints one line per stage.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
cd "$BUILD"
echo "==> run: the tests under ctest${*:+ ($*)}"
ctest --output-on-failure -j "${KORVEL_JOBS:-$(nproc)}" "$@"
