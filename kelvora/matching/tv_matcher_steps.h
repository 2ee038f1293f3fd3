#pragma once
// The steps of the TV auto-matcher, in the order auto_match_tv runs them. Each step is usable on
// its own (the tests drive them one by one); none keeps state between calls.

#include "kelvora/identification/parsed_media.h"
#include "kelvora/matching/episode_order.h"
#include "kelvora/matching/match_result.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvora {

class MetadataCache;

namespace tv_steps {

// 1. Identify every file in input order; one status line per file not identified by its name.
std::vector<ParsedMedia> identify(const std::vector<std::filesystem::path>& files, const StatusCallback& status);

// 2. A show name found by content hash or title tag is lent to the other files of its folder
// that have no show name or are not TV.
void lend_folder_names(std::vector<ParsedMedia>& parsed, const StatusCallback& status);

// 3. Grouping by show: name key, then the hash identifier or the year, when known.
struct ShowGroups {
    std::vector<std::string> order;                                    // group keys, first seen first
    std::unordered_map<std::string, std::vector<ParsedMedia*>> files;  // key → files in input order
};
std::string group_key(const ParsedMedia& parsed);
ShowGroups group_by_show(std::vector<ParsedMedia>& parsed);

// 4. A bare key (no "|") joins the one keyed group of the same name, when there is exactly one.
void merge_bare_groups(ShowGroups& groups, const StatusCallback& status);

// 5. The TMDb shows to try for a group: by hash identifier, or by search (tried once more without
// a trailing year or country code when it finds nothing). `query` and `year` are what the shows
// are ranked against.
struct CandidateShows {
    json shows = json::array();
    bool search_failed = false;  // a TMDbError: the group stays unmatched
    std::string query;
    std::optional<int> year;
};
CandidateShows pick_candidates(const std::vector<ParsedMedia*>& group, MetadataCache& cache,
                               const StatusCallback& status);

// The order a batch is matched in, with the episode group that a group-id order names (fetched
// once for each show group). Default: aired order.
struct RunOrder {
    EpisodeOrder order;
    std::shared_ptr<const EpisodeGroup> named_group;
};

// 6. One show tried against a group: every file with an episode number, an air date or an
// absolute number is looked up; files with a season only are set aside for step 7. In a group's
// order the seasons are the group's seasons.
struct Candidate {
    std::optional<long long> id;
    std::string name;
    std::optional<int> year;
    json details;                                                   // the show's details (null when unavailable)
    std::map<int, std::shared_ptr<const json>> seasons;             // fetched seasons (matches share them)
    std::map<int, std::map<long long, const json*>> episode_index;  // season → number → episode
    std::vector<MatchResult> kept;                                  // group order, set-aside files excluded
    std::vector<std::pair<int, std::vector<const ParsedMedia*>>> set_aside;  // seasons in order of first appearance
    int matched = 0;
    std::shared_ptr<const EpisodeGroup> episode_group;  // null: aired order
    std::string order_line;                             // see ShowOrder::line
};
Candidate try_candidate(const json& show, const std::string& group_show, const std::vector<ParsedMedia*>& group,
                        MetadataCache& cache, const StatusCallback& status, const RunOrder& order = {});

// Up to five ranked shows in turn; the first with the most matched files wins, and trying stops
// once one matches every file. Nothing when `ranked` is empty.
std::optional<Candidate> try_candidates(const json& ranked, const std::string& group_show,
                                        const std::vector<ParsedMedia*>& group, MetadataCache& cache,
                                        const StatusCallback& status, const RunOrder& order = {});

// 7. The best candidate's set-aside files get its seasons' episodes in order.
void assign_in_order(const Candidate& best, std::vector<MatchResult>& out, const StatusCallback& status);

}  // namespace tv_steps
}  // namespace kelvora
