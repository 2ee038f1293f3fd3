/*
 * Serves a scripted TMDb from in-memory tables behind a FakeHttpServer. The constructor points the
 * client's API and image roots at that server through environment variables, resets the rate
 * limiter, sets a key and sends every "/3/" path to answer. The add_*, search, fail and imdb
 * methods fill maps under mutex_, and answer reads them under the same lock on the server's
 * thread, picking a JSON body or a 404 in TMDb's error format by the shape of the path. searched
 * reads the server's request log instead of these tables.
 */
#include "fakes/fake_tmdb.h"

#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/text.h"

#include <fmt/format.h>
#include <thread>

namespace kelvora::testing {

// Each '+' becomes a space and each "%XX" becomes the one byte with that hex value, so "%20x"
// gives " x". A '%' with fewer than two characters after it is copied as it is.
std::string form_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Pairs are split on '&' and the name before the first '=' is compared undecoded; the first
// match's value is returned decoded. Pairs without '=' are skipped, and pos moves past the end
// after the last pair. Example: "page=2&query=the+wire" with "query" gives "the wire".
std::string query_param(const std::string& query, const std::string& name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(pos, end - pos);
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return form_decode(pair.substr(eq + 1));
        pos = end + 1;
    }
    return "";
}

FakeTmdb::FakeTmdb() : server_(std::make_unique<FakeHttpServer>()) {
    api_root_ = std::make_unique<ScopedEnv>("KELVORA_TMDB_API_ROOT", server_->root() + "/3");
    image_root_ = std::make_unique<ScopedEnv>("KELVORA_TMDB_IMAGE_ROOT", server_->root() + "/t/p/");
    detail::reset_tmdb_rate_limiter();  // each test starts with a fresh request budget
    set_tmdb_api_key("test-key-0123456789");
    // The prefix route catches every "/3/" path, so unknown TMDb paths get this class's 404 body
    // rather than the server's default.
    server_->on_prefix("/3/", [this](const LoggedRequest& r) { return answer(r); });
}

// Stopping the server first means no answer call, which captures this, can still run while the
// tables are destroyed; the key is cleared afterwards.
FakeTmdb::~FakeTmdb() {
    server_.reset();
    set_tmdb_api_key("");
}

// Replaces any earlier show with the same id. The returned reference points into shows_, so a test
// can edit fields and later answers use them.
json& FakeTmdb::add_show(long long id, const std::string& name, const std::string& first_air_date, double popularity) {
    std::lock_guard lock(mutex_);
    json show = {{"id", id},
                 {"name", name},
                 {"first_air_date", first_air_date},
                 {"popularity", popularity},
                 {"overview", "About " + name},
                 {"vote_average", 7.5},
                 {"poster_path", "/poster" + std::to_string(id) + ".jpg"},
                 {"backdrop_path", "/backdrop" + std::to_string(id) + ".jpg"},
                 {"genres", json::array()},
                 {"number_of_seasons", 1}};
    return shows_[id] = show;
}

// Episodes run from first to last inclusive, so first > last gives an empty list; every episode
// has the same air date.
json& FakeTmdb::add_season(long long show_id, int season, int first, int last) {
    std::lock_guard lock(mutex_);
    json episodes = json::array();
    for (int n = first; n <= last; ++n)
        episodes.push_back({{"episode_number", n},
                            {"season_number", season},
                            {"name", fmt::format("Title {}", n)},
                            {"overview", ""},
                            {"vote_average", 8.0},
                            {"air_date", "2008-01-20"}});
    return seasons_[{show_id, season}] = json{{"season_number", season}, {"episodes", episodes}};
}

// Each (season, episode) pair starts as a placeholder and is replaced by the aired episode from
// seasons_ when that season was added. Then it gets id show_id * 10000 + season * 100 + episode,
// e.g. show 1399, S2E5 gives 13990205, and "order" is its index inside its group season.
json& FakeTmdb::add_episode_group(long long show_id, const std::string& group_id, const std::string& name, int type,
                                  const std::vector<GroupSeason>& seasons) {
    std::lock_guard lock(mutex_);
    json groups = json::array();
    int episode_count = 0;
    for (const GroupSeason& season : seasons) {
        json episodes = json::array();
        for (std::size_t k = 0; k < season.episodes.size(); ++k) {
            const auto [s, e] = season.episodes[k];
            json episode = {{"season_number", s}, {"episode_number", e}, {"name", fmt::format("Aired S{}E{}", s, e)}};
            if (auto it = seasons_.find({show_id, s}); it != seasons_.end())
                for (const json& aired : it->second["episodes"])
                    if (aired["episode_number"] == e) episode = aired;
            episode["id"] = show_id * 10000 + s * 100 + e;
            episode["show_id"] = show_id;
            episode["order"] = k;
            episodes.push_back(episode);
            ++episode_count;
        }
        groups.push_back({{"id", group_id + "-" + std::to_string(season.order)},
                          {"name", season.name},
                          {"order", season.order},
                          {"locked", true},
                          {"episodes", episodes}});
    }
    json summary = {{"description", ""},
                    {"episode_count", episode_count},
                    {"group_count", seasons.size()},
                    {"id", group_id},
                    {"name", name},
                    {"network", nullptr},
                    {"type", type}};
    // The show's list is created on its first group. Each call appends a summary, even for a
    // group_id added before, while the full group below replaces the earlier one.
    json& list = episode_group_lists_[show_id];
    if (list.is_null()) list = {{"id", show_id}, {"results", json::array()}};
    list["results"].push_back(summary);
    json group = summary;
    group["groups"] = groups;
    return episode_groups_[group_id] = group;
}

