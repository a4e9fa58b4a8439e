#!/usr/bin/env bash
# Sets up the machine, builds the command and runs the demo (the main job).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tovrek_cli
build/tools/tovrek/tovrek version
if build/tools/tovrek/tovrek --help | grep -q '^  demo'; then
  build/tools/tovrek/tovrek demo "$@"
fi
