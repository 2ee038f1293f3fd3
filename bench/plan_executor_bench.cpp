// Executing a plan of 10,000 in-place moves (one file system, no subtitles), recording included,
// against a loop of bare rename(2) calls over the same files and destinations.
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/log.h"

#include <benchmark/benchmark.h>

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
    fs::path root, dl, logs;
    std::vector<PlanEntry> plan;

    Tree() {
        std::string pattern = "/tmp/kelvora-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        dl = root / "dl";
        logs = root / "logs";
        fs::create_directories(dl);
        for (int i = 0; i < kFiles; ++i) {
            char season[32], name[64];
            std::snprintf(season, sizeof season, "Season %02d", i / 1000 + 1);
            std::snprintf(name, sizeof name, "Show - S%02dE%03d - Title.mkv", i / 1000 + 1, i % 1000 + 1);
            PlanEntry entry;
            entry.source = dl / ("Show.S" + std::to_string(i / 1000 + 1) + "E" + std::to_string(i % 1000 + 1) + ".720p.mkv");
            entry.destination = dl / "Show (2010)" / season / name;
            std::ofstream(entry.source) << i;
            fs::create_directories(entry.destination.parent_path());
            plan.push_back(std::move(entry));
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Every file back at its source, no manifest left.
    void reset() {
        for (const PlanEntry& e : plan)
            if (fs::exists(e.destination)) fs::rename(e.destination, e.source);
        std::error_code ec;
        fs::remove_all(logs, ec);
    }
};

Tree& tree() {
    static Tree instance;
    return instance;
}

void BM_BareRenameLoop(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
        for (const PlanEntry& e : t.plan)
            if (::rename(e.source.c_str(), e.destination.c_str()) != 0) state.SkipWithError("rename failed");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ExecuteRenamePlan(benchmark::State& state) {
    Tree& t = tree();
    kelvora::log().set_level(spdlog::level::warn);
    for (auto _ : state) {
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
        const kelvora::RunStats stats = kelvora::execute_rename_plan(t.plan, kelvora::Operation::rename, kelvora::ConflictStrategy::skip, {}, {}, t.logs, {t.dl});
        if (stats.completed != kFiles) state.SkipWithError("not every file moved");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_BareRenameLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteRenamePlan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
