#include "kelvora/services/metadata_cache.h"

#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"
#include "kelvora/support/unique_fd.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

std::vector<std::string> MetadataCache::keys() const {
    std::vector<std::string> out;
    out.reserve(index_.size());
    for_each([&](const std::string& key, const Entry&) { out.push_back(key); });
    return out;
}

const MetadataCache::Entry* MetadataCache::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second].entry;
}

void MetadataCache::put(std::string_view key, Entry entry) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        slots_[it->second].entry = std::move(entry);  // a replaced entry keeps its place
        return;
    }
    index_.emplace(std::string(key), slots_.size());
    slots_.push_back(Slot{std::string(key), std::move(entry), true});
}

bool MetadataCache::erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    Slot& slot = slots_[it->second];
    slot.live = false;
    slot.entry = Entry{};
    slot.key = std::string();
    index_.erase(it);
    ++dead_;
    if (dead_ > 64 && dead_ * 2 > slots_.size()) compact();
    return true;
}

void MetadataCache::clear() {
    slots_.clear();
    index_.clear();
    dead_ = 0;
}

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
// Reading the cache file's text
//
// simdjson checks each entry (UTF-8 and JSON structure) and walks its tokens; the walk also tells
// whether the entry is already written in the file's one-line form (", " and ": " separators, no
// other white space, the writer's escapes and number forms, no name twice in one object), so that
// it can be written back unchanged. The entries are handed to simdjson one at a time, so its index
// of the text never grows beyond the largest entry.
// ---------------------------------------------------------------------------------------------

namespace {

namespace od = simdjson::ondemand;

constexpr int kMaxDepth = 512;

struct ScanFailure {
    std::string what;
    const char* at;
};

[[noreturn]] void fail(std::string what, const char* at) { throw ScanFailure{std::move(what), at}; }

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_ws(const char* p, const char* end) {
    while (p < end && is_ws(*p)) ++p;
    return p;
}

// The first '"' or '\\' at or after p (end when there is none).
[[gnu::always_inline]] inline const char* find_quote_or_backslash(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// The first '"' or bracket at or after p (end when there is none).
[[gnu::always_inline]] inline const char* find_quote_or_bracket(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i b1 = _mm_set1_epi8('['), b2 = _mm_set1_epi8(']'), b3 = _mm_set1_epi8('{'), b4 = _mm_set1_epi8('}');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, b1)),
                                 _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b2), _mm_cmpeq_epi8(v, b3)),
                                              _mm_cmpeq_epi8(v, b4)));
        int mask = _mm_movemask_epi8(m);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '[' && *p != ']' && *p != '{' && *p != '}') ++p;
    return p;
}

// After the closing quote of the string whose opening quote is at p; nullptr when it is not closed.
const char* string_end(const char* p, const char* end) {
    ++p;
    for (;;) {
        p = find_quote_or_backslash(p, end);
        if (p >= end) return nullptr;
        if (*p == '"') return p + 1;
        p += 2;  // the escaped character
        if (p > end) return nullptr;
    }
}

// Where the JSON value that starts at p ends, found by counting brackets outside strings: after
// its closing bracket or quote, or after the last character of a number or literal. Nothing is
// checked here; a value that is not closed ends at `end`.
const char* value_end(const char* p, const char* end) {
    if (*p == '"') {
        const char* e = string_end(p, end);
        return e ? e : end;
    }
    if (*p != '{' && *p != '[') {
        while (p < end && !is_ws(*p) && *p != ',' && *p != '}' && *p != ']' && *p != ':') ++p;
        return p;
    }
    std::size_t depth = 0;
    while ((p = find_quote_or_bracket(p, end)) < end) {
        switch (*p) {
            case '"':
                p = string_end(p, end);
                if (!p) return end;
                continue;
            case '{':
            case '[': ++depth; break;
            default:
                if (--depth == 0) return p + 1;
        }
        ++p;
    }
    return end;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the number text [s, e) (already checked against the JSON grammar).
double number_value(const char* s, const char* e) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(s, e, value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: tiny magnitudes are 0, huge ones infinite.
        std::string_view t(s, static_cast<std::size_t>(e - s));
        bool tiny = t.find("e-") != std::string_view::npos || t.find("E-") != std::string_view::npos;
        if (tiny) return 0.0;
        return t.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    (void)ptr;
    return value;
}

// Whether [s, e) is a JSON number; `is_float` tells whether it has a fraction or an exponent.
bool json_number(const char* s, const char* e, bool& is_float) {
    const char* p = s;
    if (p < e && *p == '-') ++p;
    if (p >= e || !is_digit(*p)) return false;
    if (*p == '0') {
        ++p;
    } else {
        while (p < e && is_digit(*p)) ++p;
    }
    is_float = false;
    if (p < e && *p == '.') {
        ++p;
        if (p >= e || !is_digit(*p)) return false;
        while (p < e && is_digit(*p)) ++p;
        is_float = true;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < e && (*p == '+' || *p == '-')) ++p;
        if (p >= e || !is_digit(*p)) return false;
        while (p < e && is_digit(*p)) ++p;
        is_float = true;
    }
    return p == e;
}

