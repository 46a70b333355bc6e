#!/usr/bin/env bash
# Builds the libraries and programs (no tests, no benchmarks) in an optimised
# configuration, so warnings that only the optimiser reports show up; it fails
# on any warning the compiler prints, error or not. KAVRO_OPT_BUILD_TYPE picks
# the type (Release by default; RelWithDebInfo and MinSizeRel work the same
# way) and KAVRO_OPT_BUILD_DIR the folder (build-<type>).
#
# With source files as arguments (paths from the checkout root) only their
# objects are built, each one compiled afresh so that its warnings show on
# every run: the quick check the test run does on files where g++ 12 is known
# to report optimiser-only false positives.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
type="${KAVRO_OPT_BUILD_TYPE:-Release}"
build_dir="${KAVRO_OPT_BUILD_DIR:-build-$(echo "$type" | tr '[:upper:]' '[:lower:]')}"
jobs="${KAVRO_BUILD_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD"
# With files named only their objects are built, from the commands of the
# optimised configuration without a precompiled header: making one costs more
# than the few objects, and the checked code, flags and warnings are the same.
if [ "$#" -gt 0 ]; then pch=ON; else pch=OFF; fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCHMARKS=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS="$pch" >/dev/null
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if [ "$#" -eq 0 ]; then
  ninja -C "$build_dir" -j "$jobs" 2>&1 | tee "$log"
else
  # Their own commands only: ninja would first build everything the target
  # orders before its objects (the other libraries, every file of the schema
  # guard). A small ninja file runs them, in parallel, from the build folder.
  check="$build_dir/optimised-check.ninja"
  {
    echo "builddir = optimised-check"
    echo "rule compile"
    echo "  command = \$cmd"
    echo "  description = optimised compile \$out"
  } >"$check"
  for source in "$@"; do
    [ -f "$source" ] || { echo "check-optimised: no such source: $source" >&2; exit 2; }
    # An object of <folder>/<rest> is <folder>/CMakeFiles/<target>.dir/<rest>.o
    object="$(ninja -C "$build_dir" -t targets all | cut -d: -f1 |
      awk -v want="$source.o" '{ plain = $0; sub(/CMakeFiles\/[^\/]+\.dir\//, "", plain); if (plain == want && !found) { print; found = 1 } }')"
    [ -n "$object" ] || { echo "check-optimised: no object is built from $source" >&2; exit 2; }
    rm -f "$build_dir/$object"
    mkdir -p "$build_dir/$(dirname "$object")"
    command="$(ninja -C "$build_dir" -t commands -s "$object")"
    echo "build $object: compile"
    echo "  cmd = ${command//\$/\$\$}"
  done >>"$check"
  (cd "$build_dir" && ninja -f optimised-check.ninja -k 0 -j "$jobs") 2>&1 | tee "$log"
fi
if grep -q 'warning:' "$log"; then
  echo "check-optimised: the compiler reported warnings ($type)" >&2
  exit 1
fi