json& FakeTmdb::add_movie(long long id, const std::string& title, const std::string& release_date, double popularity) {
    std::lock_guard lock(mutex_);
    json movie = {{"id", id},
                  {"title", title},
                  {"release_date", release_date},
                  {"popularity", popularity},
                  {"overview", "About " + title},
                  {"vote_average", 7.0},
                  {"poster_path", nullptr},
                  {"backdrop_path", nullptr}};
    return movies_[id] = movie;
}

// The query is stored in lower case and answer lowercases the incoming query too, so matching
// ignores case; a later call for the same query replaces its id list.
void FakeTmdb::tv_search(const std::string& query, std::vector<long long> ids) {
    std::lock_guard lock(mutex_);
    tv_searches_[text::to_lower(query)] = std::move(ids);
}

void FakeTmdb::movie_search(const std::string& query, std::vector<long long> ids) {
    std::lock_guard lock(mutex_);
    movie_searches_[text::to_lower(query)] = std::move(ids);
}

// The key gets "/3" because answer compares it against the full request path, before any routing,
// so a failure wins even for a known id.
void FakeTmdb::fail(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    failures_["/3" + path] = status;
}

void FakeTmdb::imdb(const std::string& imdb_id, long long show_id) {
    std::lock_guard lock(mutex_);
    imdb_[imdb_id] = show_id;
}

// Covers both "/3/search/tv" and "/3/search/movie" in log order, giving "" for a request without a
// query parameter.
std::vector<std::string> FakeTmdb::searched() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests())
        if (r.path.rfind("/3/search/", 0) == 0) out.push_back(query_param(r.query, "query"));
    return out;
}

Reply FakeTmdb::answer(const LoggedRequest& request) {
    // The delay is slept before taking the lock, so concurrent requests wait side by side and the
    // test can keep adding data meanwhile.
    if (int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mutex_);
    auto not_found = [] {
        return Reply{
            404,
            R"({"success": false, "status_code": 34, "status_message": "The resource you requested could not be found."})",
            {}};
    };
    if (auto it = failures_.find(request.path); it != failures_.end())
        return Reply{it->second, R"({"status_code": 11, "status_message": "Internal error."})", {}};
    // The prefix route guarantees the path starts with "/3/", so this leaves e.g. "/tv/5".
    const std::string path = request.path.substr(2);  // drop "/3"
    // Every id listed for a query must also have been added as a show or movie, since items.at is
    // used to fetch it.
    auto search = [&](const std::map<std::string, std::vector<long long>>& table,
                      const std::map<long long, json>& items) {
        json results = json::array();
        std::string q = text::to_lower(query_param(request.query, "query"));
        if (auto it = table.find(q); it != table.end())
            for (long long id : it->second) results.push_back(items.at(id));
        return Reply{
            200,
            json{{"page", 1}, {"results", results}, {"total_pages", 1}, {"total_results", results.size()}}.dump(),
            {}};
    };
    if (path == "/search/tv") return search(tv_searches_, shows_);
    if (path == "/search/movie") return search(movie_searches_, movies_);
    long long id = 0;
    int season = 0;
    char tail = 0;
    if (path.rfind("/tv/episode_group/", 0) == 0) {
        // 18 is the length of "/tv/episode_group/", so the rest of the path is the group id.
        auto it = episode_groups_.find(path.substr(18));
        return it == episode_groups_.end() ? not_found() : Reply{200, it->second.dump(), {}};
    }
    // A result of 1 means nothing followed "episode_groups". The string comparison also rejects
    // forms %lld accepts, such as a sign or leading zeros. A show without groups answers an empty
    // list, not 404.
    if (std::sscanf(path.c_str(), "/tv/%lld/episode_groups%c", &id, &tail) == 1 &&
        path == "/tv/" + std::to_string(id) + "/episode_groups") {
        auto it = episode_group_lists_.find(id);
        const json empty = {{"id", id}, {"results", json::array()}};
        return Reply{200, (it == episode_group_lists_.end() ? empty : it->second).dump(), {}};
    }
    // Exactly 2 conversions means nothing follows the season number, so "/tv/5/season/2/episode/3"
    // is not matched here and ends in the final 404.
    if (std::sscanf(path.c_str(), "/tv/%lld/season/%d%c", &id, &season, &tail) == 2) {
        auto it = seasons_.find({id, season});
        return it == seasons_.end() ? not_found() : Reply{200, it->second.dump(), {}};
    }
    // "/tv/5" converts once; any trailing text, e.g. "/tv/5/credits", fills tail and falls
    // through.
    if (std::sscanf(path.c_str(), "/tv/%lld%c", &id, &tail) == 1) {
        auto it = shows_.find(id);
        return it == shows_.end() ? not_found() : Reply{200, it->second.dump(), {}};
    }
    if (std::sscanf(path.c_str(), "/movie/%lld%c", &id, &tail) == 1) {
        auto it = movies_.find(id);
        return it == movies_.end() ? not_found() : Reply{200, it->second.dump(), {}};
    }
    // The IMDb id is everything after "/find/" and the query string is ignored. An unknown id
    // answers 200 with empty lists, and a mapped show must exist in shows_.
    if (path.rfind("/find/", 0) == 0) {
        json answer = {{"movie_results", json::array()}, {"tv_results", json::array()}};
        if (auto it = imdb_.find(path.substr(6)); it != imdb_.end())
            answer["tv_results"].push_back(shows_.at(it->second));
        return Reply{200, answer.dump(), {}};
    }
    return not_found();
}

}  // namespace kelvora::testing
