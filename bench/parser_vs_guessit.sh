#!/usr/bin/env bash
# Parsing speed of Kelvora's file-name parser against python3-guessit over the same release names,
# in one run: prints both rates (names per second) and their ratio.
# Usage: bench/parser_vs_guessit.sh [build-folder]   (default: build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${KELVORA_BENCH_CORPUS:-$here/data/release_names.txt}
bench="$build/bench/filename_parser_bench"
# Debian's python3-guessit lives in the system interpreter, which another python3 on PATH may hide.
python=${PYTHON:-/usr/bin/python3}
[[ -x "$python" ]] || python=python3

if [[ ! -x "$bench" ]]; then
  echo "parser_vs_guessit: $bench not built" >&2
  exit 1
fi
if ! "$python" -c 'import guessit' 2>/dev/null; then
  echo "parser_vs_guessit: python3-guessit is not installed (scripts/setup --bench)" >&2
  exit 1
fi

names=$(grep -c . "$corpus")
json=$(KELVORA_BENCH_CORPUS="$corpus" "$bench" --benchmark_filter='^BM_ParseCorpus$' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json)
kelvora_rate=$("$python" -c '
import json, sys
runs = json.loads(sys.stdin.read())["benchmarks"]
print(next(r["items_per_second"] for r in runs if r.get("aggregate_name") == "median"))
' <<<"$json")

guessit_rate=$("$python" - "$corpus" <<'PY'
import sys, time
from guessit import guessit
names = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
guessit(names[0])  # warm-up: loads the rule set
start = time.perf_counter()
for n in names:
    guessit(n)
print(len(names) / (time.perf_counter() - start))
PY
)

"$python" - "$names" "$kelvora_rate" "$guessit_rate" <<'PY'
import sys
names, k, g = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"corpus:  {names} release names")
print(f"kelvora: {k:>14,.0f} names/s  (parse_media_filename, one core, median of 3)")
print(f"guessit: {g:>14,.1f} names/s  (guessit.guessit, one pass)")
print(f"ratio:   {k / g:>14,.0f} x")
PY
