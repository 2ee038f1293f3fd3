// Loading, reading and saving a large TMDb answer cache.
//
//   metadata_cache_bench                          Google Benchmark runs on a generated file
//   metadata_cache_bench --generate FILE [MB]     writes a cache file of about MB megabytes (300)
//   metadata_cache_bench --measure FILE OUT       one timed load, lookup of every entry and save
//                                                 to OUT; prints "name value" lines, peak RSS too
//
// The generated file holds real answers (bench/../tests/fakes/fixtures/tmdb, or the folder in
// KELVORA_FIXTURES_DIR) under varied ids and keys, all expiring 30 days or 7 days from now.
// bench/cache_load_save.sh sets the figures beside Python's json.load / json.dump.

#include "kelvora/services/metadata_cache.h"
#include "kelvora/support/json_text.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kelvora::json;
using kelvora::MetadataCache;

namespace {

// The environment variable, when set, replaces the source-tree folder entirely; read_fixture then
// adds "tmdb" to whichever folder wins.
fs::path fixtures_dir() {
    if (const char* env = std::getenv("KELVORA_FIXTURES_DIR")) return env;
    return fs::path(KELVORA_SOURCE_DIR) / "tests" / "fakes" / "fixtures";
}

// Reads the whole fixture and parses it. A missing file ends the process with status 2 instead of
// throwing, so generation never goes ahead with some fixtures absent.
json read_fixture(const std::string& name) {
    std::ifstream in(fixtures_dir() / "tmdb" / name, std::ios::binary);
    if (!in) {
        std::cerr << "missing fixture " << (fixtures_dir() / "tmdb" / name) << "\n";
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
}

// A cache of realistic answers of about `megabytes` MB, written to `path`. Returns the entry count.
std::size_t generate(const fs::path& path, double megabytes) {
    // Each fixture is read and parsed once; the loop below copies these and changes only the id
    // (and a show's name).
    const json season = read_fixture("tv_1399_season_1.json");
    const json season_credits = read_fixture("tv_1399_season_1_append_aggregate_credits_credits_external_ids.json");
    const json season_small = read_fixture("tv_1396_season_2_legacy2014.json");
    const json movie = read_fixture("movie_550_credits.json");
    const json show = read_fixture("tv_1399.json");
    const json tv_results = read_fixture("search_tv_game_of_page1.json")["results"];
    const json movie_results = read_fixture("search_movie_fight_club.json")["results"];

    MetadataCache cache;
    // The target is in bytes: the default 300 MB gives 314,572,800.
    const double target = megabytes * 1024 * 1024;
    double total = 0;
    std::size_t i = 0;
    // The running size is an estimate: the value's cache text plus the key plus a flat 40 per
    // entry. The loop stops at the first entry that brings it to the target or past it, so the
    // file ends up about, not exactly, that size.
    auto add = [&](const std::string& key, json value, double ttl) {
        total += static_cast<double>(kelvora::json_text::cache(value).size() + key.size() + 40);
        kelvora::_cache_set(cache, key, value, ttl);
    };
    while (total < target) {
        // Ids go up by 7 from 1000 (i=0 → 1000, i=9 → 1063), so every entry gets its own id and
        // key. A megabyte count of 0 or below, or a text atof reads as 0, adds no entries at all.
        const long long id = 1000 + static_cast<long long>(i) * 7;
        const std::string n = std::to_string(i);
        // Each run of ten entries holds two full seasons, one season with credits, one small
        // season, two movies, two shows, one TV search and one movie search. For example, i=9
        // gives the key "tv_season:1063:10", because 9 % 12 + 1 = 10.
        switch (i % 10) {
            case 0:
            case 9: {
                json v = season;
                v["id"] = id;
                add("tv_season:" + std::to_string(id) + ":" + std::to_string(i % 12 + 1), std::move(v),
                    kelvora::detail::CACHE_TTL_DETAIL);
                break;
            }
            case 1: {
                json v = season_credits;
                v["id"] = id;
                add("tv_season:" + std::to_string(id) + ":0", std::move(v), kelvora::detail::CACHE_TTL_DETAIL);
                break;
            }
            case 2: {
                json v = season_small;
                v["id"] = id;
                add("tv_season:" + std::to_string(id) + ":2", std::move(v), kelvora::detail::CACHE_TTL_DETAIL);
                break;
            }
            case 3:
            case 4: {
                json v = movie;
                v["id"] = id;
                add("movie:" + std::to_string(id), std::move(v), kelvora::detail::CACHE_TTL_DETAIL);
                break;
            }
            case 5:
            case 6: {
                json v = show;
                v["id"] = id;
                // The non-ASCII name, with the index appended, makes each show's text differ and
                // puts multi-byte characters through the cache.
                v["name"] = "Show Ünïcödé " + n;
                add("tv_show:" + std::to_string(id), std::move(v), kelvora::detail::CACHE_TTL_DETAIL);
                break;
            }
            case 7:
                // Search entries store the fixture's results array unchanged, with the search TTL
                // rather than the detail TTL; only the key differs.
                add("search_tv:game of thrones " + n + ":", tv_results, kelvora::detail::CACHE_TTL_SEARCH);
                break;
            case 8:
                // The year cycles over 1950–2019: i=8 gives "fight club 8:1958".
                add("search_movie:fight club " + n + ":" + std::to_string(1950 + i % 70), movie_results,
                    kelvora::detail::CACHE_TTL_SEARCH);
                break;
        }
        ++i;
    }
    kelvora::save_cache(path, cache);
    return cache.size();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ru_maxrss is the process's peak so far, not its current use, so it never drops between calls.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int measure(const fs::path& file, const fs::path& out) {
    using clock = std::chrono::steady_clock;
    const auto file_bytes = fs::file_size(file);

    auto t0 = clock::now();
    MetadataCache cache = kelvora::load_cache(file);
    const double load_s = seconds_since(t0);
    // The peak is taken before the lookups and the save, so they cannot raise this figure.
    const long rss_after_load = peak_rss_kb();

    const std::vector<std::string> keys = cache.keys();
    t0 = clock::now();
    std::size_t found = 0;
    // This pass tests only the index. The next pass goes through _cache_get, whose results are
    // counted as parsed answers.
    for (const auto& key : keys) found += cache.contains(key) ? 1 : 0;
    const double index_s = seconds_since(t0);

    t0 = clock::now();
    std::size_t hits = 0;
    for (const auto& key : keys) hits += kelvora::_cache_get(cache, key).is_null() ? 0 : 1;
    const double get_s = seconds_since(t0);

    t0 = clock::now();
    kelvora::save_cache(out, cache);
    const double save_s = seconds_since(t0);

    std::printf("file_bytes %llu\n", static_cast<unsigned long long>(file_bytes));
    std::printf("entries %zu\n", cache.size());
    std::printf("load_s %.4f\n", load_s);
    std::printf("index_lookup_all_s %.6f (%zu found)\n", index_s, found);
    std::printf("cache_get_all_s %.4f (%zu answers parsed)\n", get_s, hits);
    std::printf("save_s %.4f\n", save_s);
    std::printf("peak_rss_after_load_kb %ld\n", rss_after_load);
    std::printf("peak_rss_kb %ld\n", peak_rss_kb());
    // Status 1 means at least one key that keys() listed gave a null answer.
    return hits == keys.size() ? 0 : 1;
}

// Google Benchmark mode.
fs::path bench_file;

// The bytes processed count the file size once per iteration, so the report shows load throughput.
void BM_LoadCache(benchmark::State& state) {
    for (auto _ : state) {
        MetadataCache cache = kelvora::load_cache(bench_file);
        benchmark::DoNotOptimize(cache.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(bench_file)));
}

void BM_LookupEveryEntry(benchmark::State& state) {
    // Loading happens outside the timed loop; only the lookups of every key are timed.
    MetadataCache cache = kelvora::load_cache(bench_file);
    const auto keys = cache.keys();
    for (auto _ : state) {
        for (const auto& key : keys) benchmark::DoNotOptimize(kelvora::_cache_get(cache, key));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_SaveCache(benchmark::State& state) {
    MetadataCache cache = kelvora::load_cache(bench_file);
    // The saved copy sits next to the generated file and is deleted after the timed saves.
    const fs::path out = bench_file.string() + ".saved";
    for (auto _ : state) kelvora::save_cache(out, cache);
    // The throughput uses the generated file's size, not the size of the saved copy.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(bench_file)));
    fs::remove(out);
}

// Fixed iteration counts keep each run short, since every iteration handles the whole file.
BENCHMARK(BM_LoadCache)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupEveryEntry)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveCache)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--generate") {
        // Without a size argument, the generated file aims at 300 MB.
        double mb = argc >= 4 ? std::atof(argv[3]) : 300.0;
        std::size_t entries = generate(argv[2], mb);
        std::printf("generated %s: %zu entries, %llu bytes\n", argv[2], entries,
                    static_cast<unsigned long long>(fs::file_size(argv[2])));
        return 0;
    }
    // --measure needs both FILE and OUT. With fewer arguments it falls through to benchmark mode,
    // which treats the arguments as Google Benchmark flags.
    if (argc >= 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);

    const char* mb_env = std::getenv("KELVORA_BENCH_CACHE_MB");
    const double mb = mb_env ? std::atof(mb_env) : 300.0;
    // The process id in the name keeps concurrent runs from sharing one temporary file.
    bench_file = fs::temp_directory_path() / ("kelvora-cache-bench-" + std::to_string(::getpid()) + ".json");
    std::size_t entries = generate(bench_file, mb);
    std::printf("cache file: %zu entries, %llu bytes\n", entries,
                static_cast<unsigned long long>(fs::file_size(bench_file)));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The generated file is removed only on this path; an exception or exit before this point
    // leaves it in the temporary folder.
    fs::remove(bench_file);
    return 0;
}
