#!/usr/bin/env bash
# Every C++ file is laid out as the repository's .clang-format says, by the
# pinned clang-format: version 14 (Debian 12's clang-format-14, which
# scripts/setup.sh installs). Another version lays some constructs out
# differently, so the check refuses to run with one. Prints each file that
# differs and exits 1; `clang-format-14 -i FILE` formats one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
want=14
formatter=""
for candidate in "${KAVRO_CLANG_FORMAT:-}" clang-format-$want clang-format; do
  [ -n "$candidate" ] && command -v "$candidate" > /dev/null || continue
  if "$candidate" --version | grep -qE "clang-format version $want\."; then
    formatter=$candidate
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "format: clang-format $want is needed (scripts/setup.sh installs clang-format-$want)" >&2
  exit 2
fi
files=$(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' | grep -v node_modules || true)
# --dry-run --Werror reports each file that would change, one line per change.
unformatted=$(printf '%s\n' "$files" | xargs -r -n 64 -P 4 "$formatter" --dry-run --Werror 2>&1 |
  sed -nE 's/^([^:]+\.(cpp|hpp|h|cc)):[0-9]+:[0-9]+: (error|warning):.*/\1/p' | sort -u || true)
if [ -n "$unformatted" ]; then
  printf 'format: not laid out as .clang-format says (clang-format-%s -i FILE):\n%s\n' "$want" "$unformatted"
  exit 1
fi