// Whether the writer would print the number with fraction or exponent [s, e) as this very text.
bool float_in_written_form_exact(const char* s, const char* e) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(s, e, value);
    if (ec != std::errc() || ptr != e || !std::isfinite(value)) return false;
    return json_text::cache(json(value)) == std::string_view(s, static_cast<std::size_t>(e - s));
}

// Same, fast for the usual forms: a positional decimal of at most 15 significant digits whose
// fraction does not end in 0 (unless it is the single "0") is the shortest text of its double,
// and it is positional in the written form too. Anything else is decided by formatting.
bool float_in_written_form(const char* s, const char* e) {
    const char* q = s;
    if (*q == '-') ++q;
    const char* int_begin = q;
    while (q < e && is_digit(*q)) ++q;
    const char* int_end = q;
    if (q == e || *q != '.') return float_in_written_form_exact(s, e);
    ++q;
    const char* frac_begin = q;
    while (q < e && is_digit(*q)) ++q;
    if (q != e) return float_in_written_form_exact(s, e);  // exponent
    auto int_len = static_cast<std::size_t>(int_end - int_begin);
    auto frac_len = static_cast<std::size_t>(e - frac_begin);
    if (frac_len == 1 && *frac_begin == '0') {
        return int_len <= 15 ? true : float_in_written_form_exact(s, e);
    }
    if (e[-1] == '0') return false;  // "7.80": the written form is "7.8"
    std::size_t significant;
    if (int_len == 1 && *int_begin == '0') {
        std::size_t lead = 0;
        while (lead < frac_len && frac_begin[lead] == '0') ++lead;
        if (lead >= 4) return float_in_written_form_exact(s, e);  // below 1e-4: exponent form
        significant = frac_len - lead;
    } else {
        significant = int_len + frac_len;
    }
    return significant <= 15 ? true : float_in_written_form_exact(s, e);
}

// Checks the escapes of the string body `raw` (between its quotes) and, with `controls`, that it
// holds no control character (simdjson checks those inside the entries it reads). Returns whether
// the body is in the writer's form: escapes only for '"', '\\' and control characters, the short
// ones where there is one, "\u00xx" in lower case for the others.
bool check_string_body(std::string_view raw, bool controls) {
    bool written_form = true;
    const char* p = raw.data();
    const char* end = p + raw.size();
    if (controls) {
        for (const char* q = p; q < end; ++q)
            if (static_cast<unsigned char>(*q) < 0x20) fail("Invalid control character", q);
    }
    auto hex4 = [&](const char* q) {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = q + i < end ? hex_value(q[i]) : -1;
            if (h < 0) fail("Invalid \\uXXXX escape", q);
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    };
    while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) != nullptr) {
        if (end - p < 2) fail("Invalid \\escape", p);
        switch (p[1]) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                p += 2;
                break;
            case '/':
                written_form = false;  // written as a plain '/'
                p += 2;
                break;
            case 'u': {
                const unsigned cp = hex4(p + 2);
                if (cp >= 0x20 || cp == 0x08 || cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D ||
                    std::any_of(p + 2, p + 6, [](char h) { return h >= 'A' && h <= 'F'; }))
                    written_form = false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("Invalid \\uXXXX escape: lone low surrogate", p);
                p += 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') fail("Invalid \\uXXXX escape: lone high surrogate", p);
                    const unsigned low = hex4(p + 2);
                    if (low < 0xDC00 || low > 0xDFFF) fail("Invalid \\uXXXX escape: lone high surrogate", p);
                    p += 6;
                }
                break;
            }
            default:
                fail("Invalid \\escape", p);
        }
    }
    return written_form;
}

