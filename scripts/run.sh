#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground (-e), logging to
# standard error. Extra arguments replace -e (for example: scripts/run.sh -h).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
if [ $# -eq 0 ]; then set -- -e; fi
exec build/tavelle "$@"
