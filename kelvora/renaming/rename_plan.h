#pragma once
// The rename plan: for every matched video file, where it goes and which subtitle files go with
// it under which names. Built just before execution; reads nothing on disk except the video
// files' folders (for their subtitles).

#include "kelvora/matching/match_result.h"

#include <filesystem>
#include <vector>

namespace kelvora {

struct SubtitleMove {
    std::filesystem::path source;       // the subtitle file beside the video
    std::filesystem::path destination;  // new video stem + carried-over suffix + own extension
};

struct PlanEntry {
    std::filesystem::path source;       // the video file as the match names it
    std::filesystem::path destination;  // new_path under the destination root, or under the source's folder
    std::vector<SubtitleMove> subtitles;
    MatchResult match_data;  // a copy of the match the entry was built from
};

// One entry per match with a non-empty new_path, in the matches' order. An empty `dest_dir`
// renames in place: the Plex tree is built inside the folder that holds each file. Paths stay as
// given (relative stays relative). Never fails: a source that no longer exists has no subtitles.
std::vector<PlanEntry> build_rename_plan(const std::vector<MatchResult>& matches,
                                         const std::filesystem::path& dest_dir = {}, bool include_subtitles = true);

// The entries of one TV show, in plan order.
struct ShowEntries {
    long long show_id = 0;
    std::vector<PlanEntry> entries;
};

// The plan's entries grouped by their match's show id, shows in the order they first appear;
// entries without a show id are left out. One pass over the plan.
std::vector<ShowEntries> plan_entries_by_show(const std::vector<PlanEntry>& plan);

}  // namespace kelvora
