#pragma once
// One file operation of a run, for the executor (and its tests): rename_file() with what the run
// knows about its own files and its journal.

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/run_record.h"
#include "kelvora/support/fs_ops.h"

#include <filesystem>
#include <unordered_set>

namespace kelvora::detail {

// What a run knows about the files it touches, so that it never replaces a file that it filled
// itself or that it is still to move.
struct RunContext {
    std::unordered_set<fs_ops::FileId, fs_ops::FileIdHash> filled;
    std::unordered_set<fs_ops::FileId, fs_ops::FileIdHash> plan_sources;
    RunJournal* journal = nullptr;
};

// rename_file() inside a run: the operation's steps go into the run's journal, and under
// "overwrite" it never replaces a file that the run filled or is still to move. Without a run
// (null) it is rename_file().
FileOpResult rename_file_in_run(const std::filesystem::path& source, const std::filesystem::path& dest, Operation mode,
                                ConflictStrategy conflict, RunContext* run,
                                LinkFallback link_fallback = LinkFallback::fail);

}  // namespace kelvora::detail
