#include "kelvora/services/tmdb_client.h"

#include "kelvora/support/clock.h"
#include "kelvora/support/http.h"
#include "kelvora/support/log.h"
#include "kelvora/support/text.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

namespace kelvora {

namespace {

constexpr const char* USER_AGENT = "Kelvora/" KELVORA_VERSION;
constexpr double DEFAULT_RETRY_AFTER = 2.0;
constexpr std::size_t ERROR_BODY_CHARS = 200;
constexpr const char* RETRIES_EXHAUSTED = "TMDb request failed after retries";

std::mutex key_mutex;
std::string api_key;  // guarded by key_mutex

// The rate limiter: start times of recent requests, oldest first. The lock is held through the
// whole wait, so concurrent callers queue behind a sleeping one.
std::mutex _tmdb_lock;
std::deque<double> _tmdb_timestamps;  // guarded by _tmdb_lock

std::mutex limits_mutex;
detail::TmdbLimits limits;  // guarded by limits_mutex

// The innermost failure tally open on this thread.
thread_local TmdbFailureTally* innermost_tally = nullptr;

// A 404: the thing asked for does not exist. Still a TMDbError to every caller; only the failure
// tallies tell it apart.
class TmdbNotFound : public TMDbError {
public:
    using TMDbError::TMDbError;
};

// Throws TMDbError "Network error: {reason}" with `cause` attached; callers clear its text of the
// keys first, since a nested cause is read by whoever prints the whole chain.
template <typename Cause>
[[noreturn]] void throw_network_error(Cause cause) {
    const std::string reason = cause.what();
    try {
        throw std::move(cause);
    } catch (...) {
        std::throw_with_nested(TMDbError("Network error: " + reason));
    }
}

// The position of the first byte that does not belong to a well-formed UTF-8 sequence.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + length > n) return i;
        unsigned char second = byte(i + 1);
        if (second < low || second > high) return i;
        for (std::size_t k = 2; k < length; ++k)
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
        i += length;
    }
    return std::nullopt;
}

json decode_body(const std::string& body) {
    if (auto bad = first_invalid_utf8(body)) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "invalid UTF-8 byte 0x%02X at position %zu",
                      static_cast<unsigned>(static_cast<unsigned char>(body[*bad])), *bad);
        throw TMDbError(std::string("Invalid TMDb response: ") + detail);
    }
    if (json_nesting_depth(body) > MAX_ANSWER_NESTING)
        throw TMDbError("Invalid TMDb response: arrays and objects nested deeper than " +
                        std::to_string(MAX_ANSWER_NESTING) + " levels");
    std::string detail;
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
        detail = e.what();
        if (detail.starts_with("[json.exception.")) {
            auto close = detail.find("] ");
            if (close != std::string::npos) detail.erase(0, close + 2);
        }
    }
    // The decoder quotes what it last read, which can be the service echoing the request address
    // with its key: the cause is attached as cleared text.
    detail = redact(text::from_bytes_lossy(detail));
    try {
        throw std::runtime_error(detail);
    } catch (...) {
        std::throw_with_nested(TMDbError("Invalid TMDb response: " + detail));
    }
}

// Seconds to wait after a 429 answer.
double retry_after_seconds(const std::optional<std::string>& header) {
    if (!header) return DEFAULT_RETRY_AFTER;
    std::string value(text::strip_space(*header));
    if (value.empty()) return DEFAULT_RETRY_AFTER;
    errno = 0;
    char* end = nullptr;
    double seconds = std::strtod(value.c_str(), &end);
    // An HTTP date or other text is not a delay this client understands.
    if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(seconds)) return DEFAULT_RETRY_AFTER;
    return std::max(0.0, seconds);
}

// Paths that name one show, season, episode or movie by its id: a 404 there says that it does not
// exist. Anywhere else (a search, the configuration) a 404 says the service is not found where it
// should be. An episode group is named by the user (or by TMDb's own list of a show's groups): one
// that does not exist leaves the show it was asked for unmatched, which is a failure of the run.
bool names_a_resource(std::string_view endpoint) {
    if (endpoint.starts_with("/tv/episode_group/")) return false;
    return endpoint.starts_with("/tv/") || endpoint.starts_with("/movie/") || endpoint.starts_with("/find/");
}

// Handles an answer with an error status. Returns the delay before the next attempt (429, when
// this is not the last attempt) or throws the matching TMDbError.
double on_error_status(long status, const std::string& body, const http::Headers& headers, std::string_view endpoint,
                       bool last_attempt) {
    const std::string text = text::from_bytes_lossy(body);
    if (status == 401) throw TMDbError("Invalid TMDb API key");
    if (status == 404) {
        const std::string message = "TMDb resource not found: " + std::string(endpoint);
        if (names_a_resource(endpoint)) throw TmdbNotFound(message);
        throw TMDbError(message);
    }
    if (status == 429) {
        // No wait after the last attempt: nothing follows it.
        if (last_attempt) throw TMDbError(RETRIES_EXHAUSTED);
        double seconds = retry_after_seconds(http::find_header(headers, "Retry-After"));
        if (seconds > detail::TMDB_MAX_RETRY_AFTER) {
            log().warn("TMDb 429 \u2014 asked to wait {:.1f}s, more than {:.0f}s: not retrying", seconds,
                       detail::TMDB_MAX_RETRY_AFTER);
            throw TMDbError(RETRIES_EXHAUSTED);
        }
        log().warn("TMDb 429 \u2014 retrying in {:.1f}s", seconds);
        return seconds;
    }
    throw TMDbError("TMDb API error " + std::to_string(status) + ": " +
                    std::string(text::prefix(text, ERROR_BODY_CHARS)));
}

