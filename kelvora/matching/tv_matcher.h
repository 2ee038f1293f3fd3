#pragma once
// Automatic matching of a batch of TV episode files: identify, group by show, choose the best of
// up to five TMDb candidates per group, look every episode up, hand out episodes in order.

#include "kelvora/identification/parsed_media.h"
#include "kelvora/matching/episode_order.h"
#include "kelvora/matching/match_result.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

class MetadataCache;

// Season number → TMDb season object.
using SeasonData = std::map<int, json>;

// `order`: the episode order every show is matched and named in (aired when not given). In a
// group's order a show without such a group is matched in aired order, and a group id that TMDb
// does not know leaves every file of the show group unmatched (the failed request is counted in
// the run's TmdbFailureTally).
std::vector<MatchResult> auto_match_tv(const std::vector<std::filesystem::path>& files, MetadataCache& cache,
                                       const StatusCallback& status_callback = {}, const CancelCheck& cancel_check = {},
                                       const EpisodeOrder& order = {}, const ProgressCallback& progress = {});

MatchResult _match_single_tv_episode(const ParsedMedia& parsed, const std::string& show_name,
                                     std::optional<int> show_year, std::optional<long long> show_id,
                                     const SeasonData& season_data);

MatchResult _unmatched_result(const ParsedMedia& parsed);

// True when a file's name holds a number standing alone that identification did not read as its
// episode ("part 03", or "E13 - Title" when its code was not read): such a file is never handed an
// episode in order, which would guess its number away. The numbers of the show's name do not count.
bool holds_unread_number(const ParsedMedia& parsed);

namespace detail {
// Episode objects of a season keyed by "episode_number" (a later duplicate wins; members without
// an integer number are left out).
std::map<long long, const json*> index_episodes(const json& season);
// The title of an episode object: its "name", or "Episode {n}".
std::string episode_title_or_default(const json& episode, long long n);
}  // namespace detail

}  // namespace kelvora
