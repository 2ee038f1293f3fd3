#pragma once
// The TMDb answer cache: an insertion-ordered map from key text to entry
// {"_data": answer, "_expires": seconds since the epoch}, kept between runs in one JSON file.
//
// A loaded file is mapped into memory, checked once (UTF-8 and JSON) and indexed; each entry stays
// as its JSON text until it is read, and an untouched entry is written back as the same text. So
// loading and saving a large cache costs little more than reading and writing its bytes.
//
// Sources: the map, its lookups and stores in metadata_cache.cpp; the file (loading, the scanner
// of metadata_cache_file.h, saving) in metadata_cache_file.cpp and metadata_cache_scanner.cpp;
// the read-through TMDb calls in metadata_cache_tmdb.cpp.
//
// Thread use: the lookups, stores and saves below (_cache_get, _cache_set, save_cache and the
// cached_* operations) each hold the cache's own lock while they touch the map, and never while
// they wait on the network, so a window's workers and its main thread may share one cache. Any
// other use from several threads holds `lock()` around it.

#include "kelvora/support/json_text.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvora {

namespace detail {
inline constexpr double CACHE_TTL_SEARCH = 604800.0;     // searches: 7 days
inline constexpr double CACHE_TTL_DETAIL = 2592000.0;    // shows, seasons, movies: 30 days
inline constexpr std::size_t CACHE_MAX_ENTRIES = 10000;  // the most entries a saved file holds
}  // namespace detail

class MetadataCache {
public:
    MetadataCache();
    ~MetadataCache();
    MetadataCache(const MetadataCache&);
    MetadataCache& operator=(const MetadataCache&);
    MetadataCache(MetadataCache&&) noexcept;
    MetadataCache& operator=(MetadataCache&&) noexcept;

    // Number of entries, expired and malformed ones included.
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    bool contains(std::string_view key) const;
    // Keys in insertion order.
    std::vector<std::string> keys() const;

    // The whole entry under `key` as a JSON value (usually {"_data": ..., "_expires": ...}),
    // nullopt when there is none.
    std::optional<json> entry(std::string_view key) const;
    // Puts any JSON value under `key` as its entry: an existing key keeps its place, a new one
    // goes to the end.
    void set_entry(std::string_view key, const json& entry);
    bool erase(std::string_view key);
    void clear();

    // One stored entry: its JSON text and what was read from it at load or store time.
    struct Entry {
        std::string_view text;  // the entry's JSON value
        std::string_view data;  // the text of its "_data" member; empty when it has none
        double expires = 0;     // its "_expires" (0 when missing or not a number)
        bool is_object = false;
        bool canonical = false;              // text is already in the cache file's one-line form
        std::shared_ptr<const void> keeper;  // keeps the bytes of `text` alive (mapped file or string)
    };

    // The stored form, for the cache operations of this module.
    const Entry* find(std::string_view key) const;
    void put(std::string_view key, Entry entry);
    // Serialises uses of this cache from several threads. Recursive, so a holder may call the
    // operations that take it themselves.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(guard_.mutex); }

    // Entries in insertion order with their keys.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& slot : slots_) {
            if (slot.live) f(slot.key, slot.entry);
        }
    }

private:
    struct Slot {
        std::string key;
        Entry entry;
        bool live = true;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    void compact();

    // A lock that copies and moves as nothing: each cache object has its own.
    struct Guard {
        mutable std::recursive_mutex mutex;
        Guard() = default;
        Guard(const Guard&) noexcept {}
        Guard& operator=(const Guard&) noexcept { return *this; }
    };

    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
    std::size_t dead_ = 0;  // removed slots not yet compacted away
    Guard guard_;
};

// The cache read from `path`: empty when there is no file; empty with the warning
// "Cache load failed: {error}" when the file cannot be read, is not UTF-8 or not JSON; empty
// without a message when it holds JSON other than an object.
MetadataCache load_cache(const std::filesystem::path& path);

// Writes the live entries (objects whose "_expires" lies after now), at most the 10000 that expire
// last, to `path` through a temporary file in the same folder that then replaces it. A failure
// gives the warning "Cache save failed: {error}" and leaves any previous file as it was. The
// in-memory cache is not changed.
void save_cache(const std::filesystem::path& path, const MetadataCache& cache);

// The cached "_data" for `key`; null when there is no entry, it is not an object, or it expired
// (an expired entry is removed).
json _cache_get(MetadataCache& cache, std::string_view key);
// Stores {"_data": value, "_expires": now + ttl} under `key`.
void _cache_set(MetadataCache& cache, std::string_view key, const json& value, double ttl);

// Read-through versions of the TMDb client's operations. Keys: "search_tv:{lower query}:{year}",
// "search_movie:{lower query}:{year}", "tv_show:{id}", "tv_season:{id}:{season}", "movie:{id}",
// "tv_episode_groups:{id}", "tv_episode_group:{group id}" (the last two live as long as seasons).
// Raise TMDbError when the service is asked and fails; nothing is stored then.
json cached_search_tv(std::string_view query, std::optional<int> year, MetadataCache& cache);
json cached_search_movie(std::string_view query, std::optional<int> year, MetadataCache& cache);
json cached_get_tv_show(long long show_id, MetadataCache& cache);
json cached_get_tv_season(long long show_id, int season_num, MetadataCache& cache);
json cached_get_movie(long long movie_id, MetadataCache& cache);
json cached_get_tv_episode_groups(long long show_id, MetadataCache& cache);
json cached_get_tv_episode_group(std::string_view group_id, MetadataCache& cache);

}  // namespace kelvora
