#include "kelvora/matching/tv_matcher.h"

#include "kelvora/identification/batch_identification.h"
#include "kelvora/identification/extensions.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/matching/search_scoring.h"
#include "kelvora/renaming/plex_paths.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kelvora {

namespace fs = std::filesystem;

namespace detail {

std::map<long long, const json*> index_episodes(const json& season) {
    std::map<long long, const json*> index;
    const json* episodes = jget::array(season, "episodes");
    if (!episodes) return index;
    for (const auto& episode : *episodes) {
        if (auto n = jget::integer(episode, "episode_number")) index[*n] = &episode;
    }
    return index;
}

std::string episode_title_or_default(const json& episode, long long n) {
    if (auto name = jget::string(episode, "name")) return *name;
    return fmt::format("Episode {}", n);
}

}  // namespace detail

namespace {

std::string file_name_of(const fs::path& p) { return path_text::display_name(p); }

std::string extension_of(const fs::path& p) {
    return std::string(file_extension(p.filename().native()));
}

std::string year_text(std::optional<int> year) { return year ? std::to_string(*year) : "????"; }

bool has_show_name(const ParsedMedia& p) { return p.show_name && !p.show_name->empty(); }

// One TMDb show tried against a group.
struct Candidate {
    std::optional<long long> id;
    std::string name;
    std::optional<int> year;
    SeasonData seasons;
    std::vector<MatchResult> kept;                                  // group order, set-aside files excluded
    std::vector<std::pair<int, std::vector<const ParsedMedia*>>> set_aside;  // seasons in order of first appearance
    int matched = 0;
};

void set_aside(Candidate& c, int season, const ParsedMedia* p) {
    for (auto& [s, files] : c.set_aside) {
        if (s == season) {
            files.push_back(p);
            return;
        }
    }
    c.set_aside.push_back({season, {p}});
}

Candidate try_candidate(const json& result, const std::string& group_show, const std::vector<ParsedMedia*>& group,
                        MetadataCache& cache, const StatusCallback& status) {
    Candidate c;
    c.id = jget::integer(result, "id");
    c.name = jget::string(result, "name").value_or(group_show);
    c.year = year_of_date_member(result, "first_air_date");

    if (c.id) {
        try {
            cached_get_tv_show(*c.id, cache);  // leaves the details in the cache for the sidecar steps
        } catch (const TMDbError&) {
        }
    }
    std::set<int> needed;
    for (const ParsedMedia* p : group)
        if (p->season) needed.insert(*p->season);
    for (int season : needed) {
        report(status, fmt::format("  Fetching {} Season {}...", c.name, season));
        if (!c.id) continue;  // a candidate without an id has no seasons to fetch
        try {
            c.seasons[season] = cached_get_tv_season(*c.id, season, cache);
        } catch (const TMDbError&) {
        }
    }
    for (ParsedMedia* p : group) {
        if (!p->episodes.empty()) {
            MatchResult r = _match_single_tv_episode(*p, c.name, c.year, c.id, c.seasons);
            if (r.matched) ++c.matched;
            c.kept.push_back(std::move(r));
        } else if (p->season) {
            set_aside(c, *p->season, p);
        } else {
            c.kept.push_back(_unmatched_result(*p));
        }
    }
    return c;
}

void assign_sequentially(const Candidate& best, std::vector<MatchResult>& out, const StatusCallback& status) {
    for (const auto& [season, files_in_order] : best.set_aside) {
        std::vector<const json*> episodes;
        if (auto it = best.seasons.find(season); it != best.seasons.end()) {
            if (const json* array = jget::array(it->second, "episodes"))
                for (const auto& e : *array) episodes.push_back(&e);
        }
        std::stable_sort(episodes.begin(), episodes.end(), [](const json* a, const json* b) {
            return jget::integer(*a, "episode_number").value_or(0) < jget::integer(*b, "episode_number").value_or(0);
        });
        std::vector<const ParsedMedia*> files = files_in_order;
        std::vector<std::string> keys;
        std::stable_sort(files.begin(), files.end(), [](const ParsedMedia* a, const ParsedMedia* b) {
            return text::to_lower(file_name_of(a->_path.value_or(fs::path()))) <
                   text::to_lower(file_name_of(b->_path.value_or(fs::path())));
        });
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ParsedMedia& p = *files[i];
            if (i >= episodes.size()) {
                out.push_back(_unmatched_result(p));
                continue;
            }
            const json& episode = *episodes[i];
            long long n = jget::integer(episode, "episode_number").value_or(static_cast<long long>(i) + 1);
            std::string title = detail::episode_title_or_default(episode, n);
            fs::path source = p._path.value_or(fs::path());
            MatchResult r;
            r.kind = MatchKind::tv;
            r.source = source;
            r.new_path = format_tv_path(best.name, best.year, season, {static_cast<int>(n)}, title, extension_of(source));
            r.matched = true;
            r.show_name = best.name;
            r.show_id = best.id;
            r.season = season;
            r.episodes = {static_cast<int>(n)};
            r.episode_title = title;
            r.year = best.year;
            r.episode_data = episode;
            out.push_back(std::move(r));
            report(status, fmt::format("  Sequential: {} → S{:02}E{:02}", file_name_of(source), season, n));
        }
    }
}

}  // namespace

