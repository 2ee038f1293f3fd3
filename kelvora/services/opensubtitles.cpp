#include "kelvora/services/opensubtitles.h"

#include "kelvora/support/clock.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/http.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/log.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

constexpr const char* USER_AGENT = "Kelvora/" KELVORA_VERSION;

struct KeyState {
    std::mutex mutex;
    std::string key;
};

KeyState& key_state() {
    static KeyState state;
    return state;
}

// Start time of the last lookup request. Held while a lookup waits its turn, so lookups from
// several threads are spaced too.
struct Spacing {
    std::mutex mutex;
    std::optional<double> last_call;
};

Spacing& spacing() {
    static Spacing state;
    return state;
}

// A failure of the request or of its answer, with the text that goes into the debug line.
class LookupFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sums the little-endian 64-bit words of `count` bytes at `offset` into `sum`; false on a read
// error. Words cut short by the end of the file are left out.
bool add_words(int fd, std::uint64_t offset, std::size_t count, std::uint64_t& sum) {
    std::array<unsigned char, detail::OS_HASH_BLOCK> block;
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::pread(fd, block.data() + have, count - have, static_cast<off_t>(offset + have));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    for (std::size_t i = 0; i + 8 <= have; i += 8) {
        std::uint64_t word = 0;
        for (int b = 7; b >= 0; --b) word = (word << 8) | block[i + static_cast<std::size_t>(b)];
        sum += word;
    }
    return true;
}

std::optional<int> small_int(const json& object, const char* key) {
    auto v = jget::integer(object, key);
    if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

// The service sends IMDb ids either as text ("tt0898266") or as the bare number (898266).
std::optional<std::string> imdb_id(const json& object, const char* key) {
    if (auto s = jget::string(object, key)) return s;
    if (auto n = jget::integer(object, key); n && *n > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "tt%07lld", *n);
        return std::string(buf);
    }
    return std::nullopt;
}

// The object member `key`, an empty object when missing or null; anything else is an answer of
// the wrong shape.
const json& object_or_empty(const json& parent, const char* key, const char* what) {
    static const json empty = json::object();
    const json* m = jget::member(parent, key);
    if (!m) return empty;
    if (!m->is_object()) throw LookupFailure(std::string("unexpected answer: ") + what + " is not an object");
    return *m;
}

std::optional<HashIdentity> read_answer(const std::string& body) {
    if (json_nesting_depth(body) > MAX_ANSWER_NESTING)
        throw LookupFailure("unexpected answer: arrays and objects nested deeper than " +
                            std::to_string(MAX_ANSWER_NESTING) + " levels");
    json answer;
    try {
        answer = json::parse(body);
    } catch (const json::exception& e) {
        throw LookupFailure(e.what());
    }
    if (!answer.is_object()) throw LookupFailure("unexpected answer: not a JSON object");

    const json* data = jget::member(answer, "data");
    if (data && !data->is_array()) throw LookupFailure("unexpected answer: \"data\" is not an array");
    if (!data || data->empty()) return std::nullopt;

    const json& first = (*data)[0];
    if (!first.is_object() && !first.is_null()) throw LookupFailure("unexpected answer: result is not an object");
    const json& attributes = object_or_empty(first, "attributes", "\"attributes\"");
    const json& details = object_or_empty(attributes, "feature_details", "\"feature_details\"");

    const auto feature_type = jget::string(details, "feature_type");
    HashIdentity id;
    if (feature_type == "Episode") {
        id.kind = HashIdentity::Kind::episode;
        id.show_name = jget::string(details, "parent_title").value_or("");
        id.season = small_int(details, "season_number");
        id.episodes = {small_int(details, "episode_number")};
        id.year = small_int(details, "year");
        id.title = jget::string(details, "title").value_or("");
        id.parent_tmdb_id = jget::integer(details, "parent_tmdb_id");
        id.tmdb_id = jget::integer(details, "tmdb_id");
        id.imdb_id = imdb_id(details, "imdb_id");
        id.parent_imdb_id = imdb_id(details, "parent_imdb_id");
        return id;
    }
    if (feature_type == "Movie") {
        id.kind = HashIdentity::Kind::movie;
        id.title = jget::string(details, "title").value_or("");
        id.year = small_int(details, "year");
        return id;
    }
    return std::nullopt;
}

