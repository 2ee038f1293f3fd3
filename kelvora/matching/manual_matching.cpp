/*
 * Matches files against a show or movie the user picked by its TMDb id, reading show, season and
 * movie data through the metadata cache. Both TV paths first read the show's name and year. They
 * then resolve the requested episode order once, and take each season either from the resolved
 * group or from the cache. manual_match_tv numbers files in path order from a given start. The
 * auto-season path uses each file's own parsed season and episode code, and keeps every season it
 * loads in a local map. A failed season lookup leaves files unmatched but still carrying the show;
 * a failed movie lookup keeps the file stem as the title.
 */
#include "kelvora/matching/manual_matching.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/naming/plex_paths.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

#include <fmt/format.h>
#include <algorithm>

namespace kelvora {

namespace fs = std::filesystem;

namespace detail {

// The key of each path is its list of lower-cased components, so paths compare component by
// component and a path that is a prefix of another sorts first. For example, "a/b/c.mkv" comes
// before "a/B.mkv", because "b" is a prefix of "b.mkv". stable_sort keeps the input order of paths
// whose keys are equal, such as paths that differ only in case.
std::vector<fs::path> in_path_order(std::vector<fs::path> files) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) out.push_back(text::to_lower(path_text::display(part)));
        return out;
    };
    std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
    keyed.reserve(files.size());
    // files is taken by value, so each path is moved into its keyed pair rather than copied.
    for (auto& f : files) keyed.emplace_back(parts(f), std::move(f));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

}  // namespace detail

namespace {

// The two show fields every TV result carries, read once per call.
struct ShowData {
    std::string name;
    std::optional<int> year;
};

ShowData show_data(long long show_id, MetadataCache& cache) {
    json show = cached_get_tv_show(show_id, cache);  // a TMDbError passes to the caller
    // A show without a name is named "Unknown"; the year is null when first_air_date is missing or
    // not a date text.
    return {jget::string(show, "name").value_or("Unknown"), year_of_date_member(show, "first_air_date")};
}

std::string extension_of(const fs::path& p) { return std::string(file_extension(p.filename().native())); }

// The show's order for a manual match: its group, or null for aired order.
ShowOrder order_of(long long show_id, const ShowData& show, const EpisodeOrder& order, MetadataCache& cache) {
    // Aired order needs no group, so an empty ShowOrder, with no group and no line, is returned
    // without any lookup.
    if (order.aired()) return {};
    std::shared_ptr<const EpisodeGroup> named;
    // Only the group kind names a group to fetch; other non-aired kinds hand a null group to
    // resolve_show_order.
    if (order.kind == OrderKind::group) named = fetch_episode_group(order.group_id, cache);  // TMDbError passes
    return resolve_show_order(show_id, show.name, order, named, cache);
}

// Season `n` in the show's order: the group's season, or the aired one through the cache. Throws
// TMDbError when there is none.
json season_in_order(long long show_id, int n, const ShowOrder& order, MetadataCache& cache) {
    // Without a group, season n is the aired season, read from the cache by show id.
    if (!order.group) return cached_get_tv_season(show_id, n, cache);
    auto it = order.group->seasons.find(n);
    if (it == order.group->seasons.end())
        throw TMDbError("TMDb resource not found: season " + std::to_string(n) + " of episode group " +
                        order.group->id);
    // The return type is a json value, so the group's shared season object is copied out to the
    // caller.
    return *it->second;
}

// An unmatched TV result that already carries the show. fill_match later adds new_path, the title
// and the matched flag. An empty episodes list marks a file that got no episode number.
MatchResult tv_result(const fs::path& file, const ShowData& show, long long show_id, std::optional<int> season,
                      std::vector<int> episodes) {
    MatchResult r;
    r.kind = MatchKind::tv;
    r.source = file;
    r.show_name = show.name;
    r.show_id = show_id;
    r.season = season;
    r.episodes = std::move(episodes);
    r.year = show.year;
    return r;
}

// first is the number used in the default title "Episode N" when the episode has no name. The new
// Plex path names every number in r.episodes and keeps the source file's extension.
void fill_match(MatchResult& r, const ShowData& show, int season, const json& episode, int first) {
    r.episode_title = detail::episode_title_or_default(episode, first);
    r.new_path = format_tv_path(show.name, show.year, season, r.episodes, r.episode_title, extension_of(r.source));
    r.matched = true;
    // Assigning a json through SharedJson's operator= stores a new shared object, so this match
    // holds its own copy of the episode.
    r.episode_data = episode;
}

}  // namespace

