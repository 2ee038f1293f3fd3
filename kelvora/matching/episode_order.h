#pragma once
// Episode orders. A show is matched and named in its aired order (the seasons TMDb lists), or in
// the order of one of its TMDb episode groups: DVD, absolute, digital or production order, or a
// group the user names by its id. A group is read into season objects shaped like TMDb's own
// seasons ("episodes", each with "season_number" and "episode_number"), numbered the group's way,
// so that every rule that matches files against seasons works on a group's seasons unchanged.

#include "kelvora/support/json_text.h"
#include "kelvora/support/progress.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

class MetadataCache;

enum class OrderKind { aired, dvd, absolute, digital, production, group };

struct EpisodeOrder {
    OrderKind kind = OrderKind::aired;
    std::string group_id;  // OrderKind::group only

    bool aired() const { return kind == OrderKind::aired; }
    bool operator==(const EpisodeOrder&) const = default;
};

// "aired", "dvd", "absolute", "digital" or "production" in any letter case, or a TMDb episode
// group id (24 hexadecimal digits, as TMDb writes them); nullopt for anything else.
std::optional<EpisodeOrder> parse_episode_order(std::string_view text);
// "Aired", "DVD", "Absolute", "Digital", "Production", or the group id.
std::string to_text(const EpisodeOrder& order);
// The TMDb episode group type of a named order: 3 DVD, 2 absolute, 4 digital, 6 production; 0
// for aired order and a group named by id.
int episode_group_type(OrderKind kind);

// One episode group read as seasons.
struct EpisodeGroup {
    std::string id;
    std::string name;
    std::optional<long long> show_id;  // the show its episodes belong to, when they say
    // Season number → {"season_number", "name", "air_date", "episodes"}. "air_date" is the
    // earliest of its episodes' dates (empty when none has one).
    std::map<int, std::shared_ptr<const json>> seasons;
};

// Reads a "/tv/episode_group/{id}" answer. Its "groups" become seasons by their "order"; a group
// numbered from 0 keeps its first "season" as season 0 only when that one's name says it holds
// specials, otherwise every season moves up by one (order 0 is season 1). Inside a season the
// episodes go by their "order" and are numbered from 1. Each episode keeps its TMDb fields, with
// "season_number" and "episode_number" set to its place in the group; its aired numbers move to
// "aired_season_number" and "aired_episode_number".
EpisodeGroup read_episode_group(const json& group);

// The id of the group of `type` listed in a "/tv/{id}/episode_groups" answer: the one with the
// most episodes, the first of those when several tie; nullopt when the show has none of that type.
std::optional<std::string> pick_episode_group(const json& groups_answer, int type);

// The group a group-id order names, read through the cache. Throws TMDbError when TMDb does not
// answer it (an unknown id included).
std::shared_ptr<const EpisodeGroup> fetch_episode_group(const std::string& group_id, MetadataCache& cache);

// The order one show is matched in.
struct ShowOrder {
    std::shared_ptr<const EpisodeGroup> group;  // null: aired order
    // What the run says about it: "  Episode order: DVD — 'DVD Order' (5ad2…)", or why the show
    // falls back to aired order ("  No DVD order on TMDb for Show: aired order used"). Empty for
    // aired order.
    std::string line;
};

// The order of show `show_id` under `order`. A named order reads the show's list of groups and
// the chosen group through the cache; a show without such a group, or whose groups TMDb does not
// answer, falls back to aired order. A group-id order uses `named_group` (fetched once by the
// caller) for the show its episodes belong to, and aired order for any other show.
ShowOrder resolve_show_order(long long show_id, const std::string& show_name, const EpisodeOrder& order,
                             const std::shared_ptr<const EpisodeGroup>& named_group, MetadataCache& cache);

}  // namespace kelvora
