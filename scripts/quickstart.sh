#!/bin/sh
# Sets up (scripts/deps.sh), builds the module, then runs the quick-start
# example, printing one line per stage (packages, GPU runtime, configure,
# build with Ninja's progress, run).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
echo "==> run: examples/quickstart.py"
PYTHONPATH="$BUILD/python" /usr/bin/python3 "$ROOT/examples/quickstart.py"
