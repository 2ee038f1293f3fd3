// Executing a plan of 10,000 in-place moves (one file system, no subtitles), recording included,
// against a loop of bare rename(2) calls over the same files and destinations.
#include "executor_bench_tree.h"

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

namespace {

using kelvora::PlanEntry;

// The library lies inside the download folder, so the moves stay on one file system.
bench::ExecutorTree& tree() {
    static bench::ExecutorTree instance("kelvora-bench", "dl");
    return instance;
}

// Every file back at its source, no manifest left.
void reset() {
    for (const PlanEntry& e : tree().plan)
        if (std::filesystem::exists(e.destination)) std::filesystem::rename(e.destination, e.source);
    tree().remove_logs();
}

void BM_BareRenameLoop(benchmark::State& state) {
    bench::time_runs(state, reset, [&] {
        for (const PlanEntry& e : tree().plan)
            if (::rename(e.source.c_str(), e.destination.c_str()) != 0) state.SkipWithError("rename failed");
    });
}

void BM_ExecuteRenamePlan(benchmark::State& state) {
    kelvora::log().set_level(spdlog::level::warn);
    bench::time_runs(state, reset, [&] {
        const kelvora::RunStats stats = kelvora::execute_rename_plan(
            tree().plan, kelvora::Operation::rename, kelvora::ConflictStrategy::skip, {}, {}, tree().logs, {tree().dl});
        if (stats.completed != bench::kTreeFiles) state.SkipWithError("not every file moved");
    });
}

BENCHMARK(BM_BareRenameLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteRenamePlan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