// The text of a checked string body with its escapes resolved (through the JSON library: keys
// with escapes are rare).
std::string decode_string(std::string_view raw) {
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted.push_back('"');
    quoted.append(raw);
    quoted.push_back('"');
    return json::parse(quoted).get<std::string>();
}

// Reads the entries of a cache file: the text [begin, end) followed by at least
// SIMDJSON_PADDING readable bytes.
class CacheReader {
public:
    CacheReader(const char* begin, const char* end) : begin_(begin), end_(end) {}

    // Reads a whole cache file into `out`. Returns false when the text is JSON but not an object.
    // Throws ScanFailure when it is not UTF-8 JSON.
    bool document(MetadataCache& out, const std::shared_ptr<const void>& keeper) {
        const char* p = skip_ws(begin_, end_);
        if (p >= end_) fail("Expecting value", p);
        if (*p != '{') {
            const char* e = value_end(p, end_);
            entry(p, e);
            finish(e);
            return false;
        }
        p = skip_ws(p + 1, end_);
        if (p < end_ && *p == '}') {
            finish(p + 1);
            return true;
        }
        for (;;) {
            if (p >= end_ || *p != '"') fail("Expecting property name enclosed in double quotes", p);
            const char* key_end = string_end(p, end_);
            if (!key_end) fail("Unterminated string", p);
            const std::string_view raw_key(p + 1, static_cast<std::size_t>(key_end - p - 2));
            if (!simdjson::validate_utf8(raw_key.data(), raw_key.size())) fail("Invalid UTF-8", p);
            check_string_body(raw_key, true);
            p = skip_ws(key_end, end_);
            if (p >= end_ || *p != ':') fail("Expecting ':' delimiter", p);
            p = skip_ws(p + 1, end_);
            if (p >= end_) fail("Expecting value", p);
            const char* e = value_end(p, end_);
            MetadataCache::Entry read = entry(p, e);
            read.keeper = keeper;
            if (raw_key.find('\\') != std::string_view::npos) {
                out.put(decode_string(raw_key), std::move(read));
            } else {
                out.put(raw_key, std::move(read));
            }
            p = skip_ws(e, end_);
            if (p < end_ && *p == ',') {
                p = skip_ws(p + 1, end_);
                continue;
            }
            if (p >= end_ || *p != '}') fail("Expecting ',' delimiter", p);
            finish(p + 1);
            return true;
        }
    }

private:
    void finish(const char* p) {
        p = skip_ws(p, end_);
        if (p != end_) fail("Extra data", p);
    }

    // One value [begin, end): checked, with its "_data" and "_expires" when it is an object.
    MetadataCache::Entry entry(const char* begin, const char* end) {
        MetadataCache::Entry out;
        out.text = std::string_view(begin, static_cast<std::size_t>(end - begin));
        canonical_ = true;
        if (*begin != '{' && *begin != '[') {
            last_ = begin;
            scalar(begin, end, true);
            if (last_ != end) fail("Expecting value", last_);
            out.canonical = canonical_;
            return out;
        }
        const auto capacity = static_cast<std::size_t>(end_ - begin) + simdjson::SIMDJSON_PADDING;
        od::document doc;
        check(parser_.iterate(simdjson::padded_string_view(begin, out.text.size(), capacity)).get(doc), begin);
        last_ = begin;
        names_.clear();
        if (*begin == '{') {
            od::object object;
            check(doc.get_object().get(object), begin);
            out.is_object = true;
            walk_object(object, 1, &out);
        } else {
            od::array array;
            check(doc.get_array().get(array), begin);
            walk_array(array, 1);
        }
        if (last_ != end) fail("Extra data", last_);
        out.canonical = canonical_;
        return out;
    }

    void check(simdjson::error_code error, const char* at) {
        if (error) fail(simdjson::error_message(error), at);
    }

    // The separator before the token at `at`, after the last token: "" or ", " or ": " in the
    // one-line form. simdjson has checked the structure; only white space can differ.
    void separator(const char* at, std::string_view form) {
        if (canonical_ && std::string_view(last_, static_cast<std::size_t>(at - last_)) != form) canonical_ = false;
    }