MatchResult _unmatched_result(const ParsedMedia& parsed) {
    MatchResult r;
    r.kind = MatchKind::tv;
    r.source = parsed._path.value_or(fs::path());
    r.matched = false;
    r.show_name = parsed.show_name.value_or("");
    r.season = parsed.season;
    r.episodes = parsed.episodes;
    r.year = parsed.year;
    return r;
}

MatchResult _match_single_tv_episode(const ParsedMedia& parsed, const std::string& show_name,
                                     std::optional<int> show_year, std::optional<long long> show_id,
                                     const SeasonData& season_data) {
    if (!parsed.season || parsed.episodes.empty()) return _unmatched_result(parsed);
    auto season_it = season_data.find(*parsed.season);
    if (season_it == season_data.end() || season_it->second.empty()) return _unmatched_result(parsed);
    auto index = detail::index_episodes(season_it->second);
    int first = parsed.episodes.front();
    auto found = index.find(first);
    if (found == index.end()) return _unmatched_result(parsed);
    const json& episode = *found->second;
    std::string title = detail::episode_title_or_default(episode, first);
    fs::path source = parsed._path.value_or(fs::path());

    MatchResult r;
    r.kind = MatchKind::tv;
    r.source = source;
    r.new_path = format_tv_path(show_name, show_year, *parsed.season, parsed.episodes, title, extension_of(source));
    r.matched = true;
    r.show_name = show_name;
    r.show_id = show_id;
    r.season = parsed.season;
    r.episodes = parsed.episodes;
    r.episode_title = title;
    r.year = show_year;
    r.episode_data = episode;
    return r;
}

