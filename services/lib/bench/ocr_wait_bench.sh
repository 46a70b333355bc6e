#!/usr/bin/env bash
# Tesseract on one rendered page with four OpenMP threads that spin while
# they wait (the library's default), four that sleep, and one thread (as a
# conversion runs it), on an idle machine and beside busy loops (as many as
# the machine has cores, or BUSY_LOOPS). Medians of the rounds, and the ratio
# of each to the idle four spinning threads.
#
#   services/lib/bench/ocr_wait_bench.sh [rounds, default 5]
set -euo pipefail
rounds="${1:-5}"
work="$(mktemp -d)"
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A page of words set by pdftoppm from a PDF written here, as a scan would be.
{
  printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n'
  printf '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n'
  printf '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R'
  printf '/Resources<</Font<</F1 5 0 R>>>>>>endobj\n'
  body='BT /F1 14 Tf 72 720 Td'
  for i in $(seq 1 30); do body+=" (Line $i of the lighthouse keepers log, weather and ships) Tj 0 -20 Td"; done
  body+=' ET'
  printf '4 0 obj<</Length %d>>stream\n%s\nendstream endobj\n' "${#body}" "$body"
  printf '5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n'
} > "$work/page.pdf"
pdftoppm -r 150 -png -singlefile "$work/page.pdf" "$work/page" 2> /dev/null

median_of() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_rounds() {
  local threads="$1" policy="$2"
  for _ in $(seq "$rounds"); do
    local start end
    start="$(date +%s.%N)"
    OMP_THREAD_LIMIT="$threads" OMP_WAIT_POLICY="$policy" tesseract "$work/page.png" stdout -l eng --oem 1 --psm 6 \
      > "$work/out.txt" 2> /dev/null
    end="$(date +%s.%N)"
    grep -q lighthouse "$work/out.txt" || { echo "tesseract did not read the page" >&2; exit 1; }
    echo "$end - $start" | bc
  done | median_of
}

busy_loops="${BUSY_LOOPS:-$(nproc)}"
cases=("4 ACTIVE" "4 PASSIVE" "1 ACTIVE")
declare -A idle busy
for c in "${cases[@]}"; do idle[$c]="$(run_rounds $c)"; done
for _ in $(seq "$busy_loops"); do
  (while :; do :; done) &
  loops+=("$!")
done
for c in "${cases[@]}"; do busy[$c]="$(run_rounds $c)"; done
base="${idle[4 ACTIVE]}"
for c in "${cases[@]}"; do
  printf 'threads %s, wait %-7s idle %6.2f s (%5s)  beside %s busy loops %6.2f s (%5s)\n' ${c% *} ${c#* } \
    "${idle[$c]}" "$(echo "scale=2; ${idle[$c]} / $base" | bc)" "$busy_loops" "${busy[$c]}" \
    "$(echo "scale=2; ${busy[$c]} / $base" | bc)"
done
