/*
 * Stores cache entries in a vector of slots, with an index that maps each key to its slot's
 * position. Erasing a key only marks its slot dead, and a later compaction rebuilds the vector and
 * the index together. Each entry is kept as one-line JSON text, along with the span of its "_data"
 * member and its "_expires" time. `_cache_set` wraps a value with an expiry time, and `_cache_get`
 * unwraps it, dropping the entry once it has expired; both hold `cache.lock()` while they use the
 * map.
 */
#include "kelvora/services/metadata_cache.h"

#include "kelvora/support/clock.h"

#include <memory>
#include <utility>

namespace kelvora {

// ---------------------------------------------------------------------------------------------
// The map
// ---------------------------------------------------------------------------------------------

MetadataCache::MetadataCache() = default;
MetadataCache::~MetadataCache() = default;
MetadataCache::MetadataCache(const MetadataCache&) = default;
MetadataCache& MetadataCache::operator=(const MetadataCache&) = default;
MetadataCache::MetadataCache(MetadataCache&&) noexcept = default;
MetadataCache& MetadataCache::operator=(MetadataCache&&) noexcept = default;

bool MetadataCache::contains(std::string_view key) const { return index_.find(key) != index_.end(); }

// The reserve uses the index's size, which counts only live keys; dead slots are not included.
std::vector<std::string> MetadataCache::keys() const {
    std::vector<std::string> out;
    out.reserve(index_.size());
    for_each([&](const std::string& key, const Entry&) { out.push_back(key); });
    return out;
}

// The pointer points into `slots_`, so any later `put` (push_back can reallocate) or an `erase`
// that compacts can leave it dangling.
const MetadataCache::Entry* MetadataCache::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second].entry;
}

void MetadataCache::put(std::string_view key, Entry entry) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        // Replacing an entry leaves the key's index position untouched, so nothing is pushed onto
        // `slots_`.
        slots_[it->second].entry = std::move(entry);  // a replaced entry keeps its place
        return;
    }
    // The new slot's position is the vector size before the push, which is the index the push will
    // give it.
    index_.emplace(std::string(key), slots_.size());
    slots_.push_back(Slot{std::string(key), std::move(entry), true});
}

bool MetadataCache::erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    Slot& slot = slots_[it->second];
    // The slot stays in place so that every other key's position remains valid; its key and entry
    // are emptied to free their memory.
    slot.live = false;
    slot.entry = Entry{};
    slot.key = std::string();
    index_.erase(it);
    ++dead_;
    // Compaction runs only when more than 64 slots are dead and they make up over half of the
    // vector. With 200 slots, 101 dead slots trigger it, but 100 do not, because 200 > 200 is
    // false.
    if (dead_ > 64 && dead_ * 2 > slots_.size()) compact();
    return true;
}

void MetadataCache::clear() {
    slots_.clear();
    index_.clear();
    dead_ = 0;
}

// Live slots keep their relative order, and each one's index entry is rewritten to its new
// position.
void MetadataCache::compact() {
    std::vector<Slot> kept;
    kept.reserve(slots_.size() - dead_);
    for (auto& slot : slots_) {
        if (slot.live) {
            index_[slot.key] = kept.size();
            kept.push_back(std::move(slot));
        }
    }
    slots_ = std::move(kept);
    dead_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Entries as JSON values
// ---------------------------------------------------------------------------------------------

std::optional<json> MetadataCache::entry(std::string_view key) const {
    // Returns nothing for an absent key and a null JSON value for stored text that does not parse,
    // so the caller can tell the two cases apart.
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    try {
        return json::parse(e->text);
    } catch (const json::exception&) {
        return json();
    }
}

void MetadataCache::set_entry(std::string_view key, const json& entry) {
    auto text = std::make_shared<std::string>();
    Entry stored;
    std::size_t data_begin = std::string::npos;
    std::size_t data_end = 0;
    // Only an object gets `is_object` set here; any other value is stored as its text alone.
    if (entry.is_object()) {
        // Written member by member to note where "_data" lies.
        stored.is_object = true;
        text->push_back('{');
        bool first = true;
        for (const auto& [name, value] : entry.items()) {
            if (!first) text->append(", ");
            first = false;
            text->append(json_text::quote(name, false));
            text->append(": ");
            const std::size_t begin = text->size();
            json_text::write_one_line(*text, value, false);
            if (name == "_data") {
                data_begin = begin;
                data_end = text->size();
            } else if (name == "_expires" && value.is_number()) {
                stored.expires = value.get<double>();
            }
        }
        text->push_back('}');
    } else {
        json_text::write_one_line(*text, entry, false);
    }
    stored.text = *text;
    // Without a "_data" member, `data` stays empty, and `_cache_get` then returns null for this
    // key.
    if (data_begin != std::string::npos) stored.data = stored.text.substr(data_begin, data_end - data_begin);
    stored.canonical = true;
    stored.keeper = std::move(text);
    put(key, std::move(stored));
}

// ---------------------------------------------------------------------------------------------
// Lookup and store
// ---------------------------------------------------------------------------------------------

json _cache_get(MetadataCache& cache, std::string_view key) {
    auto guard = cache.lock();
    const MetadataCache::Entry* entry = cache.find(key);
    if (!entry || !entry->is_object) return nullptr;
    // An expired entry is erased on the read that finds it.
    if (entry->expires < clock().wall()) {
        cache.erase(key);
        return nullptr;
    }
    if (entry->data.empty()) return nullptr;
    try {
        return json::parse(entry->data);
    } catch (const json::exception&) {
        return nullptr;
    }
}

void _cache_set(MetadataCache& cache, std::string_view key, const json& value, double ttl) {
    // The ttl counts in the same units as `clock().wall()`. With wall 1000 and ttl 3600, the entry
    // expires at 4600, and a get after that erases it.
    const double expires = clock().wall() + ttl;
    auto text = std::make_shared<std::string>("{\"_data\": ");
    const std::size_t data_begin = text->size();
    json_text::write_one_line(*text, value, false);
    const std::size_t data_end = text->size();
    text->append(", \"_expires\": ");
    json_text::write_one_line(*text, json(expires), false);
    text->push_back('}');

    MetadataCache::Entry entry;
    entry.text = *text;
    entry.data = entry.text.substr(data_begin, data_end - data_begin);
    entry.expires = expires;
    entry.is_object = true;
    entry.canonical = true;
    entry.keeper = std::move(text);
    // The text is built before the lock is taken, so the lock is held only while the entry is
    // stored.
    auto guard = cache.lock();
    cache.put(key, std::move(entry));
}

}  // namespace kelvora
