#pragma once
// The tree the executor benchmarks work on: 10,000 small video files in "dl" under a fresh folder
// in /tmp, each planned into "Show (2010)/Season NN/Show - SNNEMMM - Title.mkv" under a library
// folder (whose season folders exist), and a log folder "logs" that is not made yet. The whole
// tree goes when the object does.

#include "kelvora/renaming/rename_plan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

inline constexpr int kTreeFiles = 10000;

struct ExecutorTree {
    std::filesystem::path root, dl, library, logs;
    std::vector<kelvora::PlanEntry> plan;

    // `name` names the temporary folder; `library_folder` is the library's folder below it ("dl"
    // puts the library inside the download folder).
    ExecutorTree(const std::string& name, const std::string& library_folder) {
        namespace fs = std::filesystem;
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        dl = root / "dl";
        library = root / library_folder;
        logs = root / "logs";
        fs::create_directories(dl);
        for (int i = 0; i < kTreeFiles; ++i) {
            char season[32], name_in_library[64];
            std::snprintf(season, sizeof season, "Season %02d", i / 1000 + 1);
            std::snprintf(name_in_library, sizeof name_in_library, "Show - S%02dE%03d - Title.mkv", i / 1000 + 1,
                          i % 1000 + 1);
            kelvora::PlanEntry entry;
            entry.source =
                dl / ("Show.S" + std::to_string(i / 1000 + 1) + "E" + std::to_string(i % 1000 + 1) + ".720p.mkv");
            entry.destination = library / "Show (2010)" / season / name_in_library;
            std::ofstream(entry.source) << i;
            fs::create_directories(entry.destination.parent_path());
            plan.push_back(std::move(entry));
        }
    }
    ~ExecutorTree() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ExecutorTree(const ExecutorTree&) = delete;
    ExecutorTree& operator=(const ExecutorTree&) = delete;

    void remove_logs() {
        std::error_code ec;
        std::filesystem::remove_all(logs, ec);
    }
};

// Times `run` once per iteration, after `reset` outside the timing; counts the tree's files as
// the items processed.
template <typename Reset, typename Run>
void time_runs(benchmark::State& state, Reset&& reset, Run&& run) {
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        run();
    }
    state.SetItemsProcessed(state.iterations() * kTreeFiles);
}

}  // namespace bench
