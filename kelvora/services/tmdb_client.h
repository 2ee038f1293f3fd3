#pragma once
// The engine's only way to The Movie Database: key, process-wide sliding-window rate limit,
// retries, fixed error messages, image downloads.

#include "kelvora/support/json_text.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// The one failure of the metadata services, carrying a fixed message.
class TMDbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
inline constexpr int TMDB_RPL = 40;                 // requests allowed per window
inline constexpr double TMDB_RPL_WINDOW = 10.0;     // seconds
inline constexpr std::string_view TMDB_BASE = "https://api.themoviedb.org/3";
inline constexpr std::string_view TMDB_IMG_BASE = "https://image.tmdb.org/t/p/";
inline constexpr std::string_view TMDB_API_KEY_PAGE = "https://www.themoviedb.org/settings/api";
inline constexpr double TMDB_RATE_EXTRA_WAIT = 0.1;  // seconds added to every rate-limit wait
inline constexpr double TMDB_API_TIMEOUT = 15.0;     // socket time-out of an API request
inline constexpr double TMDB_IMAGE_TIMEOUT = 30.0;   // socket time-out of an image download

// The rate-limit wait run before every attempt of an API request.
void tmdb_rate_wait();
// Test hooks: replace the socket time-outs (seconds; nullopt restores the defaults above) and
// forget the request times of the rate limiter.
void set_tmdb_timeouts(std::optional<double> api_seconds, std::optional<double> image_seconds);
void reset_tmdb_rate_limiter();
}  // namespace detail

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

// The image's bytes, or empty when the path is empty or the download fails. Never throws.
std::string download_image(std::string_view image_path, std::string_view size = "original");

}  // namespace kelvora