    // The closing bracket after the last token of a container.
    void close(char bracket) {
        const char* p = last_;
        while (is_ws(*p)) ++p;
        if (*p != bracket) fail(std::string("Expecting '") + bracket + "'", p);
        if (p != last_) canonical_ = false;
        last_ = p + 1;
    }

    void walk_object(od::object& object, int depth, MetadataCache::Entry* entry) {
        if (depth > kMaxDepth) fail("Nesting too deep", last_);
        last_ += 1;  // '{'
        const std::size_t names_begin = names_.size();
        std::uint64_t seen = 0;
        bool first = true;
        for (auto member : object) {
            od::field field;
            check(std::move(member).get(field), last_);
            const char* key = field.key().raw() - 1;
            separator(key, first ? "" : ", ");
            first = false;
            const char* key_end = string_end(key, end_);
            if (!key_end) fail("Unterminated string", key);
            std::string_view name(key + 1, static_cast<std::size_t>(key_end - key - 2));
            if (name.find('\\') != std::string_view::npos) {
                if (!check_string_body(name, false)) canonical_ = false;
                check(field.unescaped_key().get(name), key);
            }
            if (canonical_) note_name(name, names_begin, seen);
            last_ = key_end;
            od::value& value = field.value();
            const char* value_begin = value.raw_json_token().data();
            walk_value(value, ": ", depth);
            if (entry) {
                if (name == "_data") {
                    entry->data = std::string_view(value_begin, static_cast<std::size_t>(last_ - value_begin));
                } else if (name == "_expires") {
                    entry->expires = (*value_begin == '-' || is_digit(*value_begin)) ? number_value(value_begin, last_) : 0.0;
                }
            }
        }
        close('}');
        names_.resize(names_begin);
    }

    void walk_array(od::array& array, int depth) {
        if (depth > kMaxDepth) fail("Nesting too deep", last_);
        last_ += 1;  // '['
        bool first = true;
        for (auto element : array) {
            od::value value;
            check(std::move(element).get(value), last_);
            walk_value(value, first ? "" : ", ", depth);
            first = false;
        }
        close(']');
    }

    void walk_value(od::value& value, std::string_view form, int depth) {
        const std::string_view token = value.raw_json_token();
        const char* at = token.data();
        separator(at, form);
        last_ = at;
        switch (*at) {
            case '{': {
                od::object object;
                check(value.get_object().get(object), at);
                walk_object(object, depth + 1, nullptr);
                return;
            }
            case '[': {
                od::array array;
                check(value.get_array().get(array), at);
                walk_array(array, depth + 1);
                return;
            }
            default:
                scalar(at, at + token.size(), false);
        }
    }

    // A string, number or literal at `at`, followed by white space or a delimiter before `limit`.
    // With `top`, the scalar is an entry of its own that simdjson has not seen.
    void scalar(const char* at, const char* limit, bool top) {
        if (*at == '"') {
            const char* e = string_end(at, limit);
            if (!e) fail("Unterminated string", at);
            const std::string_view body(at + 1, static_cast<std::size_t>(e - at - 2));
            if (top && !simdjson::validate_utf8(body.data(), body.size())) fail("Invalid UTF-8", at);
            if ((top || body.find('\\') != std::string_view::npos) && !check_string_body(body, top)) canonical_ = false;
            last_ = e;
            return;
        }
        const char* e = at;
        while (e < limit && !is_ws(*e) && *e != ',' && *e != '}' && *e != ']' && *e != ':') ++e;
        const std::string_view text(at, static_cast<std::size_t>(e - at));
        if (text == "true" || text == "false" || text == "null") {
            last_ = e;
            return;
        }
        bool is_float = false;
        if (!json_number(at, e, is_float)) fail("Expecting value", at);
        if (canonical_) {
            if (is_float) {
                if (!float_in_written_form(at, e)) canonical_ = false;
            } else if (text == "-0") {
                canonical_ = false;  // written "0"
            }
        }
        last_ = e;
    }

