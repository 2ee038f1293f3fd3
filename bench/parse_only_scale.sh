#!/usr/bin/env bash
# Whole-process speed of `kelvora --parse-only` over a generated 100,000-entry download tree
# (bench/make_tree.py), printed into a pipe, against python3-guessit over names of the same tree
# and against the parser alone (filename_parser_bench), all in one run.
# Usage: bench/parse_only_scale.sh [build-folder]   (default: build)
# KELVORA_BENCH_TREE=folder reuses a tree made earlier (it is made there when missing).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
kelvora="$build/kelvora"
bench="$build/bench/filename_parser_bench"
python=${PYTHON:-/usr/bin/python3}
[[ -x "$python" ]] || python=python3
for tool in "$kelvora" "$bench"; do
  [[ -x "$tool" ]] || { echo "parse_only_scale: $tool not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=${KELVORA_BENCH_TREE:-$work/tree}
[[ -d "$tree" ]] || "$python" "$here/make_tree.py" "$tree" 100000
"$kelvora" --parse-only "$tree" | "$python" -c '
import json, sys
for line in sys.stdin:
    print(json.loads(line)["original"])' > "$work/names.txt"
videos=$(wc -l < "$work/names.txt")
entries=$(find "$tree" -mindepth 1 | wc -l)

# Whole process, output into a pipe: best of 5, and CPU seconds of that run.
best=""; best_cpu=""
for _ in 1 2 3 4 5; do
  /usr/bin/time -f "%e %U %S" -o "$work/time" sh -c "'$kelvora' --parse-only '$tree' | cat > /dev/null"
  read -r wall user sys < "$work/time"
  cpu=$("$python" -c "print($user + $sys)")
  if [[ -z "$best" ]] || "$python" -c "import sys; sys.exit(0 if $wall < $best else 1)"; then best=$wall; best_cpu=$cpu; fi
done

parser_json=$(KELVORA_BENCH_CORPUS="$work/names.txt" "$bench" --benchmark_filter='^BM_ParseCorpus$' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json)

guessit_rate=$(head -n 2000 "$work/names.txt" | "$python" -c '
import sys, time
from guessit import guessit
names = [l.rstrip("\n") for l in sys.stdin if l.strip()]
guessit(names[0])
start = time.perf_counter()
for n in names:
    guessit(n)
print(len(names) / (time.perf_counter() - start))' 2>/dev/null || echo 0)

"$python" - "$entries" "$videos" "$best" "$best_cpu" "$guessit_rate" "$parser_json" <<'PY'
import json, sys
entries, videos, wall, cpu, g = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
runs = json.loads(sys.argv[6])["benchmarks"]
med = next(r for r in runs if r.get("aggregate_name") == "median")
parser = med["items_per_second"]  # Google Benchmark counts items against CPU time
print(f"tree:            {entries} entries, {videos} videos")
print(f"--parse-only:    {wall:.2f} s wall, {cpu:.2f} s CPU  ->  {videos / wall:,.0f} names/s wall, {videos / cpu:,.0f} names/s CPU (best of 5, into a pipe)")
print(f"parser alone:    {parser:,.0f} names/s CPU (median of 3)")
if g > 0:
    print(f"guessit:         {g:,.1f} names/s (2,000 names of the same tree)")
    print(f"ratio:           {videos / wall / g:,.0f} x (whole process, wall) / guessit")
else:
    print("guessit:         not installed (scripts/setup --bench)")
PY
