// The library lookup and the duplicate finder over a generated library of 10,000 show and movie
// folders (about 100,000 files), side by side with the shell tools that read the same things:
// `find LIB -type f -printf '%s\n'` (every file's size) and `grep -ril ID --include='*.nfo' LIB`.
//
// The library is generated once into $KELVORA_BENCH_LIBRARY (default /tmp/kelvora-bench-library)
// and reused by later runs. Video files are sparse: only their sizes are ever read.

#include "kelvora/library_tools/library_scan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kelvora;

namespace {

constexpr int SHOWS = 5000;
constexpr int MOVIES = 5000;
const char* WORDS[] = {"northern", "lights", "river", "city",   "night",  "house",  "dragon", "winter",
                       "garden",   "shadow", "ocean", "signal", "empire", "harbor", "stone",  "echo"};

fs::path root() {
    const char* env = std::getenv("KELVORA_BENCH_LIBRARY");
    return env && *env ? fs::path(env) : fs::path("/tmp/kelvora-bench-library");
}

void touch(const fs::path& p, std::uintmax_t size = 0, const std::string& content = {}) {
    std::ofstream out(p, std::ios::binary);
    out << content;
    out.close();
    if (size) fs::resize_file(p, size);
}

std::string title_of(int i) {
    return std::string(WORDS[i % 16]) + " " + WORDS[(i / 16) % 16] + " " + std::to_string(i);
}

std::string nfo(const char* kind, const std::string& title, int id) {
    char imdb[16];
    std::snprintf(imdb, sizeof imdb, "tt%07d", id);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(kind) + ">\n  <title>" + title +
           "</title>\n  <plot>A generated entry for measuring library walks.</plot>\n  <uniqueid type=\"imdb\">" +
           imdb + "</uniqueid>\n</" + kind + ">\n";
}

// tv/: 5,000 shows of 2 seasons with 4 episodes and a subtitle each, plus tvshow.nfo (10 files).
// movies/: 5,000 movies with video, subtitle, NFO, poster, fan art and an extras folder of five
// files (10 files). Every 50th movie repeats a show's title and year: 100 duplicate groups.
const std::vector<LibraryFolder>& library() {
    static std::vector<LibraryFolder> libs;
    if (!libs.empty()) return libs;
    const fs::path base = root();
    const fs::path done = base / ".complete";
    if (!fs::exists(done)) {
        fs::remove_all(base);
        for (int i = 0; i < SHOWS; ++i) {
            const std::string title = title_of(i);
            const fs::path show = base / "tv" / (title + " (" + std::to_string(1990 + i % 30) + ")");
            for (int s = 1; s <= 2; ++s) {
                const fs::path season = show / ("Season " + std::to_string(s));
                fs::create_directories(season);
                for (int e = 1; e <= 4; ++e) {
                    char name[64];
                    std::snprintf(name, sizeof name, "Episode.S%02dE%02d.mkv", s, e);
                    touch(season / name, 300'000'000 + i * 1000 + e);
                }
            }
            touch(show / "Season 1" / "Episode.S01E01.en.srt", 0, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
            touch(show / "tvshow.nfo", 0, nfo("tvshow", title, 1000000 + i));
        }
        for (int i = 0; i < MOVIES; ++i) {
            const bool dupe = i % 50 == 0;
            const std::string title = dupe ? title_of(i) : title_of(SHOWS + i);
            const int year = dupe ? 1990 + i % 30 : 1950 + i % 70;
            const fs::path movie = base / "movies" / (title + " (" + std::to_string(year) + ")");
            fs::create_directories(movie / "extras");
            touch(movie / "movie.mkv", 2'000'000'000 + i);
            touch(movie / "movie.en.srt", 0, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
            touch(movie / "movie.nfo", 0, nfo("movie", title, 2000000 + i));
            touch(movie / "poster.jpg", 40000);
            touch(movie / "fanart.jpg", 80000);
            for (int x = 1; x <= 5; ++x) touch(movie / "extras" / ("extra" + std::to_string(x) + ".mp4"), 10'000'000);
        }
        touch(done);
    }
    libs = {LibraryFolder{(base / "tv").string(), base / "tv"},
            LibraryFolder{(base / "movies").string(), base / "movies"}};
    return libs;
}

void run_shell(benchmark::State& state, const std::string& command) {
    library();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
    }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The last movie's identifier: no candidate before it matches, so every NFO file is read.
const std::string LAST_ID = "tt" + std::to_string(2000000 + MOVIES - 1);

}  // namespace

static void ScanForDuplicates(benchmark::State& state) {
    const auto& libs = library();
    std::size_t groups = 0;
    for (auto _ : state) {
        const DuplicateScan scan = scan_duplicates(libs);
        groups = scan.groups.size();
        benchmark::DoNotOptimize(duplicate_report(scan, libs.size()));
    }
    state.counters["groups"] = static_cast<double>(groups);
}

static void FindAllSizes(benchmark::State& state) {
    run_shell(state, "find " + quoted(root() / "tv") + " " + quoted(root() / "movies") +
                         " -type f -printf '%s\\n' >/dev/null");
}

static void LookupByWords(benchmark::State& state) {
    const auto& libs = library();
    const LookupQuery query = *parse_lookup_query("Northern Lights");
    std::size_t found = 0;
    for (auto _ : state) {
        const LookupOutcome outcome = library_lookup(libs, query);
        found = outcome.results.size();
        benchmark::DoNotOptimize(lookup_report(query, libs.size(), outcome));
    }
    state.counters["results"] = static_cast<double>(found);
}

static void LookupByImdbId(benchmark::State& state) {
    const auto& libs = library();
    const LookupQuery query = *parse_lookup_query(LAST_ID);
    std::size_t found = 0;
    for (auto _ : state) {
        const LookupOutcome outcome = library_lookup(libs, query);
        found = outcome.results.size();
        benchmark::DoNotOptimize(lookup_report(query, libs.size(), outcome));
    }
    state.counters["results"] = static_cast<double>(found);
}

static void GrepImdbId(benchmark::State& state) {
    run_shell(state, "grep -ril " + LAST_ID + " --include='*.nfo' " + quoted(root() / "tv") + " " +
                         quoted(root() / "movies") + " >/dev/null");
}

BENCHMARK(ScanForDuplicates)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FindAllSizes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LookupByWords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LookupByImdbId)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(GrepImdbId)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
