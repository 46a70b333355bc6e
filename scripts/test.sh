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
# One test program per core. Three per core ran the suite faster on two pinned
# cores (-j2 704 s, -j4 473 s, -j6 384 s) but, on eight cores at -j24, the
# front's oversized-body refusal test lost the race between the client's
# write and the front's early close (EPIPE): raise it once that is settled.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" "$@"
