/*
 * Matches batches of TV files against TMDb shows. Files are identified, take show names lent by
 * their folders, and are grouped by a show key. Each group then tries up to five ranked search
 * results as candidates and keeps the one that matches most files. A candidate's SeasonStore
 * fetches seasons once and matches files by season and episode number, by absolute position across
 * regular seasons, or by air date. Files that have a season but no episode number are set aside
 * and later given episodes in file-name order. Matches share season JSON rather than copying
 * episodes.
 */
#include "kelvora/matching/tv_matcher.h"

#include "kelvora/identification/batch_identification.h"
#include "kelvora/identification/extensions.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/matching/search_retry.h"
#include "kelvora/matching/search_scoring.h"
#include "kelvora/matching/tv_matcher_steps.h"
#include "kelvora/naming/plex_paths.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kelvora {

namespace fs = std::filesystem;

namespace detail {

// Maps each episode_number to a pointer into the season object, so the index is valid only while
// that object lives unchanged. Episodes without an integer number are left out, and among equal
// numbers the last one listed wins.
std::map<long long, const json*> index_episodes(const json& season) {
    std::map<long long, const json*> index;
    const json* episodes = jget::array(season, "episodes");
    if (!episodes) return index;
    for (const auto& episode : *episodes) {
        if (auto n = jget::integer(episode, "episode_number")) index[*n] = &episode;
    }
    return index;
}

// An episode without a name is titled by its number, for example "Episode 7".
std::string episode_title_or_default(const json& episode, long long n) {
    if (auto name = jget::string(episode, "name")) return *name;
    return fmt::format("Episode {}", n);
}

}  // namespace detail

namespace {

std::string file_name_of(const fs::path& p) { return path_text::display_name(p); }

std::string extension_of(const fs::path& p) { return std::string(file_extension(p.filename().native())); }

std::string year_text(std::optional<int> year) { return year ? std::to_string(*year) : "????"; }

bool has_show_name(const ParsedMedia& p) { return p.show_name && !p.show_name->empty(); }

// A matched result for one file under a show: `episodes` as the file will be named, `episode` the
// TMDb object of the first of them, inside `season_data` when that holds it (the match then
// shares it instead of copying it).
MatchResult matched_result(const ParsedMedia& p, const std::string& show_name, std::optional<int> show_year,
                           std::optional<long long> show_id, int season, std::vector<int> episodes, const json& episode,
                           const std::shared_ptr<const json>& season_data = nullptr) {
    // The title is that of the first episode, also when the file covers several.
    const std::string title = detail::episode_title_or_default(episode, episodes.front());
    const fs::path source = p._path.value_or(fs::path());
    MatchResult r;
    r.kind = MatchKind::tv;
    r.source = source;
    r.new_path = format_tv_path(show_name, show_year, season, episodes, title, extension_of(source));
    r.matched = true;
    r.show_name = show_name;
    r.show_id = show_id;
    r.season = season;
    r.episodes = std::move(episodes);
    r.episode_title = title;
    r.year = show_year;
    if (season_data)
        r.episode_data = SharedJson(std::shared_ptr<const json>(season_data, &episode));
    else
        r.episode_data = episode;
    return r;
}

// The episodes of a season object ordered by "episode_number" (missing counts as 0; equal
// numbers keep their order).
std::vector<const json*> episodes_in_order(const json& season) {
    std::vector<const json*> episodes;
    if (const json* array = jget::array(season, "episodes"))
        for (const auto& e : *array) episodes.push_back(&e);
    std::stable_sort(episodes.begin(), episodes.end(), [](const json* a, const json* b) {
        return jget::integer(*a, "episode_number").value_or(0) < jget::integer(*b, "episode_number").value_or(0);
    });
    return episodes;
}

// A regular season (season 0, the specials, left out) as the show's details list it.
struct RegularSeason {
    int number;
    std::string air_date;  // "YYYY-MM-DD" or empty
};

// Takes the details' "seasons" array when there is one, keeping numbers from 1 to 9999. Otherwise
// it counts 1 up to number_of_seasons, capped at 9999, with no air dates.
std::vector<RegularSeason> regular_seasons(const json& details) {
    std::vector<RegularSeason> out;
    if (const json* seasons = jget::array(details, "seasons")) {
        for (const auto& s : *seasons) {
            auto n = jget::integer(s, "season_number");
            if (n && *n > 0 && *n < 10000)
                out.push_back({static_cast<int>(*n), jget::string(s, "air_date").value_or("")});
        }
    } else if (auto count = jget::integer(details, "number_of_seasons")) {
        for (long long n = 1; n <= std::min<long long>(*count, 9999); ++n) out.push_back({static_cast<int>(n), ""});
    }
    // Sorted by number, with each number kept once: its first listing survives, so seasons listed
    // 2, 1, 2 become 1 and 2, and season 2 keeps the air date of its first listing.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number == b.number; }),
              out.end());
    return out;
}

