#!/bin/sh
# The set-up step, run by quickstart.sh, test.sh and sanitize.sh before they
# build (build.sh itself only builds). Installs the Debian packages the build
# and the tests need, and nothing when they are all present already. The one
# list of packages lives here. Then sets up the GPU paths' runtime
# (scripts/gpu_runtime.sh: lavapipe and the WebGPU runtime), which never
# fails the set-up: without it the GPU paths decline and their tests skip.
# Prints one line per stage ("==> packages: ...", then gpu_runtime.sh's).
set -eu

# libtbb-dev serves only the benchmarks (oneTBB is the worker pool's
# baseline in bench/); the library and its tests do not use it.
PACKAGES="g++ cmake ninja-build pkg-config python3-dev python3-numpy python3-pytest
python3-scipy libgtest-dev libbenchmark-dev libtbb-dev libsqlite3-dev zlib1g-dev
libtomlplusplus-dev libyaml-dev"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

# shellcheck disable=SC2086
count=$(printf '%s\n' $PACKAGES | wc -l)
if [ -z "$missing" ]; then
    echo "==> packages: all $count Debian packages the build and the tests need are installed"
else
    echo "==> packages: installing with apt-get:$missing"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

"$(dirname "$0")/gpu_runtime.sh"
