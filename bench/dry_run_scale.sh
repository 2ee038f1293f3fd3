#!/usr/bin/env bash
# Cost of a TV dry run (warm cache) over one flat folder of 1,000, 10,000 and 100,000 files
# (a quarter of the videos with a subtitle beside them), against a local TMDb stand-in
# (bench/fake_tmdb.py). Each size runs once to fill the cache, then is timed with the cache warm.
# Usage: bench/dry_run_scale.sh [build-folder] [sizes...]   (default: build 1000 10000 100000)
# KELVORA_BENCH_LIMIT: seconds after which a timed run is given up (default 1800).
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 10000 100000)
here=$(cd "$(dirname "$0")" && pwd)
kelvora="$(cd "$build" && pwd)/kelvora"
python=${PYTHON:-/usr/bin/python3}
[[ -x "$python" ]] || python=python3
[[ -x "$kelvora" ]] || { echo "dry_run_scale: $kelvora not built" >&2; exit 1; }
limit=${KELVORA_BENCH_LIMIT:-1800}

work=$(mktemp -d /tmp/kelvora-dryrun-XXXXXX)
"$python" "$here/fake_tmdb.py" "$here/../tests/fakes/fixtures" > "$work/port" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
export KELVORA_TMDB_API_ROOT="http://127.0.0.1:$(cat "$work/port")"
export KELVORA_HOME="$work/home"
export KELVORA_OPENSUBTITLES_API_ROOT="http://127.0.0.1:9/none"  # never asked: no key
unset TMDB_API_KEY

declare -A seconds
for n in "${sizes[@]}"; do
  folder="$work/flat$n"
  "$python" "$here/make_tree.py" "$folder" "$n" --flat
  logs="$work/logs$n"
  (cd "$work" && "$kelvora" --dry-run -m tv -k bench-key --log-dir "$logs" "$folder" > "$work/warm$n.txt" 2>&1)
  if (cd "$work" && /usr/bin/time -f "%e %U %S %M" -o "$work/time$n" timeout "$limit" \
        "$kelvora" --dry-run -m tv -k bench-key --log-dir "$logs" "$folder" > "$work/run$n.txt" 2>&1); then
    read -r wall user sys rss < "$work/time$n"
    matched=$(grep -o 'Rename plan: [0-9]*/[0-9]*' "$work/run$n.txt" || true)
    printf '%7d files: %8.2f s wall, %8.2f s CPU, %7d KB peak  (%s)\n' "$n" "$wall" \
      "$("$python" -c "print($user + $sys)")" "$rss" "$matched"
    seconds[$n]=$wall
  else
    printf '%7d files: not finished within %d s\n' "$n" "$limit"
  fi
  rm -rf "$folder"
done
if [[ -n "${seconds[1000]:-}" && -n "${seconds[10000]:-}" ]]; then
  "$python" -c "print(f'10,000 / 1,000: {${seconds[10000]} / ${seconds[1000]}:.1f} x (goal: at most 12 x)')"
fi