// The regular seasons of a candidate: the show's, or in a group's order the group's (its season 0,
// the specials, left out).
std::vector<RegularSeason> regular_seasons_of(const tv_steps::Candidate& c) {
    if (!c.episode_group) return regular_seasons(c.details);
    std::vector<RegularSeason> out;
    for (const auto& [number, season] : c.episode_group->seasons)
        if (number > 0) out.push_back({number, jget::string(*season, "air_date").value_or("")});
    return out;
}

// Season data of one candidate, fetched through the cache on first need and indexed once.
class SeasonStore {
public:
    // Holds references to the candidate, the cache and the status callback, so it must not outlive
    // them. It writes seasons and episode indexes into the candidate, where match_by_number and
    // assign_in_order later read them.
    SeasonStore(tv_steps::Candidate& c, MetadataCache& cache, const StatusCallback& status)
        : c_(c), cache_(cache), status_(status) {}

    // The season object, or null when it could not be had.
    const json* season(int number) {
        // A season already held by the candidate is returned without a new lookup.
        if (auto it = c_.seasons.find(number); it != c_.seasons.end()) return it->second.get();
        // fetched_ lets each missing season be tried once: a season that failed before returns
        // null without another request.
        if (!fetched_.insert(number).second) return nullptr;
        if (c_.episode_group) {
            // In a group's order the seasons are the group's, read with it: nothing to fetch.
            auto it = c_.episode_group->seasons.find(number);
            if (it == c_.episode_group->seasons.end()) return nullptr;
            // The group's season object is shared, not copied, and indexed like a fetched one.
            c_.seasons[number] = it->second;
            c_.episode_index[number] = detail::index_episodes(*it->second);
            return it->second.get();
        }
        report(status_, fmt::format("  Fetching {} Season {}...", c_.name, number));
        if (!c_.id) return nullptr;  // a candidate without an id has no seasons to fetch
        try {
            // The season is stored in the candidate first and indexed from the stored object, so
            // the index points into the same shared JSON that the matches share.
            const auto& stored = c_.seasons[number] =
                std::make_shared<const json>(cached_get_tv_season(*c_.id, number, cache_));
            c_.episode_index[number] = detail::index_episodes(*stored);
            return stored.get();
        } catch (const TMDbError&) {
            // A failed fetch leaves nothing stored, and fetched_ keeps it from being tried again.
            return nullptr;
        }
    }

    // The episode at an absolute position (from 1) when the regular seasons are laid end to end;
    // seasons are fetched in order only as far as the position needs.
    std::optional<std::pair<int, const json*>> at_position(long long position) {
        // Position 1 is the first episode, in number order, of the lowest regular season.
        if (position < 1) return std::nullopt;
        if (!regular_) regular_ = regular_seasons_of(c_);
        // Seasons are loaded one at a time until enough episodes are laid out. With 10 episodes in
        // season 1 and 12 in season 2, position 13 is the third episode of season 2. A season that
        // cannot be had adds nothing and shifts the later positions.
        while (static_cast<long long>(laid_out_.size()) < position && next_regular_ < regular_->size()) {
            const int number = (*regular_)[next_regular_++].number;
            if (const json* s = season(number))
                for (const json* e : episodes_in_order(*s)) laid_out_.emplace_back(number, e);
        }
        // A position past every laid-out episode gives no match.
        if (static_cast<long long>(laid_out_.size()) < position) return std::nullopt;
        return laid_out_[static_cast<std::size_t>(position - 1)];
    }

