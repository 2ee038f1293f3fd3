#pragma once
// Whether an API key works, asked of its service: what the settings' "Test" buttons report. The
// keys appear in no log line or message.

#include <string>
#include <string_view>

namespace kelvora {

// The TMDb key check: valid, or not; `failure` says what failed when the answer was not about the
// key (the service could not be reached, or failed): "TMDb could not be reached: {reason}" or
// "TMDb request failed: {message}". Empty when the service said the key is invalid.
struct TmdbKeyCheck {
    bool valid = false;
    std::string failure;
};
// Runs the client's key validation (validate_tmdb_api_key) against the engine's current key.
TmdbKeyCheck check_tmdb_key();

// What a failed TMDb request means to the user, from the client's failure message: "TMDb could
// not be reached: {reason}" for a network failure, else "TMDb request failed: {message}".
std::string tmdb_failure_text(std::string_view message);

enum class OsKeyCheck { valid, invalid, failed };

// One GET of "{OpenSubtitles API root}/infos/formats" with the headers "Api-Key" (the key as
// given), "User-Agent" and "Accept". Status 200 is valid, 401 invalid, anything else (other
// statuses, network failures, time-outs) failed; a status that arrived counts even when the body
// then broke off.
OsKeyCheck check_opensubtitles_key(std::string_view key, double timeout_seconds = 10.0);

}  // namespace kelvora
