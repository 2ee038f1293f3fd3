// Hard-linking 10,000 files through the executor (one file system, no subtitles, recording
// included) against a loop of bare link(2) calls over the same files and destinations. The links
// are removed between iterations, outside the timing.
#include "executor_bench_tree.h"

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/log.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

namespace {

using kelvora::PlanEntry;

// The library is a folder of its own beside the downloads.
bench::ExecutorTree& tree() {
    static bench::ExecutorTree instance("kelvora-link-bench", "TV");
    return instance;
}

// No link left in the library, no manifest left; the season folders stay.
void reset() {
    for (const PlanEntry& e : tree().plan) ::unlink(e.destination.c_str());
    tree().remove_logs();
}

void BM_BareLinkLoop(benchmark::State& state) {
    bench::time_runs(state, reset, [&] {
        for (const PlanEntry& e : tree().plan)
            if (::link(e.source.c_str(), e.destination.c_str()) != 0) state.SkipWithError("link failed");
    });
}

void execute_hard_link_plan(benchmark::State& state, const std::filesystem::path& log_dir) {
    kelvora::log().set_level(spdlog::level::warn);
    bench::time_runs(state, reset, [&] {
        const kelvora::RunStats stats = kelvora::execute_rename_plan(tree().plan, kelvora::Operation::hardlink,
                                                                     kelvora::ConflictStrategy::skip, {}, {}, log_dir);
        if (stats.completed != bench::kTreeFiles) state.SkipWithError("not every file linked");
    });
}

void BM_ExecuteHardLinkPlan(benchmark::State& state) { execute_hard_link_plan(state, tree().logs); }

// The same run without a log folder: what the links themselves cost in the executor, apart from
// recording them (the journal line per file, the manifest written and flushed at the end).
void BM_ExecuteHardLinkPlanUnrecorded(benchmark::State& state) { execute_hard_link_plan(state, {}); }

BENCHMARK(BM_BareLinkLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteHardLinkPlan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteHardLinkPlanUnrecorded)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
