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
# Three tests per core: the programs spend much of their time waiting on their
# database front, git and other children. On two pinned cores of a busy
# machine -j2 kept the cores half idle (704 s), -j4 took 473 s, -j6 384 s,
# by then the longest program's own time.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(($(nproc) * 3))" "$@"