    // The episode that aired on `date`. The season is chosen by the seasons' start dates (the
    // last one that started on or before the date, then its neighbours); without start dates
    // every regular season is searched in order.
    std::optional<std::pair<int, const json*>> aired_on(const std::string& date) {
        if (!regular_) regular_ = regular_seasons_of(c_);
        const auto& seasons = *regular_;
        std::vector<int> order;
        std::size_t predicted = seasons.size();
        // Start dates are "YYYY-MM-DD" texts, so text comparison orders them by date. The
        // prediction is the last season in the list that started on or before the date. With
        // seasons starting 2020-01-05 and 2021-01-10, the date 2021-03-02 predicts season 2, then
        // tries season 1, then season 3 if there is one.
        for (std::size_t i = 0; i < seasons.size(); ++i)
            if (!seasons[i].air_date.empty() && seasons[i].air_date <= date) predicted = i;
        const bool dated =
            std::any_of(seasons.begin(), seasons.end(), [](const auto& s) { return !s.air_date.empty(); });
        // Without any start date nothing can be predicted, so every regular season is tried in
        // number order.
        if (!dated) {
            for (const auto& s : seasons) order.push_back(s.number);
        } else if (predicted < seasons.size()) {
            order.push_back(seasons[predicted].number);
            if (predicted > 0) order.push_back(seasons[predicted - 1].number);
            if (predicted + 1 < seasons.size()) order.push_back(seasons[predicted + 1].number);
        } else if (!seasons.empty()) {
            // When no season started on or before the date, only the first season is tried.
            order.push_back(seasons.front().number);  // aired before every season's start date
        }
        for (int number : order) {
            // dated_ makes sure each season's episodes go into by_date_ only once, even across
            // many files.
            if (!dated_.count(number)) {
                dated_.insert(number);
                if (const json* s = season(number)) {
                    if (const json* episodes = jget::array(*s, "episodes"))
                        for (const auto& e : *episodes)
                            if (auto d = jget::string(e, "air_date"); d && !d->empty())
                                by_date_.try_emplace(*d, number, &e);
                }
            }
            // The lookup runs after each season is added, so the next season is loaded only when
            // the date is still not found; by_date_ also holds seasons loaded for earlier files.
            if (auto it = by_date_.find(date); it != by_date_.end()) return it->second;
        }
        return std::nullopt;
    }

private:
    tv_steps::Candidate& c_;
    MetadataCache& cache_;
    const StatusCallback& status_;
    std::set<int> fetched_;
    // Worked out once, on the first positional or date lookup.
    std::optional<std::vector<RegularSeason>> regular_;
    std::size_t next_regular_ = 0;
    // Pairs of season number and episode, in absolute position order from position 1.
    std::vector<std::pair<int, const json*>> laid_out_;
    std::set<int> dated_;
    // try_emplace keeps the first episode stored for a date, in the order seasons were loaded.
    std::unordered_map<std::string, std::pair<int, const json*>> by_date_;  // first episode of each date wins
};

// A file with a season and episode numbers against an indexed season (the rules of
// _match_single_tv_episode, without indexing the season again for every file).
MatchResult match_by_number(const ParsedMedia& p, const tv_steps::Candidate& c) {
    // Reads only the seasons and indexes that SeasonStore has already put in the candidate; an
    // empty season object leaves the file unmatched.
    if (!p.season || p.episodes.empty()) return _unmatched_result(p);
    auto season_it = c.seasons.find(*p.season);
    if (season_it == c.seasons.end() || season_it->second->empty()) return _unmatched_result(p);
    auto index_it = c.episode_index.find(*p.season);
    if (index_it == c.episode_index.end()) return _unmatched_result(p);
    auto found = index_it->second.find(p.episodes.front());
    if (found == index_it->second.end()) return _unmatched_result(p);
    // Passing the season's shared pointer makes the match share the episode inside it.
    return matched_result(p, c.name, c.year, c.id, *p.season, p.episodes, *found->second, season_it->second);
}

