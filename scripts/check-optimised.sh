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
# The whole tree is checked as the optimised types build it, in unity units;
# a file named on its own needs an object of its own.
unity=ON
[ "$#" -eq 0 ] || unity=OFF
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCHMARKS=OFF \
  -DKAVRO_UNITY_BUILD="$unity" >/dev/null
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if [ "$#" -eq 0 ]; then
  ninja -C "$build_dir" -j "$jobs" 2>&1 | tee "$log"
else
  # Their own commands and precompiled headers only: ninja would first build
  # everything the target orders before its objects (the other libraries,
  # every file of the schema guard), several times the files' own cost. The
  # precompiled header stays: the inliner, and so these warnings, depend on
  # what it brings in. A small ninja file runs the commands, in parallel,
  # from the build folder.
  check="$build_dir/optimised-check.ninja"
  build_path="$(realpath "$build_dir")"
  rm -f "$check.pch"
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
    # -include <folder>/cmake_pch.hxx reads <folder>/cmake_pch.hxx.gch
    for header in $(grep -oE -- '-include [^ ]*cmake_pch\.hxx' <<<"$command" | cut -d' ' -f2); do
      echo "$(realpath --relative-to="$build_path" "$header").gch" >>"$check.pch"
    done
  done >>"$check"
  if [ -f "$check.pch" ]; then
    mapfile -t headers < <(sort -u "$check.pch")
    rm -f "$check.pch"
    # With its digest, which the compiler cache reads in place of the header.
    for i in "${!headers[@]}"; do
      if ninja -C "$build_dir" -t query "${headers[$i]}.sum" >/dev/null 2>&1; then headers[$i]+=".sum"; fi
    done
    ninja -C "$build_dir" -j "$jobs" "${headers[@]}" 2>&1 | tee "$log"
  fi
  (cd "$build_dir" && ninja -f optimised-check.ninja -k 0 -j "$jobs") 2>&1 | tee -a "$log"
fi
if grep -q 'warning:' "$log"; then
  echo "check-optimised: the compiler reported warnings ($type)" >&2
  exit 1
fi
