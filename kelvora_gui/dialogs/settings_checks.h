#pragma once
// The settings dialog's work that needs no widgets: the summary of the cache file and the test of
// an OpenSubtitles key against the service.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvora::gui {

// bytes / 1024 with exactly one decimal, an exact tie going to the even digit: 1536 → "1.5",
// 1280 → "1.2".
std::string kilobytes_text(std::uint64_t bytes);

// "Cache: empty" when no file is there; "Cache: {entries} entries, {kilobytes} KB" for a file
// (a file that is not a JSON object counts 0 entries); "Cache: error reading" when its size cannot
// be read or loading it fails.
std::string cache_summary(const std::filesystem::path& cache_path);

// The TMDb key check: valid, or not; `failure` says what failed when the answer was not about the
// key (the service could not be reached, or failed): "TMDb could not be reached: {reason}" or
// "TMDb request failed: {message}". Empty when the service said the key is invalid.
struct TmdbKeyCheck {
    bool valid = false;
    std::string failure;
};
// Runs the client's key validation against the engine's current key.
TmdbKeyCheck check_tmdb_key();

// What a failed TMDb request means to the user, from the client's failure message: "TMDb could
// not be reached: {reason}" for a network failure, else "TMDb request failed: {message}".
std::string tmdb_failure_text(std::string_view message);

enum class OsKeyCheck { valid, invalid, failed };

// One GET of "{OpenSubtitles API root}/infos/formats" with the headers "Api-Key" (the key as
// given), "User-Agent" and "Accept". Status 200 is valid, 401 invalid, anything else (other
// statuses, network failures, time-outs) failed. The key appears in no log line or error text.
OsKeyCheck check_opensubtitles_key(std::string_view key, double timeout_seconds = 10.0);

}  // namespace kelvora::gui
