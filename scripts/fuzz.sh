#!/usr/bin/env bash
# Builds the fuzz targets (g++ with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer, cmake/KavroFuzzers.cmake) into build-fuzz/ and runs each for
# a while over its seed corpus and dictionary, a few at a time.
#
# Usage: scripts/fuzz.sh [seconds per target] [target name regex]
#   KAVRO_FUZZ_PARALLEL  targets run at once (default 4)
#   KAVRO_FUZZ_DIR       build folder (default build-fuzz)
#   KAVRO_BUILD_JOBS     build jobs (default: one per core)
# Inputs a run adds go to <build>/corpus/<target>/, so the checked-in seeds
# stay small; a fault's input is written to <build>/finds/<target>/ and the
# run's log to <build>/logs/<target>.log. The closing table gives each
# target's time, executions a second and outcome; the exit status is 1 when
# any target found a fault.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-60}"
filter="${2:-.}"
parallel="${KAVRO_FUZZ_PARALLEL:-4}"
build_dir="${KAVRO_FUZZ_DIR:-build-fuzz}"
scripts/setup.sh >/dev/null
export CCACHE_BASEDIR="$PWD"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DKAVRO_BUILD_FUZZERS=ON \
    -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCHMARKS=OFF >/dev/null
fi
targets=()
while IFS=$'\t' read -r name _ _ _; do
  [[ "$name" =~ $filter ]] && targets+=("$name")
done < "$build_dir/fuzz-targets.tsv"
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no target matches $filter" >&2
  exit 2
fi
cmake --build "$build_dir" --parallel "${KAVRO_BUILD_JOBS:-$(nproc)}" $(printf -- '--target %s ' "${targets[@]}")

# Leaks fail a run like any other fault; a run that allocates past 2 GB or
# spends over 10 s on one input has found a fault too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build_dir/logs"
run_one() {
  local name="$1" binary corpus dict
  IFS=$'\t' read -r _ binary corpus dict < <(awk -F'\t' -v n="$name" '$1 == n' "$build_dir/fuzz-targets.tsv")
  local work="$build_dir/corpus/$name" finds="$build_dir/finds/$name/"
  mkdir -p "$work" "$finds"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
    -artifact_prefix="$finds")
  [ -n "$dict" ] && args+=(-dict="$dict")
  # libFuzzer states its time only when it ran out of it; a run that found
  # a fault stopped early, so the time is taken here.
  local started=$SECONDS rc=0
  "$binary" "${args[@]}" "$work" "$corpus" > "$build_dir/logs/$name.log" 2>&1 || rc=$?
  echo $((SECONDS - started)) > "$build_dir/logs/$name.seconds"
  return "$rc"
}
# What a failed run found, from libFuzzer's and the sanitizers' words.
fault_of() {
  local log="$1"
  if grep -q 'fuzz property broken' "$log"; then echo "property"
  elif grep -q 'ERROR: libFuzzer: timeout' "$log"; then echo "timeout"
  elif grep -q 'ERROR: libFuzzer: out-of-memory' "$log"; then echo "out of memory"
  elif grep -q 'ERROR: LeakSanitizer' "$log"; then echo "leak"
  elif grep -q 'ERROR: AddressSanitizer' "$log"; then echo "memory error"
  elif grep -q 'runtime error:' "$log"; then echo "undefined behaviour"
  elif grep -q 'ERROR: libFuzzer: deadly signal' "$log"; then echo "crash"
  else echo "did not run"
  fi
}
pids=()
names=()
status=0
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done
results=()
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    results+=("ok")
  else
    results+=("FAULT: $(fault_of "$build_dir/logs/${names[$i]}.log")")
    status=1
  fi
done
printf '%-24s %8s %11s %9s  %s\n' target seconds runs "exec/s" outcome
for i in "${!names[@]}"; do
  log="$build_dir/logs/${names[$i]}.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(cat "$build_dir/logs/${names[$i]}.seconds" 2>/dev/null || true)
  # libFuzzer's own average counts whole seconds from its start and reads 0
  # for a run that stopped within its first second; this one does not.
  speed="?"
  [ -n "$runs" ] && [ -n "$took" ] && speed=$((runs / (took > 0 ? took : 1)))
  printf '%-24s %8s %11s %9s  %s\n' "${names[$i]}" "${took:-?}" "${runs:-?}" "$speed" "${results[$i]}"
done
[ "$status" -eq 0 ] || echo "fuzz: a fault's input and log are under $build_dir/finds and $build_dir/logs" >&2
exit "$status"
