#pragma once
// The engine's only way to The Movie Database: key, process-wide sliding-window rate limit,
// retries, fixed error messages, image downloads.

#include "kelvora/support/json_text.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// The one failure of the metadata services, carrying a fixed message. Every failure of a request
// becomes one, also a transport failure after the request was delivered (an answer that stalls or
// breaks off). The message is stored with the API keys taken out (see redact in support/log.h),
// since parts of it may come from the service.
class TMDbError : public std::runtime_error {
public:
    explicit TMDbError(const std::string& message);
};

namespace detail {
inline constexpr int TMDB_RPL = 40;              // requests allowed per window
inline constexpr double TMDB_RPL_WINDOW = 10.0;  // seconds
inline constexpr std::string_view TMDB_BASE = "https://api.themoviedb.org/3";
inline constexpr std::string_view TMDB_IMG_BASE = "https://image.tmdb.org/t/p/";
inline constexpr std::string_view TMDB_API_KEY_PAGE = "https://www.themoviedb.org/settings/api";
inline constexpr double TMDB_RATE_EXTRA_WAIT = 0.1;                        // seconds added to every rate-limit wait
inline constexpr double TMDB_API_TIMEOUT = 15.0;                           // socket time-out of an API request
inline constexpr double TMDB_IMAGE_TIMEOUT = 30.0;                         // socket time-out of an image download
inline constexpr double TMDB_API_DEADLINE = 60.0;                          // whole exchange of one API request
inline constexpr double TMDB_IMAGE_DEADLINE = 300.0;                       // whole exchange of one image download
inline constexpr std::size_t TMDB_API_MAX_BODY = std::size_t{32} << 20;    // 32 MiB
inline constexpr std::size_t TMDB_IMAGE_MAX_BODY = std::size_t{64} << 20;  // 64 MiB
// A 429 that asks for a longer wait than this is given up at once, like one that outlasted the
// attempts.
inline constexpr double TMDB_MAX_RETRY_AFTER = 60.0;

// The bounds of one HTTP exchange with TMDb.
struct TmdbLimits {
    double api_timeout = TMDB_API_TIMEOUT;
    double image_timeout = TMDB_IMAGE_TIMEOUT;
    double api_deadline = TMDB_API_DEADLINE;
    double image_deadline = TMDB_IMAGE_DEADLINE;
    std::size_t api_max_body = TMDB_API_MAX_BODY;
    std::size_t image_max_body = TMDB_IMAGE_MAX_BODY;
};

// The rate-limit wait run before every attempt of an API request.
void tmdb_rate_wait();
// Test hooks: replace the limits (a default-built TmdbLimits restores the ones above), or only
// the socket time-outs (seconds; nullopt restores the default), and forget the request times of
// the rate limiter.
TmdbLimits tmdb_limits();
void set_tmdb_limits(const TmdbLimits& limits);
void set_tmdb_timeouts(std::optional<double> api_seconds, std::optional<double> image_seconds);
void reset_tmdb_rate_limiter();
}  // namespace detail

// Counts, while it lives, the API requests made on this thread that ended in a TMDbError, also
// those a caller absorbed and went on without (a matcher leaves the files unmatched). A show,
// season or movie that does not exist (404 for a path naming one by its id) is finding nothing,
// not a failure, and is not counted; a 404 from any other endpoint (a search, the configuration)
// means the service is not where it should be and is counted, and so is an episode group that
// does not exist (a show asked for in that group's order cannot be matched). A run opens one so that it can tell
// afterwards whether TMDb failed it anywhere. Tallies may nest; each counts.
class TmdbFailureTally {
public:
    TmdbFailureTally();
    ~TmdbFailureTally();
    TmdbFailureTally(const TmdbFailureTally&) = delete;
    TmdbFailureTally& operator=(const TmdbFailureTally&) = delete;

    int count() const { return count_; }
    // The message of the first counted failure; empty when none.
    const std::string& first_message() const { return first_message_; }

    // Counts one failure in every tally open on this thread (the client calls it).
    static void record(const std::string& message);

private:
    TmdbFailureTally* outer_;
    int count_ = 0;
    std::string first_message_;
};

// Service roots: the defaults above, or KELVORA_TMDB_API_ROOT / KELVORA_TMDB_IMAGE_ROOT.
std::string tmdb_api_root();
std::string tmdb_image_root();

using QueryParams = std::vector<std::pair<std::string, std::string>>;

void set_tmdb_api_key(std::string_view key);
std::string get_tmdb_api_key();
bool validate_tmdb_api_key();

json _tmdb_get(std::string_view endpoint, const QueryParams& params = {}, int retries = 3);

json search_tv(std::string_view query, std::optional<int> year = std::nullopt);     // "results" array
json search_movie(std::string_view query, std::optional<int> year = std::nullopt);  // "results" array
json get_tv_show(long long show_id);
json get_tv_season(long long show_id, int season_num);
json get_tv_episode(long long show_id, int season_num, int ep_num);
json get_movie(long long movie_id);  // with "credits"
// First "tv_results" element, else first "movie_results" element, else null (also on TMDbError).
json find_by_imdb_id(std::string_view imdb_id);
json get_tv_images(long long show_id);
json get_movie_images(long long movie_id);
json get_tv_season_images(long long show_id, int season_num);
// A show's episode groups ("/tv/{id}/episode_groups": "results", each with "id", "name", "type",
// "episode_count", "group_count") and one group ("/tv/episode_group/{group_id}": "groups", each
// with "name", "order" and "episodes"). Whole answers.
json get_tv_episode_groups(long long show_id);
json get_tv_episode_group(std::string_view group_id);

// The image's bytes, or empty when the path is empty or the download fails. Never throws.
std::string download_image(std::string_view image_path, std::string_view size = "original");

}  // namespace kelvora