// The linear search keeps seasons in the order first seen, with each season's files in group
// order.
void set_aside(tv_steps::Candidate& c, int season, const ParsedMedia* p) {
    for (auto& [s, files] : c.set_aside) {
        if (s == season) {
            files.push_back(p);
            return;
        }
    }
    c.set_aside.push_back({season, {p}});
}

// A number standing alone in a lower-case name ("part 03", "e13 - title", "ep. 02", ".103.720p"):
// digits not inside a word ("x264", "720p", "dd5.1"), not a decimal ("5.1"), not a codec's
// ("h.264").
const Regex LOOSE_NUMBER_RE{
    R"((?<![\p{L}\p{N}])(?:(?:e|ep|episode|part|pt)\.?\s*(\d{1,4})|(?<!\d\.)(?<![hx]\.)(\d{1,4})))"
    R"((?![\p{L}\p{N}])(?!\.\d(?!\d)))"};

// A number after a word such as "ep" comes from the first capture, and a bare number from the
// second.
std::vector<std::string_view> loose_numbers(std::string_view lowered) {
    std::vector<std::string_view> out;
    for (const auto& m : LOOSE_NUMBER_RE.find_all(lowered)) out.push_back(m.has(1) ? m.str(1) : m.str(2));
    return out;
}

}  // namespace

// True when the name's stem holds a standalone number that neither the show's name nor a plausible
// four-digit year accounts for.
bool holds_unread_number(const ParsedMedia& p) {
    const std::string name = text::to_lower(file_name_of(p._path.value_or(fs::path())));
    // The numbers of the show's own name ("Babylon 5 - Soul Hunter") are not episode numbers.
    const std::string show = text::to_lower(p.show_name.value_or(""));
    std::vector<std::string_view> of_show = loose_numbers(show);
    const std::string_view stem = file_stem(name);
    for (std::string_view digits : loose_numbers(stem)) {
        // Each number of the show's name cancels one occurrence only. With the show "babylon 5"
        // and the stem "babylon 5 - 5", the first 5 is cancelled and the second counts as unread.
        if (auto it = std::find(of_show.begin(), of_show.end(), digits); it != of_show.end()) {
            of_show.erase(it);
            continue;
        }
        const auto value = text::parse_decimal(digits);
        // A four-digit plausible year is skipped; any other parsed number counts as unread.
        if (value && !(digits.size() == 4 && is_plausible_year(*value))) return true;
    }
    return false;
}

namespace {

// fallback stands in for an episode whose object has no episode_number.
int episode_number_of(const json& episode, int fallback) {
    return static_cast<int>(jget::integer(episode, "episode_number").value_or(fallback));
}

}  // namespace

// Keeps what the parser read, including its season, episodes and year rather than the show's, with
// no new_path.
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
    // The season is indexed again on every call; match_by_number reuses the candidate's index
    // instead.
    auto index = detail::index_episodes(season_it->second);
    auto found = index.find(parsed.episodes.front());
    if (found == index.end()) return _unmatched_result(parsed);
    return matched_result(parsed, show_name, show_year, show_id, *parsed.season, parsed.episodes, *found->second);
}

