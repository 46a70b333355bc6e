#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
# Tests build with the CI type (-O0, no debug info): the quickest build.
# KAVRO_BUILD_TYPE=Debug gives a debuggable one; Asan (AddressSanitizer and
# UndefinedBehaviorSanitizer) or Tsan (ThreadSanitizer) a sanitizer build,
# best in a folder of its own (KAVRO_BUILD_DIR=build-asan).
export KAVRO_BUILD_TYPE="${KAVRO_BUILD_TYPE:-CI}"
build_dir="${KAVRO_BUILD_DIR:-build}"
if [ "$#" -gt 0 ] && [ -z "${KAVRO_BUILD_TARGETS:-}" ]; then
  # A selection (`-R docs_current`) builds only the test programs its entries
  # run, with the programs they start; entries that run python or node need no
  # build at all. With no argument everything is built, as CI does.
  KAVRO_CONFIGURE_ONLY=1 scripts/build.sh
  targets=$(scripts/test-targets.py "$build_dir" "$@")
  if [ -n "$targets" ]; then
    KAVRO_BUILD_TARGETS="$targets" scripts/build.sh
  fi
else
  scripts/build.sh
fi
# Three tests per core: the programs spend much of their time waiting on their
# database front, git and other children. On two pinned cores of a busy
# machine -j2 kept the cores half idle (704 s), -j4 took 473 s, -j6 384 s,
# by then the longest program's own time.
# In a sanitizer build the programs the tests start write their reports
# into one folder (their stderr is the tests' to read); any report there
# fails the run, after the ctest summary.
reports=""
case "$KAVRO_BUILD_TYPE" in
  Asan | Tsan)
    reports="$build_dir/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    ;;
esac
status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(($(nproc) * 3))" "$@" || status=$?
# Each failed entry's failure lines once more, last: where a reader of only
# the end of a long run looks.
if [ "$status" -ne 0 ] && [ -f "$build_dir/Testing/Temporary/LastTest.log" ]; then
  python3 -S scripts/failed-output.py "$build_dir/Testing/Temporary/LastTest.log" || true
fi
if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    printf '\n== %s\n' "$report" >&2
    cat "$report" >&2
  done
  echo "test: $(ls "$reports" | wc -l) sanitizer report(s) from programs the tests started, in $reports" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
