// Names per second of parse_media_filename over real release names (bench/data/release_names.txt,
// about 700 names taken from a name-parsing library's test data). Set KELVORA_BENCH_CORPUS to
// read another list (one name per line).
#include "kelvora/identification/filename_parser.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::filesystem::path corpus_path() {
    // The environment variable overrides the corpus bundled under the source folder.
    if (const char* env = std::getenv("KELVORA_BENCH_CORPUS")) return env;
    return std::filesystem::path(KELVORA_SOURCE_DIR) / "bench" / "data" / "release_names.txt";
}

const std::vector<std::string>& corpus() {
    // The static is filled once, on first use, which happens outside any timed loop, so reading
    // the file is never timed.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        std::ifstream in(corpus_path());
        // Blank lines are skipped and do not count as names.
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        // Stopping here prevents a benchmark that times zero names and reports a meaningless rate.
        if (out.empty()) {
            std::cerr << "no names in " << corpus_path() << "\n";
            std::exit(1);
        }
        return out;
    }();
    return names;
}

// The names as the scanner hands them over: the last path component only.
const std::vector<std::string>& file_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // With no '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole name is kept;
        // "a/b/c.mkv" becomes "c.mkv".
        for (const auto& n : corpus()) out.push_back(n.substr(n.find_last_of('/') + 1));
        return out;
    }();
    return names;
}

void run(benchmark::State& state, const std::vector<std::string>& names) {
    for (auto _ : state) {
        for (const auto& name : names) {
            kelvora::ParsedMedia parsed = kelvora::parse_media_filename(name);
            benchmark::DoNotOptimize(parsed);
        }
    }
    // Items are iterations × names, so the reported items per second is names parsed per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
    state.counters["names"] = static_cast<double>(names.size());
}

void BM_ParseCorpus(benchmark::State& state) { run(state, corpus()); }
void BM_ParseFileNames(benchmark::State& state) { run(state, file_names()); }

void BM_ParseOneEpisodeName(benchmark::State& state) {
    const std::string name = "Breaking.Bad.S03E07.720p.HDTV.x264-CTU.mkv";
    // One fixed name per iteration gives the cost of a single typical episode parse.
    for (auto _ : state) benchmark::DoNotOptimize(kelvora::parse_media_filename(name));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFileNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOneEpisodeName);

BENCHMARK_MAIN();
