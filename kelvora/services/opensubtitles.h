#pragma once
// Identifying a video file by its OpenSubtitles content hash. Without a key nothing happens and
// nothing is read; with one, each lookup is one paced GET to the OpenSubtitles REST API.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
inline constexpr std::string_view OS_API_BASE = "https://api.opensubtitles.com/api/v1";
inline constexpr double OS_MIN_INTERVAL = 0.25;                    // seconds between the starts of two lookups
inline constexpr double OS_TIMEOUT = 10.0;                         // seconds
inline constexpr double OS_DEADLINE = 60.0;                        // seconds for the whole exchange
inline constexpr std::size_t OS_MAX_BODY = std::size_t{32} << 20;  // longest answer accepted
inline constexpr std::size_t OS_HASH_BLOCK = 65536;

// Forgets the start time of the last lookup, so the next one does not wait. For tests.
void reset_opensubtitles_spacing();
}  // namespace detail

// What the service knows about a file's content: an episode or a movie.
struct HashIdentity {
    enum class Kind { episode, movie };
    Kind kind = Kind::episode;

    // Episode form only (empty text when the service gave no series title).
    std::optional<std::string> show_name;
    std::optional<int> season;
    // Episode form: exactly one element, null when the service gave no episode number.
    std::vector<std::optional<int>> episodes;
    std::optional<int> year;
    std::string title;  // the episode's or the movie's title; empty when missing
    std::optional<long long> parent_tmdb_id;
    std::optional<long long> tmdb_id;
    std::optional<std::string> imdb_id;
    std::optional<std::string> parent_imdb_id;
    bool _from_hash = true;

    bool operator==(const HashIdentity&) const = default;
};

// The OpenSubtitles API root: detail::OS_API_BASE, or KELVORA_OPENSUBTITLES_API_ROOT when set
// (https, or http on a loopback host). Read at each call.
std::string opensubtitles_api_root();

// Stores the key with surrounding white space removed; empty turns lookups off. Thread-safe.
void set_opensubtitles_api_key(std::string_view key);
std::string get_opensubtitles_api_key();

// The file's content hash as 16 lower-case hexadecimal digits: its size plus the little-endian
// 64-bit words of its first and last 64 KiB, modulo 2^64. Null for files under 128 KiB and for
// files that cannot be examined or read.
std::optional<std::string> _opensubtitles_hash(const std::filesystem::path& file_path);

// Asks the service which episode or movie carries the file's hash. Null when no key is set, when
// the file has no hash, when the service knows nothing, and on any failure (logged at debug level
// as "OpenSubtitles hash lookup failed: {error}"). Never throws.
std::optional<HashIdentity> identify_by_hash(const std::filesystem::path& file_path);

}  // namespace kelvora
