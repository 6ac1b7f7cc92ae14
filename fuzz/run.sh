#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (make fuzz).
#
#   fuzz/run.sh [TARGET...]
#
# Configures a clang build with libFuzzer, AddressSanitizer and UBSan in
# its own folder, builds the fuzz targets, and runs each one for
# FUZZ_TIME seconds, starting from its committed seeds (fuzz/corpus/<name>)
# and regression inputs (fuzz/regression/<name>). New inputs that reach new
# code go to a working corpus in the build folder, not into the tree; a
# finding leaves its input in the artifacts folder and makes the script
# exit non-zero after all targets have run.
#
# Environment:
#   FUZZ_TIME       seconds per target (default 60)
#   FUZZ_BUILD      build folder (default build/fuzz-clang)
#   FUZZ_JOBS       parallel fuzzing processes per target (default 1)
#   FUZZ_ARGS       further libFuzzer options
#   FUZZ_NO_BUILD=1 use the build folder as it is (e.g. for several runs of
#                   this script side by side, which must not all build)
#   PRIMELOAD_FUZZ_VERBOSE=1   keep the loader's console output
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
time_per_target=${FUZZ_TIME:-60}
build=${FUZZ_BUILD:-$here/build/fuzz-clang}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-clang++}
cc=${FUZZ_CC:-clang}

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs clang)" >&2
  exit 1
fi

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
          -DPRIMELOAD_LIBFUZZER=ON >/dev/null
  fi
  cmake --build "$build" --target fuzz_all
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  read -r -a targets < "$build/fuzz_targets.txt"
fi

status=0
for t in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target '$t'" >&2
    status=1
    continue
  fi
  work=$build/fuzz-work/$t
  artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$work" "$artifacts"
  seeds=("$here/fuzz/corpus/$t")
  [ -d "$here/fuzz/regression/$t" ] && seeds+=("$here/fuzz/regression/$t")
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
  echo "=== fuzz $t: ${time_per_target}s"
  # shellcheck disable=SC2086
  if ! "$exe" -max_total_time="$time_per_target" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 "${parallel[@]}" \
        -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} "$work" "${seeds[@]}"; then
    echo "fuzz: $t found something; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