namespace tv_steps {

// Only files identified by something other than the file name are reported.
std::vector<ParsedMedia> identify(const std::vector<fs::path>& files, const StatusCallback& status) {
    std::vector<ParsedMedia> parsed = identify_files(files);
    for (const auto& p : parsed) {
        if (p._source && *p._source != IdentificationSource::filename)
            report(status, fmt::format("  Identified via {}: {}", to_text(*p._source),
                                       file_name_of(p._path.value_or(fs::path()))));
    }
    return parsed;
}

// A folder holding a file identified by hash or metadata lends that file's show name and year to
// the folder's other files that are not already named TV files.
void lend_folder_names(std::vector<ParsedMedia>& parsed, const StatusCallback& status) {
    std::unordered_map<std::string, std::pair<std::string, std::optional<int>>> folder_map;
    for (const auto& p : parsed) {
        if (has_show_name(p) && p._source &&
            (*p._source == IdentificationSource::hash || *p._source == IdentificationSource::metadata))
            folder_map[p._path.value_or(fs::path()).parent_path().native()] = {*p.show_name, p.year};
    }
    if (folder_map.empty()) return;
    for (auto& p : parsed) {
        // Files already named and typed as TV keep their own name.
        if (has_show_name(p) && p.type == MediaType::tv) continue;
        auto it = folder_map.find(p._path.value_or(fs::path()).parent_path().native());
        if (it == folder_map.end()) continue;
        p.show_name = it->second.first;
        p.type = MediaType::tv;
        // The lent year fills only a file that has none.
        if (it->second.second && !p.year) p.year = it->second.second;
        report(status, fmt::format("  Inherited show name: {} → {}", file_name_of(p._path.value_or(fs::path())),
                                   it->second.first));
    }
}

std::string group_key(const ParsedMedia& p) {
    // value() requires a show name; group_by_show calls this only for files that have a non-empty
    // one.
    const std::string& name = p.show_name.value();
    auto year_in_name = detail::RE_YEAR.search(name);
    std::string key = text::to_lower(text::strip_space(detail::RE_YEAR.replace_all(name, "")));
    // A name that is nothing but year text keeps its whole lower-cased form as the key.
    if (key.empty()) key = text::to_lower(name);
    std::optional<int> year = p.year;
    // The year found in the name counts only when the parser gave no year.
    if (!year && year_in_name) year = static_cast<int>(*text::parse_decimal(year_in_name->str(1)));
    // A TMDb id outranks an IMDb id, which outranks a year. A key with none of these has no "|",
    // and merge_bare_groups relies on that.
    if (p._hash_tmdb_id)
        key += fmt::format("|tmdb:{}", *p._hash_tmdb_id);
    else if (p._hash_imdb_id)
        key += "|imdb:" + *p._hash_imdb_id;
    else if (year)
        key += fmt::format("|{}", *year);
    return key;
}

// Keys keep the order in which they first appear. Groups hold pointers into parsed, so parsed must
// not grow or shrink while the groups are in use.
ShowGroups group_by_show(std::vector<ParsedMedia>& parsed) {
    ShowGroups groups;
    for (auto& p : parsed) {
        if (p.type != MediaType::tv || !has_show_name(p)) continue;
        auto [it, inserted] = groups.files.try_emplace(group_key(p));
        if (inserted) groups.order.push_back(it->first);
        it->second.push_back(&p);
    }
    return groups;
}

// A bare key merges only when exactly one keyed group shares its name. "the office" joins "the
// office|2005", but not when "the office|2001" also exists.
void merge_bare_groups(ShowGroups& groups, const StatusCallback& status) {
    // Keyed groups by the name part before their first "|": a bare key can only be that part.
    std::unordered_map<std::string_view, std::vector<const std::string*>> keyed_by_name;
    for (const auto& key : groups.order) {
        const std::size_t bar = key.find('|');
        // The views point into the keys of groups.order, which stays unchanged until the erase at
        // the end.
        if (bar != std::string::npos) keyed_by_name[std::string_view(key).substr(0, bar)].push_back(&key);
    }
    std::unordered_set<std::string> merged;
    for (const auto& bare : groups.order) {
        if (bare.find('|') != std::string::npos) continue;
        auto it = keyed_by_name.find(bare);
        if (it == keyed_by_name.end() || it->second.size() != 1) continue;
        const std::string& target_key = *it->second.front();
        auto& target = groups.files[target_key];
        auto source = groups.files.find(bare);
        target.insert(target.end(), source->second.begin(), source->second.end());
        groups.files.erase(source);
        merged.insert(bare);
        report(status, fmt::format("  Merged {} into {}", bare, target_key));
    }
    // Merged keys are removed after the loop, so the loop over groups.order is not disturbed.
    if (!merged.empty()) std::erase_if(groups.order, [&](const std::string& key) { return merged.count(key) > 0; });
}

CandidateShows pick_candidates(const std::vector<ParsedMedia*>& group, MetadataCache& cache,
                               const StatusCallback& status) {
    CandidateShows out;
    // The query and year come from the group's first file.
    out.query = group.front()->show_name.value_or("");
    out.year = group.front()->year;

    std::optional<long long> hash_tmdb;
    std::optional<std::string> hash_imdb;
    // The first file carrying any hash id decides; its TMDb id is used, otherwise its IMDb id.
    for (const ParsedMedia* p : group) {
        if (p->_hash_tmdb_id || p->_hash_imdb_id) {
            if (p->_hash_tmdb_id)
                hash_tmdb = p->_hash_tmdb_id;
            else
                hash_imdb = p->_hash_imdb_id;
            break;
        }
    }

    // A TMDb id skips the search. If that show cannot be fetched, shows stays empty and
    // search_failed stays false.
    if (hash_tmdb) {
        report(status, fmt::format("Using TMDb ID {} from hash for: {}", *hash_tmdb, out.query));
        try {
            out.shows.push_back(cached_get_tv_show(*hash_tmdb, cache));
        } catch (const TMDbError&) {
        }
        return out;
    }
    if (hash_imdb) {
        report(status, fmt::format("Looking up IMDb ID {} for: {}", *hash_imdb, out.query));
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
            // When the show's details cannot be had, the object found by IMDb id becomes the
            // candidate itself.
            out.shows.push_back(show.is_null() ? found : show);
        }
        return out;
    }