bool is_success(long status) { return status >= 200 && status < 300; }

std::string decimal(long long value) { return std::to_string(value); }

}  // namespace

TMDbError::TMDbError(const std::string& message) : std::runtime_error(redact(message)) {}

namespace detail {

void tmdb_rate_wait() {
    std::lock_guard lock(_tmdb_lock);
    Clock& clk = clock();
    const double now = clk.monotonic();
    while (!_tmdb_timestamps.empty() && _tmdb_timestamps.front() < now - TMDB_RPL_WINDOW) _tmdb_timestamps.pop_front();
    if (_tmdb_timestamps.size() >= static_cast<std::size_t>(TMDB_RPL)) {
        const double sleep_for = _tmdb_timestamps.front() + TMDB_RPL_WINDOW - now + TMDB_RATE_EXTRA_WAIT;
        if (sleep_for > 0) {
            log().debug("TMDb rate limit: sleeping {:.1f}s", sleep_for);
            clk.sleep(sleep_for);
        }
    }
    _tmdb_timestamps.push_back(clk.monotonic());
}

TmdbLimits tmdb_limits() {
    std::lock_guard lock(limits_mutex);
    return limits;
}

void set_tmdb_limits(const TmdbLimits& replacement) {
    std::lock_guard lock(limits_mutex);
    limits = replacement;
}

void set_tmdb_timeouts(std::optional<double> api_seconds, std::optional<double> image_seconds) {
    std::lock_guard lock(limits_mutex);
    limits.api_timeout = api_seconds.value_or(TMDB_API_TIMEOUT);
    limits.image_timeout = image_seconds.value_or(TMDB_IMAGE_TIMEOUT);
}

void reset_tmdb_rate_limiter() {
    std::lock_guard lock(_tmdb_lock);
    _tmdb_timestamps.clear();
}

}  // namespace detail

std::string tmdb_api_root() {
    std::string root = http::service_root("KELVORA_TMDB_API_ROOT", detail::TMDB_BASE);
    while (root.ends_with('/')) root.pop_back();
    return root;
}

std::string tmdb_image_root() {
    std::string root = http::service_root("KELVORA_TMDB_IMAGE_ROOT", detail::TMDB_IMG_BASE);
    if (!root.ends_with('/')) root += '/';
    return root;
}

void set_tmdb_api_key(std::string_view key) {
    std::string stripped(text::strip_space(key));
    // As typed, and as the query string carries it.
    set_secret(Secret::tmdb_api_key, {stripped, http::form_encode(stripped)});
    std::lock_guard lock(key_mutex);
    api_key = std::move(stripped);
}

std::string get_tmdb_api_key() {
    std::lock_guard lock(key_mutex);
    return api_key;
}

TmdbFailureTally::TmdbFailureTally() : outer_(innermost_tally) { innermost_tally = this; }

TmdbFailureTally::~TmdbFailureTally() { innermost_tally = outer_; }

void TmdbFailureTally::record(const std::string& message) {
    for (TmdbFailureTally* tally = innermost_tally; tally; tally = tally->outer_) {
        if (tally->count_++ == 0) tally->first_message_ = message;
    }
}

namespace {

json tmdb_get_attempts(std::string_view endpoint, const QueryParams& params, int retries) {
    const std::string key = get_tmdb_api_key();
    if (key.empty()) throw TMDbError("TMDb API key not set. Get one at " + std::string(detail::TMDB_API_KEY_PAGE));

    QueryParams query = params;
    query.emplace_back("api_key", key);
    const detail::TmdbLimits bounds = detail::tmdb_limits();
    http::Request request;
    request.url = tmdb_api_root() + std::string(endpoint) + "?" + http::form_query(query);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
    request.timeout_seconds = bounds.api_timeout;
    request.deadline_seconds = bounds.api_deadline;
    request.max_body_bytes = bounds.api_max_body;
    request.follow_same_host_redirects = true;

    for (int attempt = 0; attempt < retries; ++attempt) {
        const bool last_attempt = attempt == retries - 1;
        detail::tmdb_rate_wait();
        http::Response response;
        try {
            response = http::get(request);
        } catch (const http::NetworkError& e) {
            const std::string reason = redact(e.what());
            if (!last_attempt) {
                log().warn("TMDb network error: {} \u2014 retrying", reason);
                clock().sleep(1.0 * (attempt + 1));
                continue;
            }
            throw_network_error(http::NetworkError(reason));
        } catch (const http::BodyTooLargeError& e) {
            if (e.status() > 0 && !is_success(e.status())) {
                clock().sleep(on_error_status(e.status(), {}, e.headers(), endpoint, last_attempt));
                continue;
            }
            throw TMDbError("Invalid TMDb response: answer larger than " + std::to_string(request.max_body_bytes) +
                            " bytes");
        } catch (const http::TransferError& e) {
            // An error status whose body was lost still counts as that status, with an empty body.
            if (e.status() > 0 && !is_success(e.status())) {
                clock().sleep(on_error_status(e.status(), {}, e.headers(), endpoint, last_attempt));
                continue;
            }
            // Delivered, then the answer stalled or broke off. Not sent again (the time-out or
            // deadline has been spent once already), but a failure of the request like any other.
            throw_network_error(http::TransferError(redact(e.what()), e.status(), e.headers()));
        }
        if (is_success(response.status)) return decode_body(response.body);
        clock().sleep(on_error_status(response.status, response.body, response.headers, endpoint, last_attempt));
    }
    throw TMDbError(RETRIES_EXHAUSTED);
}

}  // namespace

