// The read-through operations: each answers from the cache, and asks TMDb only on a miss.
#include "kelvora/services/metadata_cache.h"

#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/text.h"

#include <string>

namespace kelvora {

namespace {

std::string year_part(std::optional<int> year) { return year && *year != 0 ? std::to_string(*year) : std::string(); }

// Missing years and year 0 both become empty text, so either one produces a key ending in ':'. For
// example, 2004 gives "2004". This matches the TMDb searches, which also leave out a year of 0.
template <typename Fetch>
json read_through(MetadataCache& cache, const std::string& key, double ttl, Fetch&& fetch) {
    // A null value from the cache counts as a miss. So a fetched answer that is itself null is
    // fetched again on every call.
    json hit = _cache_get(cache, key);
    if (!hit.is_null()) return hit;
    // If fetch throws, the exception propagates and nothing is stored, so a failed lookup is
    // retried next time.
    json answer = fetch();
    _cache_set(cache, key, answer, ttl);
    return answer;
}

}  // namespace

json cached_search_tv(std::string_view query, std::optional<int> year, MetadataCache& cache) {
    // The query is lower-cased for the key only. "Lost" with 2004 and "lost" with 2004 share
    // "search_tv:lost:2004", so whichever casing was fetched first answers both.
    return read_through(cache, "search_tv:" + text::to_lower(query) + ":" + year_part(year), detail::CACHE_TTL_SEARCH,
                        [&] { return search_tv(query, year); });
}

json cached_search_movie(std::string_view query, std::optional<int> year, MetadataCache& cache) {
    return read_through(cache, "search_movie:" + text::to_lower(query) + ":" + year_part(year),
                        detail::CACHE_TTL_SEARCH, [&] { return search_movie(query, year); });
}

json cached_get_tv_show(long long show_id, MetadataCache& cache) {
    return read_through(cache, "tv_show:" + std::to_string(show_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_tv_show(show_id); });
}

json cached_get_tv_season(long long show_id, int season_num, MetadataCache& cache) {
    // Show 1399, season 2 gives the key "tv_season:1399:2".
    return read_through(cache, "tv_season:" + std::to_string(show_id) + ":" + std::to_string(season_num),
                        detail::CACHE_TTL_DETAIL, [&] { return get_tv_season(show_id, season_num); });
}

json cached_get_movie(long long movie_id, MetadataCache& cache) {
    return read_through(cache, "movie:" + std::to_string(movie_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_movie(movie_id); });
}

json cached_get_tv_episode_groups(long long show_id, MetadataCache& cache) {
    return read_through(cache, "tv_episode_groups:" + std::to_string(show_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_tv_episode_groups(show_id); });
}

json cached_get_tv_episode_group(std::string_view group_id, MetadataCache& cache) {
    // The group id goes into the key unchanged; unlike search queries, it is not lower-cased.
    return read_through(cache, "tv_episode_group:" + std::string(group_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_tv_episode_group(group_id); });
}

}  // namespace kelvora