    auto search = [&](const std::string& query, std::optional<int> year) {
        report(status, "Searching TMDb for: " + query);
        try {
            json found = cached_search_tv(query, year, cache);
            // A response that is not an array leaves shows empty.
            if (found.is_array()) out.shows = std::move(found);
        } catch (const TMDbError& e) {
            log().warn("TMDb search failed for '{}': {}", query, e.what());
            out.search_failed = true;
        }
    };
    search(out.query, out.year);
    // A retry follows only a search that succeeded and found nothing. The query and year are
    // replaced, so the ranking uses the retried ones.
    if (!out.search_failed && out.shows.empty()) {
        if (auto again = retry_query(out.query, out.year)) {
            out.query = std::move(again->query);
            out.year = again->year;
            search(out.query, out.year);
        }
    }
    return out;
}

// Builds a candidate from one search result and matches every file of the group against it.
// Details that cannot be fetched stay empty.
Candidate try_candidate(const json& result, const std::string& group_show, const std::vector<ParsedMedia*>& group,
                        MetadataCache& cache, const StatusCallback& status, const RunOrder& order) {
    Candidate c;
    c.id = jget::integer(result, "id");
    c.name = jget::string(result, "name").value_or(group_show);
    c.year = year_of_date_member(result, "first_air_date");

    if (c.id) {
        try {
            c.details = cached_get_tv_show(*c.id, cache);  // also kept in the cache for the sidecar steps
        } catch (const TMDbError&) {
        }
    }
    // A non-aired order is resolved per candidate. A candidate without an id only gets a line
    // saying aired order is used.
    if (!order.order.aired()) {
        if (c.id) {
            ShowOrder show_order = resolve_show_order(*c.id, c.name, order.order, order.named_group, cache);
            c.episode_group = std::move(show_order.group);
            c.order_line = std::move(show_order.line);
        } else {
            c.order_line = fmt::format("  No {} order for {}: aired order used", to_text(order.order), c.name);
        }
    }
    SeasonStore store(c, cache, status);
    std::set<int> needed;
    // Seasons named by numbered files are fetched up front. Files with an air date load their
    // seasons through aired_on instead.
    for (const ParsedMedia* p : group)
        if (p->season && !p->air_date) needed.insert(*p->season);
    for (int season : needed) store.season(season);

    for (ParsedMedia* p : group) {
        if (p->air_date) {
            // A daily show: the episode that aired on the file's date.
            MatchResult r = _unmatched_result(*p);
            if (auto hit = store.aired_on(*p->air_date)) {
                // An episode without a number is named as episode 1.
                const int n = episode_number_of(*hit->second, 1);
                // aired_on only returns episodes of seasons the store has put into c.seasons, so
                // at() finds the season.
                r = matched_result(*p, c.name, c.year, c.id, hit->first, {n}, *hit->second, c.seasons.at(hit->first));
            }
            if (r.matched) ++c.matched;
            c.kept.push_back(std::move(r));
        } else if (!p->episodes.empty()) {
            // An absolute number with a season from its folders is first read within that season.
            MatchResult r = match_by_number(*p, c);
            // The absolute reading is a fallback, tried only when the number found nothing within
            // its season.
            if (!r.matched && p->absolute) {
                if (auto hit = store.at_position(p->episodes.front())) {
                    // An absolute range ("01 ~ 03") names every episode it covers within the
                    // season of its first one.
                    std::vector<int> numbers = {episode_number_of(*hit->second, p->episodes.front())};
                    for (std::size_t k = 1; k < p->episodes.size(); ++k) {
                        auto more = store.at_position(p->episodes[k]);
                        // A range stops at the first position beyond the episodes or outside the
                        // first one's season. With 12 episodes in season 1, positions 11 to 14
                        // give episodes 11 and 12 only.
                        if (!more || more->first != hit->first) break;
                        numbers.push_back(episode_number_of(*more->second, p->episodes[k]));
                    }
                    r = matched_result(*p, c.name, c.year, c.id, hit->first, std::move(numbers), *hit->second,
                                       c.seasons.at(hit->first));
                }
            }
            if (r.matched) ++c.matched;
            c.kept.push_back(std::move(r));
        } else if (p->season && !holds_unread_number(*p)) {
            set_aside(c, *p->season, p);
        } else {
            c.kept.push_back(_unmatched_result(*p));
        }
    }
    return c;
}

