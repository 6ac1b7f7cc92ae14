#!/usr/bin/env bash
# The boot benchmark: installs what it needs (scripts/setup.sh --bench), then
# boots every case on QEMU, times the dry run against QEMU and prints the
# table.
#
#   bench/run.sh [BUILD_DIR] [bench.py options]    (BUILD_DIR defaults to build)
#
# BUILD_DIR must hold a finished build (make build). Results land in
# BUILD_DIR/bench/ only; bench/update_readme.py (make bench-readme) copies
# the figures into README.md and the plot to docs/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[ $# -eq 0 ] || shift
PRIMELOAD_BUILD_DIR=$(realpath -m "$build") "$here/scripts/setup.sh" --bench
exec python3 "$here/bench/bench.py" "$build" "$@"

