#!/bin/sh
# Configures and builds everything into ./build (or $KORVEL_BUILD_DIR), with
# $KORVEL_JOBS parallel jobs when set (else as many as Ninja chooses). Only
# builds: the packages and the GPU runtime come from scripts/deps.sh.
# Prints one line per stage ("==> configure: ...", "==> build: ..."); Ninja
# then shows its progress as [finished/total] steps.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BUILD_DIR:-$ROOT/build}
if [ ! -f "$BUILD/build.ninja" ]; then
    echo "==> configure: $BUILD (Release, CMake with Ninja)"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE=/usr/bin/python3
fi
echo "==> build: $BUILD, parallel jobs: ${KORVEL_JOBS:-as Ninja chooses} (a first build takes minutes)"
cmake --build "$BUILD" ${KORVEL_JOBS:+-j "$KORVEL_JOBS"}