    // A name given twice in one object is written once after a parse, so such an object is not in
    // the written form. Names are remembered while the entry still is; a 64-bit filter keeps the
    // exact comparisons rare.
    void note_name(std::string_view name, std::size_t names_begin, std::uint64_t& seen) {
        std::size_t h = name.size() * 0x9E3779B1u;
        if (!name.empty()) {
            h ^= static_cast<unsigned char>(name.front()) * 0x85EBCA77u;
            h ^= static_cast<unsigned char>(name.back()) * 0xC2B2AE3Du;
            h ^= static_cast<unsigned char>(name[name.size() / 2]) * 0x27D4EB2Fu;
        }
        const std::uint64_t bit = std::uint64_t{1} << ((h ^ (h >> 17)) & 63);
        if ((seen & bit) != 0) {
            for (std::size_t i = names_begin; i < names_.size(); ++i) {
                if (names_[i] == name) {
                    canonical_ = false;
                    return;
                }
            }
        }
        seen |= bit;
        names_.push_back(name);
    }

    const char* begin_;
    const char* end_;
    od::parser parser_;
    const char* last_ = nullptr;  // after the last token walked
    bool canonical_ = true;
    std::vector<std::string_view> names_;  // names of the objects being walked, innermost last
};

// "Expecting value at line 1 column 5 (byte 4)".
std::string describe_failure(const ScanFailure& failure, const char* begin) {
    auto offset = static_cast<std::size_t>(failure.at - begin);
    std::size_t line = 1;
    const char* line_start = begin;
    for (const char* q = begin; q < failure.at; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    return failure.what + ": line " + std::to_string(line) + " column " +
           std::to_string(static_cast<std::size_t>(failure.at - line_start) + 1) + " (byte " +
           std::to_string(offset) + ")";
}

std::string os_error_text(const std::filesystem::path& path, int error) {
    return path_text::display(path) + ": " + std::generic_category().message(error);
}

// The bytes of a file followed by at least SIMDJSON_PADDING readable bytes: mapped when it is a
// non-empty regular file (onto a reserved range whose tail stays zero pages), read otherwise.
struct FileBytes {
    const char* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> keeper;
};

struct Mapping {
    Mapping(void* a, std::size_t n) : address(a), length(n) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address, length); }
    void* address;
    std::size_t length;
};

FileBytes read_file_bytes(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category());
    FileBytes bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto length = static_cast<std::size_t>(st.st_size);
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t reserved = (length + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
        void* range = ::mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (range != MAP_FAILED) {
            auto mapping = std::make_shared<Mapping>(range, reserved);
            void* address = ::mmap(range, length, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd.get(), 0);
            if (address != MAP_FAILED) {
                bytes.data = static_cast<const char*>(address);
                bytes.size = length;
                bytes.keeper = std::move(mapping);
                return bytes;
            }
        }
    }
    // Not mappable (empty, a pipe, a special file): read it.
    auto text = std::make_shared<std::string>();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t size = text->size();
    text->resize(size + simdjson::SIMDJSON_PADDING);
    bytes.data = text->data();
    bytes.size = size;
    bytes.keeper = std::move(text);
    return bytes;
}

