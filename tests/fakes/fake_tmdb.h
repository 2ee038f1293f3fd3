#pragma once
// A scripted TMDb on the fake HTTP server: shows with seasons and episodes, movies, and search
// answers per query. Points the client at itself (KELVORA_TMDB_API_ROOT, KELVORA_TMDB_IMAGE_ROOT)
// and sets an API key for its lifetime.

#include "fakes/fake_http_server.h"
#include "kelvora/support/json_text.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelvora::testing {

class FakeTmdb {
public:
    FakeTmdb();
    ~FakeTmdb();

    // A show object as "/tv/{id}" answers it (also used as its search result).
    json& add_show(long long id, const std::string& name, const std::string& first_air_date, double popularity = 10);
    // A season with episodes numbered `first`..`last`, titled "Title {n}".
    json& add_season(long long show_id, int season, int first, int last);
    // One "season" of an episode group: its name, its "order" and the aired (season, episode) of
    // each of its episodes, in the group's order.
    struct GroupSeason {
        std::string name;
        int order = 0;
        std::vector<std::pair<int, int>> episodes;
    };
    // An episode group of a show, listed by "/tv/{show}/episode_groups" and answered by
    // "/tv/episode_group/{id}". Its episodes are copies of the show's aired episodes (add the
    // seasons first), each with its "order" inside the group.
    json& add_episode_group(long long show_id, const std::string& group_id, const std::string& name, int type,
                            const std::vector<GroupSeason>& seasons);
    json& add_movie(long long id, const std::string& title, const std::string& release_date, double popularity = 10);
    // What a search for `query` (compared in lower case) answers: the listed shows or movies in
    // this order. Unlisted queries answer an empty result list.
    void tv_search(const std::string& query, std::vector<long long> show_ids);
    void movie_search(const std::string& query, std::vector<long long> movie_ids);
    // Paths ("/tv/5/season/2", "/search/tv") that answer with this status instead.
    void fail(const std::string& path, int status = 500);
    // Every answer waits this long first (a slow service).
    void delay(std::chrono::milliseconds wait) { delay_ms_ = static_cast<int>(wait.count()); }
    // An IMDb id that "/find/{id}" resolves to a show.
    void imdb(const std::string& imdb_id, long long show_id);

    FakeHttpServer& server() { return *server_; }
    // Requests whose path (without "/3") equals `path`.
    std::size_t count(const std::string& path) const { return server_->count("/3" + path); }
    std::size_t total_requests() const { return server_->requests().size(); }
    // The decoded "query" parameter of every search request, in order.
    std::vector<std::string> searched() const;

private:
    Reply answer(const LoggedRequest& request);

    std::unique_ptr<FakeHttpServer> server_;
    std::unique_ptr<ScopedEnv> api_root_;
    std::unique_ptr<ScopedEnv> image_root_;
    mutable std::mutex mutex_;
    std::map<long long, json> shows_;
    std::map<std::pair<long long, int>, json> seasons_;
    std::map<long long, json> movies_;
    std::map<long long, json> episode_group_lists_;  // show → "/tv/{show}/episode_groups" answer
    std::map<std::string, json> episode_groups_;     // group id → "/tv/episode_group/{id}" answer
    std::map<std::string, std::vector<long long>> tv_searches_;
    std::map<std::string, std::vector<long long>> movie_searches_;
    std::map<std::string, int> failures_;
    std::map<std::string, long long> imdb_;
    std::atomic<int> delay_ms_{0};
};

// Decodes one form-encoded text ("a+b%C3%A9" → "a bé").
std::string form_decode(const std::string& text);
// The value of one parameter of a raw query string, decoded; "" when absent.
std::string query_param(const std::string& query, const std::string& name);

}  // namespace kelvora::testing
