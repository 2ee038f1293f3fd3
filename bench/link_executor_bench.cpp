// Hard-linking 10,000 files through the executor (one file system, no subtitles, recording
// included) against a loop of bare link(2) calls over the same files and destinations. The links
// are removed between iterations, outside the timing.
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/log.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvora::PlanEntry;

constexpr int kFiles = 10000;

struct Tree {
    fs::path root, dl, library, logs;
    std::vector<PlanEntry> plan;

    Tree() {
        std::string pattern = "/tmp/kelvora-link-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        dl = root / "dl";
        library = root / "TV";
        logs = root / "logs";
        fs::create_directories(dl);
        for (int i = 0; i < kFiles; ++i) {
            char season[32], name[64];
            std::snprintf(season, sizeof season, "Season %02d", i / 1000 + 1);
            std::snprintf(name, sizeof name, "Show - S%02dE%03d - Title.mkv", i / 1000 + 1, i % 1000 + 1);
            PlanEntry entry;
            entry.source = dl / ("Show.S" + std::to_string(i / 1000 + 1) + "E" + std::to_string(i % 1000 + 1) + ".720p.mkv");
            entry.destination = library / "Show (2010)" / season / name;
            std::ofstream(entry.source) << i;
            fs::create_directories(entry.destination.parent_path());
            plan.push_back(std::move(entry));
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // No link left in the library, no manifest left; the season folders stay.
    void reset() {
        for (const PlanEntry& e : plan) ::unlink(e.destination.c_str());
        std::error_code ec;
        fs::remove_all(logs, ec);
    }
};

Tree& tree() {
    static Tree instance;
    return instance;
}

void BM_BareLinkLoop(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
        for (const PlanEntry& e : t.plan)
            if (::link(e.source.c_str(), e.destination.c_str()) != 0) state.SkipWithError("link failed");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ExecuteHardLinkPlan(benchmark::State& state) {
    Tree& t = tree();
    kelvora::log().set_level(spdlog::level::warn);
    for (auto _ : state) {
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
        const kelvora::RunStats stats = kelvora::execute_rename_plan(t.plan, kelvora::Operation::hardlink,
                                                                     kelvora::ConflictStrategy::skip, {}, {}, t.logs);
        if (stats.completed != kFiles) state.SkipWithError("not every file linked");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// The same run without a log folder: what the links themselves cost in the executor, apart from
// recording them (the journal line per file, the manifest written and flushed at the end).
void BM_ExecuteHardLinkPlanUnrecorded(benchmark::State& state) {
    Tree& t = tree();
    kelvora::log().set_level(spdlog::level::warn);
    for (auto _ : state) {
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
        const kelvora::RunStats stats = kelvora::execute_rename_plan(t.plan, kelvora::Operation::hardlink,
                                                                     kelvora::ConflictStrategy::skip, {}, {}, {});
        if (stats.completed != kFiles) state.SkipWithError("not every file linked");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_BareLinkLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteHardLinkPlan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteHardLinkPlanUnrecorded)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
