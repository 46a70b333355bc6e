#!/usr/bin/env bash
# The house rules a grep can check: each breach is printed with its file and
# line, and any breach exits 1. Quick enough for .ci/run to run before the
# build. Rules about library headers leave test, benchmark and fuzz code out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
status=0
breach() {
  printf 'style: %s\n%s\n' "$1" "$2"
  status=1
}
sources=$(git ls-files '*.cpp' '*.hpp' | grep -v node_modules || true)
headers=$(printf '%s\n' "$sources" | grep '\.hpp$' || true)
library_headers=$(printf '%s\n' "$headers" | grep -vE '(^|/)(test|test_db|db_test|bench|fuzz)/' || true)

# Beast, OpenSSL, RE2, libsodium, yaml-cpp and libcbor stay inside .cpp files.
hits=$(printf '%s\n' "$library_headers" | xargs -r grep -nE '^#include <(boost/beast|openssl/|re2/|sodium|yaml-cpp/|cbor)' || true)
[ -z "$hits" ] || breach "a library header includes a header that stays inside .cpp files" "$hits"

# Headers name nlohmann::json through <nlohmann/json_fwd.hpp> and leave the
# full header to the .cpp, unless they need the complete type (a member, a
# default argument, an inline body) and say so on the include line.
hits=$(printf '%s\n' "$library_headers" | xargs -r grep -nE '^#include <nlohmann/json\.hpp>' |
  grep -vE '// complete type: ' || true)
[ -z "$hits" ] || breach "a library header includes the full nlohmann/json.hpp without naming why" "$hits"

# Every header opens with #pragma once.
hits=$(printf '%s\n' "$headers" | xargs -r awk 'FNR == 1 && $0 !~ /^#pragma once/ { print FILENAME ":1" }')
[ -z "$hits" ] || breach "a header does not open with #pragma once" "$hits"

# std::filesystem is stdfs: fs would hide kavro::fs in a unity unit.
hits=$(printf '%s\n' "$sources" | xargs -r grep -nE 'namespace fs = std::filesystem' || true)
[ -z "$hits" ] || breach "std::filesystem is called stdfs, not fs" "$hits"

# No using-directive for the standard library.
hits=$(printf '%s\n' "$sources" | xargs -r grep -nE '^\s*using namespace std;' || true)
[ -z "$hits" ] || breach "using namespace std" "$hits"

# Every ctest entry runs under scripts/run-reaped.py, so that whatever ends a
# test ends what it started: entries are added with kavro_add_test, which is
# the one add_test.
hits=$(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' | xargs -r grep -nE '^\s*add_test\(' |
  grep -v '^cmake/KavroTargets.cmake:' || true)
[ -z "$hits" ] || breach "a ctest entry added with add_test, not kavro_add_test" "$hits"

# A header's namespace is its folder, a test folder names the source folder
# it tests (scripts/check-names.py says how).
hits=$(python3 scripts/check-names.py 2>&1) || breach "a name does not follow its folder" "$hits"

exit "$status"