json _tmdb_get(std::string_view endpoint, const QueryParams& params, int retries) {
    try {
        return tmdb_get_attempts(endpoint, params, retries);
    } catch (const TmdbNotFound&) {
        throw;
    } catch (const TMDbError& e) {
        TmdbFailureTally::record(e.what());
        throw;
    }
}

bool validate_tmdb_api_key() {
    if (get_tmdb_api_key().empty()) return false;
    try {
        _tmdb_get("/configuration");
        return true;
    } catch (const TMDbError&) {
        return false;
    }
}

namespace {

json results_of(const json& answer) {
    if (const json* results = jget::array(answer, "results")) return *results;
    return json::array();
}

}  // namespace

json search_tv(std::string_view query, std::optional<int> year) {
    QueryParams params{{"query", std::string(query)}};
    if (year && *year != 0) params.emplace_back("first_air_date_year", decimal(*year));
    return results_of(_tmdb_get("/search/tv", params));
}

json search_movie(std::string_view query, std::optional<int> year) {
    QueryParams params{{"query", std::string(query)}};
    if (year && *year != 0) params.emplace_back("year", decimal(*year));
    return results_of(_tmdb_get("/search/movie", params));
}

json get_tv_show(long long show_id) { return _tmdb_get("/tv/" + decimal(show_id)); }

json get_tv_season(long long show_id, int season_num) {
    return _tmdb_get("/tv/" + decimal(show_id) + "/season/" + decimal(season_num));
}

json get_tv_episode(long long show_id, int season_num, int ep_num) {
    return _tmdb_get("/tv/" + decimal(show_id) + "/season/" + decimal(season_num) + "/episode/" + decimal(ep_num));
}

json get_movie(long long movie_id) {
    return _tmdb_get("/movie/" + decimal(movie_id), {{"append_to_response", "credits"}});
}

json find_by_imdb_id(std::string_view imdb_id) {
    json answer;
    try {
        answer = _tmdb_get("/find/" + std::string(imdb_id), {{"external_source", "imdb_id"}});
    } catch (const TMDbError&) {
        return nullptr;
    }
    for (const char* kind : {"tv_results", "movie_results"}) {
        const json* results = jget::array(answer, kind);
        if (results && !results->empty()) return results->front();
    }
    return nullptr;
}

json get_tv_images(long long show_id) { return _tmdb_get("/tv/" + decimal(show_id) + "/images"); }

json get_movie_images(long long movie_id) { return _tmdb_get("/movie/" + decimal(movie_id) + "/images"); }

json get_tv_season_images(long long show_id, int season_num) {
    return _tmdb_get("/tv/" + decimal(show_id) + "/season/" + decimal(season_num) + "/images");
}

json get_tv_episode_groups(long long show_id) { return _tmdb_get("/tv/" + decimal(show_id) + "/episode_groups"); }

json get_tv_episode_group(std::string_view group_id) { return _tmdb_get("/tv/episode_group/" + std::string(group_id)); }

std::string download_image(std::string_view image_path, std::string_view size) {
    if (image_path.empty()) return {};
    const std::string url = tmdb_image_root() + std::string(size) + std::string(image_path);
    std::string reason;
    try {
        http::Request request;
        request.url = url;
        request.headers = {{"User-Agent", USER_AGENT}};
        const detail::TmdbLimits bounds = detail::tmdb_limits();
        request.timeout_seconds = bounds.image_timeout;
        request.deadline_seconds = bounds.image_deadline;
        request.max_body_bytes = bounds.image_max_body;
        request.follow_same_host_redirects = true;
        http::Response response = http::get(request);
        if (is_success(response.status)) return std::move(response.body);
        reason = "HTTP Error " + std::to_string(response.status) + ": " + response.reason;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown failure";
    }
    try {
        log().warn("Failed to download image {}: {}", url, reason);
    } catch (...) {
    }
    return {};
}

}  // namespace kelvora