// At most five results are tried, stopping at the first candidate that matches every file. A later
// candidate replaces the best only by matching strictly more, so ties keep the higher-ranked one.
// best_count starts at -1, so the first candidate is kept even with no matches.
std::optional<Candidate> try_candidates(const json& ranked, const std::string& group_show,
                                        const std::vector<ParsedMedia*>& group, MetadataCache& cache,
                                        const StatusCallback& status, const RunOrder& order) {
    const bool several = ranked.size() > 1;
    const int group_size = static_cast<int>(group.size());
    std::optional<Candidate> best;
    int best_count = -1;
    std::size_t tried = 0;
    for (const auto& result : ranked) {
        if (tried++ == 5) break;
        Candidate c = try_candidate(result, group_show, group, cache, status, order);
        if (several)
            report(status,
                   fmt::format("  Tried {} ({}): {}/{} matched", c.name, year_text(c.year), c.matched, group_size));
        // Set-aside files never count in matched, so a group holding any of them never stops
        // early.
        const bool all_matched = c.matched == group_size;
        if (c.matched > best_count) {
            best_count = c.matched;
            best = std::move(c);
        }
        if (all_matched) break;
    }
    return best;
}

// For each season, the set-aside files are sorted by lower-cased file name and given that season's
// episodes in number order. Files beyond the last episode, and every file of a season that could
// not be had, stay unmatched.
void assign_in_order(const Candidate& best, std::vector<MatchResult>& out, const StatusCallback& status) {
    for (const auto& [season, files_in_order] : best.set_aside) {
        std::vector<const json*> episodes;
        std::shared_ptr<const json> season_data;
        if (auto it = best.seasons.find(season); it != best.seasons.end()) {
            season_data = it->second;
            episodes = episodes_in_order(*season_data);
        }
        std::vector<std::pair<std::string, const ParsedMedia*>> files;
        files.reserve(files_in_order.size());
        for (const ParsedMedia* p : files_in_order)
            files.emplace_back(text::to_lower(file_name_of(p->_path.value_or(fs::path()))), p);
        std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ParsedMedia& p = *files[i].second;
            if (i >= episodes.size()) {
                out.push_back(_unmatched_result(p));
                continue;
            }
            const json& episode = *episodes[i];
            // An episode without a number is named by its place, counting from 1.
            const int n = episode_number_of(episode, static_cast<int>(i) + 1);
            out.push_back(matched_result(p, best.name, best.year, best.id, season, {n}, episode, season_data));
            // Marks the number as handed out in order rather than read from the name.
            out.back().episode_in_order = true;
            report(status, fmt::format("  Sequential: {} → S{:02}E{:02}", file_name_of(p._path.value_or(fs::path())),
                                       season, n));
        }
    }
}

}  // namespace tv_steps

