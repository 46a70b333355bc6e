#!/usr/bin/env bash
# Fuzzes the SurrealQL lexer and the head readers with libFuzzer for a while
# (default 60 s). Needs clang, which only this recipe uses: the build proper
# stays on g++. Usage: scripts/fuzz-lexer.sh [seconds] [corpus dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
corpus="${2:-build-fuzz/surql-corpus}"
if ! command -v clang++ >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  $sudo_cmd apt-get install -y clang
fi
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BUILD_FUZZERS=ON \
  -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C build-fuzz -j3 surql_lexer_fuzzer
mkdir -p "$corpus"
./build-fuzz/schema-guard/surql_lexer_fuzzer -max_total_time="$seconds" -max_len=4096 "$corpus"
