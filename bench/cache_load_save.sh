#!/usr/bin/env bash
# Load and save speed of the TMDb answer cache, and its peak memory against the file's size, on one
# generated file of realistic answers; a general-purpose JSON reader and writer (python3's json.load
# and json.dump with ensure_ascii=False) does the same work beside it as the yardstick. Both written
# files must be the same bytes.
#
#   bench/cache_load_save.sh [BUILD_DIR]        (KELVORA_BENCH_CACHE_MB sets the size, 300)
set -euo pipefail
build=${1:-build}
bin="$build/bench/metadata_cache_bench"
mb=${KELVORA_BENCH_CACHE_MB:-300}
[ -x "$bin" ] || { echo "cache_load_save: $bin not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "cache_load_save: python3 missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin" --generate "$work/cache.json" "$mb" >/dev/null
cat "$work/cache.json" >/dev/null  # both sides start with the file in the page cache

if [ -x /usr/bin/time ]; then
  /usr/bin/time -v -o "$work/time.txt" "$bin" --measure "$work/cache.json" "$work/ours.json" >"$work/ours.txt"
else
  "$bin" --measure "$work/cache.json" "$work/ours.json" >"$work/ours.txt"
fi

python3 - "$work/cache.json" "$work/python.json" >"$work/python.txt" <<'EOF'
import json, resource, sys, time
src, out = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
with open(src, encoding="utf-8") as f:
    data = json.load(f)
t1 = time.perf_counter()
with open(out, "w", encoding="utf-8") as f:
    json.dump(data, f, ensure_ascii=False)
t2 = time.perf_counter()
print("load_s %.4f" % (t1 - t0))
print("save_s %.4f" % (t2 - t1))
print("peak_rss_kb %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
EOF

get() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
same=no
cmp -s "$work/ours.json" "$work/python.json" && same=yes
time_rss=""
[ -f "$work/time.txt" ] && time_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")

python3 - <<EOF
bytes = $(get "$work/ours.txt" file_bytes)
entries = $(get "$work/ours.txt" entries)
ours_load, ours_save = $(get "$work/ours.txt" load_s), $(get "$work/ours.txt" save_s)
ours_get, ours_index = $(get "$work/ours.txt" cache_get_all_s), $(get "$work/ours.txt" index_lookup_all_s)
ours_rss = $(get "$work/ours.txt" peak_rss_kb) * 1024
ours_rss_load = $(get "$work/ours.txt" peak_rss_after_load_kb) * 1024
py_load, py_save = $(get "$work/python.txt" load_s), $(get "$work/python.txt" save_s)
py_rss = $(get "$work/python.txt" peak_rss_kb) * 1024
time_rss = "${time_rss}"
mib = lambda b: b / 1048576
print(f"cache file: {mib(bytes):.0f} MiB, {entries} entries")
print(f"{'':26}{'kelvora':>10}{'python':>10}{'ratio':>8}")
print(f"{'load':26}{ours_load:>9.3f}s{py_load:>9.3f}s{py_load / ours_load:>7.1f}x")
print(f"{'save':26}{ours_save:>9.3f}s{py_save:>9.3f}s{py_save / ours_save:>7.1f}x")
both, py_both = ours_load + ours_save, py_load + py_save
print(f"{'load + save':26}{both:>9.3f}s{py_both:>9.3f}s{py_both / both:>7.1f}x   (goal: 30x)")
print(f"{'index lookup, every key':26}{ours_index:>9.4f}s")
print(f"{'_cache_get, every key':26}{ours_get:>9.3f}s   (parses each answer)")
print(f"{'peak RSS after load':26}{mib(ours_rss_load):>7.0f}MiB   {ours_rss_load / bytes:.2f}x file")
print(f"{'peak RSS, whole run':26}{mib(ours_rss):>7.0f}MiB{mib(py_rss):>7.0f}MiB   {ours_rss / bytes:.2f}x file (goal: < 1.2x)")
if time_rss:
    print(f"{'/usr/bin/time max RSS':26}{int(time_rss) / 1024:>7.0f}MiB")
print("written files identical: $same")
EOF
[ "$same" = yes ]