// Buffered writing to a file descriptor; large pieces go straight from their memory.
class FdWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

    void append(std::string_view s) {
        if (s.size() >= kDirect) {
            flush();
            write_all(s);
            return;
        }
        if (buffer_.size() + s.size() > kBuffer) flush();
        buffer_.append(s);
    }

    void flush() {
        write_all(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    static constexpr std::size_t kDirect = 1 << 16;

    void write_all(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::write(fd_, s.data(), s.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_;
    std::string buffer_;
};

std::atomic<unsigned> temp_counter{0};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entries as JSON values
// ---------------------------------------------------------------------------------------------

std::optional<json> MetadataCache::entry(std::string_view key) const {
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
    if (data_begin != std::string::npos) stored.data = stored.text.substr(data_begin, data_end - data_begin);
    stored.canonical = true;
    stored.keeper = std::move(text);
    put(key, std::move(stored));
}

// ---------------------------------------------------------------------------------------------
// Load and save
// ---------------------------------------------------------------------------------------------

MetadataCache load_cache(const std::filesystem::path& path) {
    MetadataCache cache;
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return cache;

    FileBytes bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const std::system_error& e) {
        log().warn("Cache load failed: {}", os_error_text(path, e.code().value()));
        return cache;
    }
    CacheReader reader(bytes.data, bytes.data + bytes.size);
    try {
        if (!reader.document(cache, bytes.keeper)) return MetadataCache();
    } catch (const ScanFailure& failure) {
        log().warn("Cache load failed: {}", describe_failure(failure, bytes.data));
        return MetadataCache();
    }
    return cache;
}

void save_cache(const std::filesystem::path& path, const MetadataCache& cache) {
    using Entry = MetadataCache::Entry;
    const double now = clock().wall();
    std::vector<std::pair<const std::string*, const Entry*>> kept;
    kept.reserve(cache.size());
    cache.for_each([&](const std::string& key, const Entry& entry) {
        if (entry.is_object && entry.expires > now) kept.emplace_back(&key, &entry);
    });
    if (kept.size() > detail::CACHE_MAX_ENTRIES) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.second->expires > b.second->expires; });
        kept.resize(detail::CACHE_MAX_ENTRIES);
    }

    // The file is replaced by renaming a complete temporary file over it, so a crash or a full
    // disk during the write leaves the previous cache intact. A symbolic link is followed so that
    // the link itself stays.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) target = resolved;
    }
    std::filesystem::path folder = target.parent_path();
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(temp_counter.fetch_add(1)));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        log().warn("Cache save failed: {}", os_error_text(path, errno));
        return;
    }

    int error = 0;
    try {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
        FdWriter out(fd);
        out.append("{");
        bool first = true;
        std::string piece;
        for (const auto& [key, entry] : kept) {
            std::string text;
            if (!entry->canonical) {
                try {
                    text = json_text::cache(json::parse(entry->text));
                } catch (const json::exception&) {
                    continue;  // a number no double can hold
                }
            }
            piece.clear();
            if (!first) piece.append(", ");
            first = false;
            piece.append(json_text::quote(*key, false));
            piece.append(": ");
            if (entry->canonical) {
                out.append(piece);
                out.append(entry->text);
            } else {
                piece.append(text);
                out.append(piece);
            }
        }
        out.append("}");
        out.flush();
    } catch (const std::system_error& e) {
        error = e.code().value();
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        log().warn("Cache save failed: {}", os_error_text(path, error));
    }
}

// ---------------------------------------------------------------------------------------------
// Lookup, store, read-through
// ---------------------------------------------------------------------------------------------

json _cache_get(MetadataCache& cache, std::string_view key) {
    const MetadataCache::Entry* entry = cache.find(key);
    if (!entry || !entry->is_object) return nullptr;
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
    cache.put(key, std::move(entry));
}

namespace {

std::string year_part(std::optional<int> year) { return year && *year != 0 ? std::to_string(*year) : std::string(); }

template <typename Fetch>
json read_through(MetadataCache& cache, const std::string& key, double ttl, Fetch&& fetch) {
    json hit = _cache_get(cache, key);
    if (!hit.is_null()) return hit;
    json answer = fetch();
    _cache_set(cache, key, answer, ttl);
    return answer;
}

}  // namespace

json cached_search_tv(std::string_view query, std::optional<int> year, MetadataCache& cache) {
    return read_through(cache, "search_tv:" + text::to_lower(query) + ":" + year_part(year), detail::CACHE_TTL_SEARCH,
                        [&] { return search_tv(query, year); });
}

json cached_search_movie(std::string_view query, std::optional<int> year, MetadataCache& cache) {
    return read_through(cache, "search_movie:" + text::to_lower(query) + ":" + year_part(year), detail::CACHE_TTL_SEARCH,
                        [&] { return search_movie(query, year); });
}

json cached_get_tv_show(long long show_id, MetadataCache& cache) {
    return read_through(cache, "tv_show:" + std::to_string(show_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_tv_show(show_id); });
}

json cached_get_tv_season(long long show_id, int season_num, MetadataCache& cache) {
    return read_through(cache, "tv_season:" + std::to_string(show_id) + ":" + std::to_string(season_num),
                        detail::CACHE_TTL_DETAIL, [&] { return get_tv_season(show_id, season_num); });
}

json cached_get_movie(long long movie_id, MetadataCache& cache) {
    return read_through(cache, "movie:" + std::to_string(movie_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_movie(movie_id); });
}

}  // namespace kelvora