void wait_for_turn() {
    Spacing& s = spacing();
    std::lock_guard lock(s.mutex);
    Clock& c = clock();
    if (s.last_call) {
        const double wait = std::min(detail::OS_MIN_INTERVAL, detail::OS_MIN_INTERVAL - (c.monotonic() - *s.last_call));
        if (wait > 0) c.sleep(wait);
    }
    s.last_call = c.monotonic();
}

}  // namespace

namespace detail {
void reset_opensubtitles_spacing() {
    Spacing& s = spacing();
    std::lock_guard lock(s.mutex);
    s.last_call.reset();
}
}  // namespace detail

std::string opensubtitles_api_root() {
    return http::service_root("KELVORA_OPENSUBTITLES_API_ROOT", detail::OS_API_BASE);
}

void set_opensubtitles_api_key(std::string_view key) {
    std::string stripped(text::strip_space(key));
    set_secret(Secret::opensubtitles_api_key, {stripped});  // it travels in a header, as typed
    KeyState& s = key_state();
    std::lock_guard lock(s.mutex);
    s.key = std::move(stripped);
}

std::string get_opensubtitles_api_key() {
    KeyState& s = key_state();
    std::lock_guard lock(s.mutex);
    return s.key;
}

std::optional<std::string> _opensubtitles_hash(const std::filesystem::path& file_path) {
    // Only a regular file is read; a FIFO or device named like a video gives no hash instead of
    // blocking the lookup.
    std::error_code ec;
    const UniqueFd fd = fs_ops::open_regular_file(file_path, ec);
    if (ec) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < 2 * detail::OS_HASH_BLOCK) return std::nullopt;

    std::uint64_t sum = size;
    const bool ok = add_words(fd.get(), 0, detail::OS_HASH_BLOCK, sum) &&
                    add_words(fd.get(), size - detail::OS_HASH_BLOCK, detail::OS_HASH_BLOCK, sum);
    if (!ok) return std::nullopt;

    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(sum));
    return std::string(hex);
}

std::optional<HashIdentity> identify_by_hash(const std::filesystem::path& file_path) {
    const std::string key = get_opensubtitles_api_key();
    if (key.empty()) return std::nullopt;

    const auto hash = _opensubtitles_hash(file_path);
    if (!hash) return std::nullopt;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file_path, ec);
    if (ec) return std::nullopt;

    try {
        wait_for_turn();
        http::Request request;
        request.url =
            opensubtitles_api_root() + "/subtitles?moviehash=" + *hash + "&moviebytesize=" + std::to_string(size);
        request.headers = {{"Api-Key", key}, {"User-Agent", USER_AGENT}, {"Accept", "application/json"}};
        request.timeout_seconds = detail::OS_TIMEOUT;
        // An API answer: bounded in time and size like TMDb's.
        request.deadline_seconds = detail::OS_DEADLINE;
        request.max_body_bytes = detail::OS_MAX_BODY;
        // The service answers some queries with a redirect to their canonical form. Only the
        // same host is followed, so the key never travels anywhere else.
        request.follow_same_host_redirects = true;

        const http::Response response = http::get(request);
        if (response.status < 200 || response.status >= 300) {
            std::string error = "HTTP Error " + std::to_string(response.status);
            if (!response.reason.empty()) error += ": " + response.reason;
            throw LookupFailure(error);
        }
        return read_answer(response.body);
    } catch (const std::exception& e) {
        log().debug("OpenSubtitles hash lookup failed: {}", text::from_bytes_lossy(e.what()));
    } catch (...) {
        log().debug("OpenSubtitles hash lookup failed: unknown error");
    }
    return std::nullopt;
}

}  // namespace kelvora
