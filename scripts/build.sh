#!/usr/bin/env bash
# Configures and builds the project into ./build (or $KAVRO_BUILD_DIR);
# KAVRO_BUILD_TARGETS (space separated) builds only those targets,
# KAVRO_BUILD_JOBS jobs at a time (default: one per core);
# KAVRO_CONFIGURE_ONLY=1 configures and builds nothing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build_dir="${KAVRO_BUILD_DIR:-build}"
export CCACHE_BASEDIR="$PWD"
# Configure on first use, and again when a different build type is asked for.
if [ ! -f "$build_dir/build.ninja" ] || { [ -n "${KAVRO_BUILD_TYPE:-}" ] &&
    ! grep -qx "CMAKE_BUILD_TYPE:STRING=${KAVRO_BUILD_TYPE}" "$build_dir/CMakeCache.txt"; }; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KAVRO_BUILD_TYPE:-Debug}" "$@"
fi
if [ -n "${KAVRO_CONFIGURE_ONLY:-}" ]; then
  # Brings build.ninja (and the test list) up to date with the CMake files.
  exec ninja -C "$build_dir" build.ninja >/dev/null
fi
targets=()
for t in ${KAVRO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" --parallel "${KAVRO_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
