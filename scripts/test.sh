#!/bin/sh
# Builds, then runs the core tests (ctest) and the Python tests (pytest).
# $KORVEL_JOBS bounds the parallel build and test jobs (default: one per CPU).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/build.sh"
(cd "$BUILD" && ctest --output-on-failure -j "${KORVEL_JOBS:-$(nproc)}")
cd "$ROOT"
PYTHONPATH="$BUILD/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests "$@"
