#pragma once
// Matching files against a show or movie the user picked.

#include "kelvora/matching/episode_order.h"
#include "kelvora/matching/match_result.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <vector>

namespace kelvora {

class MetadataCache;

// Both TV operations read seasons and episode numbers in `order` (aired when not given): in an
// episode group's order the season typed or coded is the group's season. A show without such a
// group is matched in aired order; a group id TMDb does not know ends the call with TMDbError, as
// the show's details do.

// All files belong to `season_num`; numbered in path order from `ep_start`.
std::vector<MatchResult> manual_match_tv(const std::vector<std::filesystem::path>& files, long long show_id,
                                         int season_num, int ep_start, MetadataCache& cache,
                                         const EpisodeOrder& order = {});
// Each file's own season and episode code decides.
std::vector<MatchResult> manual_match_tv_auto_season(const std::vector<std::filesystem::path>& files, long long show_id,
                                                     MetadataCache& cache, const StatusCallback& status_callback = {},
                                                     const EpisodeOrder& order = {});
MatchResult manual_match_movie(const std::filesystem::path& file_path, long long movie_id, MetadataCache& cache);

namespace detail {
// Ascending by path, part by part, each part lower-cased; a prefix comes first.
std::vector<std::filesystem::path> in_path_order(std::vector<std::filesystem::path> files);
}  // namespace detail

}  // namespace kelvora
