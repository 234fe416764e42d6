#!/bin/sh
# Sets up (scripts/deps.sh), builds the module, then runs the quick-start
# example.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/deps.sh" >/dev/null
"$ROOT/scripts/build.sh" >/dev/null
PYTHONPATH="$BUILD/python" /usr/bin/python3 "$ROOT/examples/quickstart.py"
