#!/usr/bin/env bash
# Builds the libraries and programs (no tests, no benchmarks) in an optimised
# configuration, so warnings that only the optimiser reports (and -Werror
# turns into failures) show up. KAVRO_OPT_BUILD_TYPE picks the type
# (Release by default; RelWithDebInfo and MinSizeRel work the same way) and
# KAVRO_OPT_BUILD_DIR the folder (build-<type>).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
type="${KAVRO_OPT_BUILD_TYPE:-Release}"
build_dir="${KAVRO_OPT_BUILD_DIR:-build-$(echo "$type" | tr '[:upper:]' '[:lower:]')}"
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" --parallel "${KAVRO_BUILD_JOBS:-$(nproc)}"
