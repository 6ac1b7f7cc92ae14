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
# exit non-zero after all targets have run. The script ends with one line a
# target (runs, inputs that reached new code, coverage, findings) and a
# total; each target's whole libFuzzer output is in its log file
# (FUZZ_BUILD/fuzz-logs/TARGET.log).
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

# From libFuzzer's final statistics (-print_final_stats=1) and its last
# status line in the log: "RUNS NEW COV".
stats() {
  local log=$1 runs new cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  new=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "${runs:-0} ${new:-0} ${cov:-?}"
}

status=0
summary=()
total_runs=0 total_new=0 total_findings=0
for t in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target '$t'" >&2
    summary+=("fuzz: $t: no such target")
    status=1
    continue
  fi
  work=$build/fuzz-work/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work" "$artifacts" "$build/fuzz-logs"
  before=$(find "$artifacts" -type f | wc -l)
  seeds=("$here/fuzz/corpus/$t")
  [ -d "$here/fuzz/regression/$t" ] && seeds+=("$here/fuzz/regression/$t")
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
  echo "=== fuzz $t: ${time_per_target}s"
  rc=0
  # shellcheck disable=SC2086
  "$exe" -max_total_time="$time_per_target" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 "${parallel[@]}" \
        -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} "$work" "${seeds[@]}" 2>&1 |
    tee "$log" || rc=$?
  findings=$(( $(find "$artifacts" -type f | wc -l) - before ))
  if [ $rc -ne 0 ] && [ $findings -eq 0 ]; then
    findings=1   # it failed without leaving an input (it could not start, say)
  fi
  read -r runs new cov < <(stats "$log")
  line="fuzz: $t: $runs runs, $new new inputs (coverage $cov), $findings findings"
  if [ $findings -gt 0 ]; then
    line+="; inputs in $artifacts, output in $log"
    status=1
  fi
  summary+=("$line")
  total_runs=$((total_runs + runs)) total_new=$((total_new + new))
  total_findings=$((total_findings + findings))
done

echo
printf '%s\n' "${summary[@]}"
echo "fuzz: total: ${#targets[@]} targets, $total_runs runs, $total_new new inputs, $total_findings findings"
exit $status