std::vector<MatchResult> manual_match_tv(const std::vector<fs::path>& files, long long show_id, int season_num,
                                         int ep_start, MetadataCache& cache, const EpisodeOrder& order) {
    // Errors from the show details and from the order are not caught here: a TMDbError from either
    // ends the call.
    ShowData show = show_data(show_id, cache);
    const ShowOrder show_order = order_of(show_id, show, order, cache);
    json season;
    try {
        // Only the season lookup is guarded. When it fails, every file is returned unmatched with
        // season_num and no episodes, in the caller's order rather than path order.
        season = season_in_order(show_id, season_num, show_order, cache);
    } catch (const TMDbError&) {
        std::vector<MatchResult> results;
        for (const auto& f : files) results.push_back(tv_result(f, show, show_id, season_num, {}));
        return results;
    }
    auto index = detail::index_episodes(season);
    std::vector<MatchResult> results;
    // Numbers count up from ep_start in path order. With ep_start 3 and files "b.mkv" and "a.mkv",
    // "a.mkv" gets 3 and "b.mkv" gets 4.
    int n = ep_start;
    for (const auto& file : detail::in_path_order(files)) {
        MatchResult r = tv_result(file, show, show_id, season_num, {n});
        // A number past the season's last episode keeps that number in the result but stays
        // unmatched.
        if (auto it = index.find(n); it != index.end()) {
            fill_match(r, show, season_num, *it->second, n);
            if (show_order.group) r.episode_group = show_order.group->id;
        }
        results.push_back(std::move(r));
        // n advances for every file, matched or not, so one missing episode does not shift the
        // files after it.
        ++n;
    }
    return results;
}

std::vector<MatchResult> manual_match_tv_auto_season(const std::vector<fs::path>& files, long long show_id,
                                                     MetadataCache& cache, const StatusCallback& status,
                                                     const EpisodeOrder& order) {
    ShowData show = show_data(show_id, cache);
    const ShowOrder show_order = order_of(show_id, show, order, cache);
    // The order's line is reported once per call, before any season is loaded.
    if (!show_order.line.empty()) report(status, show_order.line);
    // Each season is requested at most once per call. A failed lookup stores an empty object, so
    // it is not retried and every file of that season stays unmatched.
    std::map<int, json> seasons;
    std::vector<MatchResult> results;
    for (const auto& file : detail::in_path_order(files)) {
        // Only the file's stem is parsed; the folder names play no part.
        auto parsed = _parse_tv(file_stem(path_text::display_name(file)));
        if (!parsed || parsed->episodes.empty()) {
            // A file with no parse or no episode number gets no season in its result.
            results.push_back(tv_result(file, show, show_id, std::nullopt, {}));
            continue;
        }
        const int s = parsed->season;
        if (!seasons.count(s)) {
            try {
                seasons[s] = season_in_order(show_id, s, show_order, cache);
                report(status, fmt::format("  Loaded Season {}", s));
            } catch (const TMDbError&) {
                seasons[s] = json::object();
            }
        }
        MatchResult r = tv_result(file, show, show_id, s, parsed->episodes);
        // The index points into seasons[s], whose node a std::map never moves, so the pointers
        // stay valid while later seasons are added.
        auto index = detail::index_episodes(seasons[s]);
        // A file holding several episodes is looked up by its first number, but all of its numbers
        // go into the path.
        const int first = parsed->episodes.front();
        if (auto it = index.find(first); it != index.end()) {
            fill_match(r, show, s, *it->second, first);
            if (show_order.group) r.episode_group = show_order.group->id;
        }
        results.push_back(std::move(r));
    }
    return results;
}

// On a failed lookup the result keeps the file stem as its title and no new_path, so it stays
// unmatched. Otherwise the title comes from TMDb, or is "Unknown" when missing, and the year comes
// from release_date.
MatchResult manual_match_movie(const fs::path& file_path, long long movie_id, MetadataCache& cache) {
    MatchResult r;
    r.kind = MatchKind::movie;
    r.source = file_path;
    r.movie_id = movie_id;
    json movie;
    try {
        movie = cached_get_movie(movie_id, cache);
    } catch (const TMDbError&) {
        r.title = std::string(file_stem(path_text::display_name(file_path)));
        return r;
    }
    r.title = jget::string(movie, "title").value_or("Unknown");
    r.year = year_of_date_member(movie, "release_date");
    r.new_path = format_movie_path(r.title, r.year, extension_of(file_path));
    r.matched = true;
    // The fetched object is moved into a shared json, so the result owns it without another copy.
    r.movie_data = std::move(movie);
    return r;
}

}  // namespace kelvora
