#!/bin/sh
# Builds, then runs the core tests (ctest) and the Python tests (pytest).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/build.sh"
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)")
cd "$ROOT"
PYTHONPATH="$BUILD/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests "$@"