// The order of steps matters. Folder names must be lent before grouping, and bare groups merged
// before matching. Each group's kept results come before its in-order ones. Files outside every
// group are added as unmatched at the end.
std::vector<MatchResult> auto_match_tv(const std::vector<fs::path>& files, MetadataCache& cache,
                                       const StatusCallback& status, const CancelCheck& cancel,
                                       const EpisodeOrder& order, const ProgressCallback& progress) {
    report(status, fmt::format("Parsing {} files...", files.size()));
    std::vector<ParsedMedia> parsed = tv_steps::identify(files, status);
    tv_steps::lend_folder_names(parsed, status);
    tv_steps::ShowGroups groups = tv_steps::group_by_show(parsed);
    tv_steps::merge_bare_groups(groups, status);
    for (const auto& key : groups.order)
        report(status, fmt::format("  Group '{}': {} file(s)", key, groups.files[key].size()));

    std::vector<MatchResult> results;
    std::size_t groups_done = 0;
    for (const auto& key : groups.order) {
        throw_if_cancelled(cancel);
        // Progress counts groups, not files.
        if (progress) progress(groups_done++, groups.order.size());
        const std::vector<ParsedMedia*>& group = groups.files[key];
        tv_steps::RunOrder run_order{order, nullptr};
        if (order.kind == OrderKind::group) {
            // The group named by its id, once per show: without it the show cannot be named in
            // the order asked for, so its files stay where they are.
            try {
                run_order.named_group = fetch_episode_group(order.group_id, cache);
            } catch (const TMDbError& e) {
                log().warn("Episode group {} failed: {}", order.group_id, e.what());
                report(status, fmt::format("Episode group {} not found at TMDb: {} left unmatched", order.group_id,
                                           group.front()->show_name.value_or("")));
                // Without the named group this group's files all stay unmatched, and the remaining
                // groups still run.
                for (const ParsedMedia* p : group) results.push_back(_unmatched_result(*p));
                continue;
            }
        }
        tv_steps::CandidateShows candidates = tv_steps::pick_candidates(group, cache, status);
        std::optional<tv_steps::Candidate> best;
        // A failed search, or one that found no show, leaves the whole group unmatched.
        if (!candidates.search_failed && !candidates.shows.empty()) {
            json ranked = _score_search_results(candidates.query, candidates.shows, candidates.year);
            best = tv_steps::try_candidates(ranked, group.front()->show_name.value_or(""), group, cache, status,
                                            run_order);
            if (best && ranked.size() > 1)
                report(status, fmt::format("  Selected: {} ({}) — {}/{} matched", best->name, year_text(best->year),
                                           best->matched, group.size()));
        }
        if (!best) {
            for (const ParsedMedia* p : group) results.push_back(_unmatched_result(*p));
            continue;
        }
        if (!best->order_line.empty()) report(status, best->order_line);
        for (const ParsedMedia* p : group)
            if (p->season && p->episodes.empty() && !p->air_date && holds_unread_number(*p))
                report(status, "  No episode number read from: " + file_name_of(p->_path.value_or(fs::path())));
        // Marks where this group's results start, so the episode group id goes only to them.
        const std::size_t first_of_group = results.size();
        for (auto& r : best->kept) results.push_back(std::move(r));
        tv_steps::assign_in_order(*best, results, status);
        if (best->episode_group)
            for (std::size_t k = first_of_group; k < results.size(); ++k)
                if (results[k].matched) results[k].episode_group = best->episode_group->id;
    }

    if (progress) progress(groups.order.size(), groups.order.size());
    // Files that joined no group (not TV, or no show name) stay unmatched.
    std::unordered_set<std::string> produced;
    // Results are matched back to parsed files by source path. Every parsed file without a result,
    // such as a non-TV file or one with no show name, is added unmatched.
    for (const auto& r : results) produced.insert(r.source.native());
    for (const auto& p : parsed) {
        if (!produced.count(p._path.value_or(fs::path()).native())) results.push_back(_unmatched_result(p));
    }
    return results;
}

}  // namespace kelvora