std::vector<MatchResult> auto_match_tv(const std::vector<fs::path>& files, MetadataCache& cache,
                                       const StatusCallback& status, const CancelCheck& cancel) {
    report(status, fmt::format("Parsing {} files...", files.size()));

    // Identification, in input order.
    std::vector<ParsedMedia> parsed = identify_files(files);
    for (const auto& p : parsed) {
        if (p._source && *p._source != IdentificationSource::filename)
            report(status, fmt::format("  Identified via {}: {}", to_text(*p._source), file_name_of(p._path.value_or(fs::path()))));
    }

    // Show names found by content hash or title tag are lent to the folder's other files.
    std::unordered_map<std::string, std::pair<std::string, std::optional<int>>> folder_map;
    for (const auto& p : parsed) {
        if (has_show_name(p) && p._source && (*p._source == IdentificationSource::hash || *p._source == IdentificationSource::metadata))
            folder_map[p._path.value_or(fs::path()).parent_path().native()] = {*p.show_name, p.year};
    }
    for (auto& p : parsed) {
        if (has_show_name(p) && p.type == MediaType::tv) continue;
        auto it = folder_map.find(p._path.value_or(fs::path()).parent_path().native());
        if (it == folder_map.end()) continue;
        p.show_name = it->second.first;
        p.type = MediaType::tv;
        if (it->second.second && !p.year) p.year = it->second.second;
        report(status, fmt::format("  Inherited show name: {} → {}", file_name_of(p._path.value_or(fs::path())),
                                   it->second.first));
    }

    // Grouping by show name key, identifier or year.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<ParsedMedia*>> groups;
    for (auto& p : parsed) {
        if (p.type != MediaType::tv || !has_show_name(p)) continue;
        const std::string& name = *p.show_name;
        auto year_in_name = detail::RE_YEAR.search(name);
        std::string key = text::to_lower(text::strip_space(detail::RE_YEAR.replace_all(name, "")));
        if (key.empty()) key = text::to_lower(name);
        std::optional<int> year = p.year;
        if (!year && year_in_name) year = static_cast<int>(*text::parse_decimal(year_in_name->str(1)));
        if (p._hash_tmdb_id)
            key += fmt::format("|tmdb:{}", *p._hash_tmdb_id);
        else if (p._hash_imdb_id)
            key += "|imdb:" + *p._hash_imdb_id;
        else if (year)
            key += fmt::format("|{}", *year);
        auto [it, inserted] = groups.try_emplace(key);
        if (inserted) order.push_back(key);
        it->second.push_back(&p);
    }

    // A bare name key joins the one keyed group of the same name, when there is exactly one.
    const std::vector<std::string> keys_after_grouping = order;
    for (const auto& bare : keys_after_grouping) {
        if (bare.find('|') != std::string::npos) continue;
        std::vector<std::string> targets;
        for (const auto& key : order)
            if (key.size() > bare.size() && key.compare(0, bare.size(), bare) == 0 && key[bare.size()] == '|')
                targets.push_back(key);
        if (targets.size() != 1) continue;
        auto& target = groups[targets.front()];
        auto& source = groups[bare];
        target.insert(target.end(), source.begin(), source.end());
        groups.erase(bare);
        std::erase(order, bare);
        report(status, fmt::format("  Merged {} into {}", bare, targets.front()));
    }

    for (const auto& key : order) report(status, fmt::format("  Group '{}': {} file(s)", key, groups[key].size()));

    std::vector<MatchResult> results;
    for (const auto& key : order) {
        throw_if_cancelled(cancel);
        const std::vector<ParsedMedia*>& group = groups[key];
        const std::string show_name = group.front()->show_name.value_or("");
        const std::optional<int> show_year = group.front()->year;
        auto unmatched_group = [&] {
            for (const ParsedMedia* p : group) results.push_back(_unmatched_result(*p));
        };

        std::optional<long long> hash_tmdb;
        std::optional<std::string> hash_imdb;
        for (const ParsedMedia* p : group) {
            if (p->_hash_tmdb_id || p->_hash_imdb_id) {
                if (p->_hash_tmdb_id)
                    hash_tmdb = p->_hash_tmdb_id;
                else
                    hash_imdb = p->_hash_imdb_id;
                break;
            }
        }

        json candidates = json::array();
        if (hash_tmdb) {
            report(status, fmt::format("Using TMDb ID {} from hash for: {}", *hash_tmdb, show_name));
            try {
                candidates.push_back(cached_get_tv_show(*hash_tmdb, cache));
            } catch (const TMDbError&) {
            }
        } else if (hash_imdb) {
            report(status, fmt::format("Looking up IMDb ID {} for: {}", *hash_imdb, show_name));
            json found = find_by_imdb_id(*hash_imdb);
            if (found.is_object()) {
                std::optional<long long> id = jget::integer(found, "id");
                json show;
                if (id) {
                    try {
                        show = cached_get_tv_show(*id, cache);
                    } catch (const TMDbError&) {
                    }
                }
                candidates.push_back(show.is_null() ? found : show);
            }
        } else {
            report(status, "Searching TMDb for: " + show_name);
            try {
                json found = cached_search_tv(show_name, show_year, cache);
                if (found.is_array()) candidates = std::move(found);
            } catch (const TMDbError& e) {
                log().warn("TMDb search failed for '{}': {}", show_name, e.what());
                unmatched_group();
                continue;
            }
        }
        if (candidates.empty()) {
            unmatched_group();
            continue;
        }

        json ranked = _score_search_results(show_name, candidates, show_year);
        const bool several = ranked.size() > 1;
        const int group_size = static_cast<int>(group.size());
        std::optional<Candidate> best;
        int best_count = -1;
        std::size_t tried = 0;
        for (const auto& result : ranked) {
            if (tried++ == 5) break;
            Candidate c = try_candidate(result, show_name, group, cache, status);
            if (several)
                report(status, fmt::format("  Tried {} ({}): {}/{} matched", c.name, year_text(c.year), c.matched, group_size));
            bool all_matched = c.matched == group_size;
            if (c.matched > best_count) {
                best_count = c.matched;
                best = std::move(c);
            }
            if (all_matched) break;
        }

        for (auto& r : best->kept) results.push_back(std::move(r));
        if (several)
            report(status, fmt::format("  Selected: {} ({}) — {}/{} matched", best->name, year_text(best->year),
                                       best->matched, group_size));
        assign_sequentially(*best, results, status);
    }

    // Files that joined no group (not TV, or no show name) stay unmatched.
    std::unordered_set<std::string> produced;
    for (const auto& r : results) produced.insert(r.source.native());
    for (const auto& p : parsed) {
        if (!produced.count(p._path.value_or(fs::path()).native())) results.push_back(_unmatched_result(p));
    }
    return results;
}

}  // namespace kelvora
