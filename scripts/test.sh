#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. The library is also built
# with clang's -Wthread-safety (the lock annotations are checked; a warning fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset tsa >/dev/null
cmake --build --preset tsa --target tovrek
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"
