#pragma once
// Matching files against a show or movie the user picked.

#include "kelvora/matching/match_result.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <vector>

namespace kelvora {

class MetadataCache;

// All files belong to `season_num`; numbered in path order from `ep_start`.
std::vector<MatchResult> manual_match_tv(const std::vector<std::filesystem::path>& files, long long show_id,
                                         int season_num, int ep_start, MetadataCache& cache);
// Each file's own season and episode code decides.
std::vector<MatchResult> manual_match_tv_auto_season(const std::vector<std::filesystem::path>& files,
                                                     long long show_id, MetadataCache& cache,
                                                     const StatusCallback& status_callback = {});
MatchResult manual_match_movie(const std::filesystem::path& file_path, long long movie_id, MetadataCache& cache);

namespace detail {
// Ascending by path, part by part, each part lower-cased; a prefix comes first.
std::vector<std::filesystem::path> in_path_order(std::vector<std::filesystem::path> files);
}  // namespace detail

}  // namespace kelvora
