#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
# Tests build with the CI type (-O0, no debug info): the quickest build.
# KAVRO_BUILD_TYPE=Debug gives a debuggable one.
export KAVRO_BUILD_TYPE="${KAVRO_BUILD_TYPE:-CI}"
scripts/build.sh
build_dir="${KAVRO_BUILD_DIR:-build}"
# Twice as many tests as cores: the programs spend much of their time waiting
# on their database front, git and other children, and on two pinned cores
# -j4 finished the run in about two thirds of the time -j2 took.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(($(nproc) * 2))" "$@"
