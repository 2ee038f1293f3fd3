#include "kelvora/services/metadata_cache.h"

#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/atomic_file.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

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
// Scanning the cache file's text
//
// One pass checks that the text is UTF-8 and JSON, finds the entries with their "_data" and
// "_expires" members, and tells whether each entry is already written in the file's one-line form
// (", " and ": " separators, no other white space, the writer's escapes and number forms), so that
// it can be written back unchanged.
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 512;

struct ScanFailure {
    std::string what;
    const char* at;
};

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte at or after p that a string scan must look at: '"', '\\', a control character or
// a non-ASCII byte.
[[gnu::always_inline]] inline const char* find_string_special(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes 0x80..0xFF are negative, so "< 0x20" also catches non-ASCII.
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
        int mask = _mm_movemask_epi8(m);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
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

class Scanner {
public:
    Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Scans a whole cache file. Returns false when the text is valid JSON but not an object.
    // Throws ScanFailure when it is not valid UTF-8 JSON.
    bool document(MetadataCache& out, const std::shared_ptr<const void>& keeper) {
        skip_ws();
        if (p_ >= end_) fail("Expecting value");
        if (*p_ != '{') {
            value(0);
            finish();
            return false;
        }
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            finish();
            return true;
        }
        for (;;) {
            if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes");
            const char* key_begin = p_;
            bool escaped = string();
            std::string_view raw_key(key_begin + 1, static_cast<std::size_t>(p_ - key_begin - 2));
            skip_ws();
            expect(':', "Expecting ':' delimiter");
            skip_ws();
            MetadataCache::Entry entry = entry_value();
            entry.keeper = keeper;
            if (escaped) {
                out.put(decode_string(raw_key), std::move(entry));
            } else {
                out.put(raw_key, std::move(entry));
            }
            skip_ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            expect('}', "Expecting ',' delimiter");
            break;
        }
        finish();
        return true;
    }

    // Scans one entry value at the current position (no leading white space).
    MetadataCache::Entry entry_value() {
        canonical_ = true;
        const char* start = p_;
        MetadataCache::Entry entry;
        if (p_ >= end_) fail("Expecting value");
        if (*p_ != '{') {
            value(1);
            entry.text = span(start, p_);
            entry.canonical = canonical_;
            return entry;
        }
        entry.is_object = true;
        ++p_;
        ws_none();
        names_.clear();
        std::uint64_t seen = 0;
        if (p_ < end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes");
                const char* key_begin = p_;
                bool escaped = string();
                std::string_view raw_key(key_begin + 1, static_cast<std::size_t>(p_ - key_begin - 2));
                if (canonical_) note_name(raw_key, 0, seen);
                std::string decoded;
                if (escaped) decoded = decode_string(raw_key);
                std::string_view key = escaped ? std::string_view(decoded) : raw_key;
                ws_none();
                expect(':', "Expecting ':' delimiter");
                ws_one();
                const char* value_begin = p_;
                value(2);
                if (key == "_data") {
                    entry.data = span(value_begin, p_);
                } else if (key == "_expires") {
                    char c = *value_begin;
                    entry.expires = (c == '-' || is_digit(c)) ? number_value(value_begin, p_) : 0.0;
                }
                ws_none();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    ws_one();
                    continue;
                }
                expect('}', "Expecting ',' delimiter");
                break;
            }
        }
        entry.text = span(start, p_);
        entry.canonical = canonical_;
        return entry;
    }

    void finish() {
        skip_ws();
        if (p_ != end_) fail("Extra data");
    }

    [[noreturn]] void fail(const std::string& what) { throw ScanFailure{what, p_}; }

private:
    static std::string_view span(const char* a, const char* b) {
        return std::string_view(a, static_cast<std::size_t>(b - a));
    }

    [[gnu::always_inline]] void expect(char c, const char* what) {
        if (p_ >= end_ || *p_ != c) fail(what);
        ++p_;
    }

    [[gnu::always_inline]] void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }
    // Where the one-line form has no white space.
    [[gnu::always_inline]] void ws_none() {
        if (p_ < end_ && is_ws(*p_)) {
            canonical_ = false;
            skip_ws();
        }
    }
    // After ',' and ':', where the one-line form has exactly one space.
    [[gnu::always_inline]] void ws_one() {
        if (p_ + 1 < end_ && *p_ == ' ' && !is_ws(p_[1])) {
            ++p_;
            return;
        }
        canonical_ = false;
        skip_ws();
    }

    void value(int depth) {
        if (p_ >= end_) fail("Expecting value");
        switch (*p_) {
            case '{': object(depth + 1); return;
            case '[': array(depth + 1); return;
            case '"': string(); return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            default:
                if (*p_ == '-' || is_digit(*p_)) {
                    number();
                    return;
                }
                fail("Expecting value");
        }
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            fail("Expecting value");
        }
        p_ += word.size();
    }

    void object(int depth) {
        if (depth > kMaxDepth) fail("Nesting too deep");
        ++p_;
        ws_none();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return;
        }
        // A name given twice in one object is written once after a parse, so such an object is not
        // in the written form. Names are remembered while the entry still is; a 64-bit filter
        // keeps the exact comparisons rare.
        const std::size_t names_begin = names_.size();
        std::uint64_t seen = 0;
        for (;;) {
            if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes");
            const char* name_begin = p_ + 1;
            string();
            if (canonical_) note_name(std::string_view(name_begin, static_cast<std::size_t>(p_ - 1 - name_begin)),
                                      names_begin, seen);
            ws_none();
            expect(':', "Expecting ':' delimiter");
            ws_one();
            value(depth);
            ws_none();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                ws_one();
                continue;
            }
            expect('}', "Expecting ',' delimiter");
            names_.resize(names_begin);
            return;
        }
    }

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

    void array(int depth) {
        if (depth > kMaxDepth) fail("Nesting too deep");
        ++p_;
        ws_none();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return;
        }
        for (;;) {
            value(depth);
            ws_none();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                ws_one();
                continue;
            }
            expect(']', "Expecting ',' delimiter");
            return;
        }
    }

    // At the opening quote; leaves p_ after the closing one. Returns whether there were escapes.
    bool string() {
        const char* opening = p_;
        ++p_;
        __builtin_prefetch(p_ + 2048);
        // Most strings hold nothing to look at before their closing quote.
        const char* q = find_string_special(p_, end_);
        if (q < end_ && *q == '"') {
            p_ = q + 1;
            return false;
        }
        bool escaped = false;
        for (;;) {
            p_ = find_string_special(p_, end_);
            if (p_ >= end_) {
                p_ = opening;
                fail("Unterminated string starting");
            }
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return escaped;
            }
            if (c == '\\') {
                escape();
                escaped = true;
            } else if (c >= 0x80) {
                utf8_sequence();
            } else {
                fail("Invalid control character");
            }
        }
    }

    unsigned hex4(const char* q) {
        if (end_ - q < 4) fail("Invalid \\uXXXX escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(q[i]);
            if (h < 0) fail("Invalid \\uXXXX escape");
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    }

    void escape() {
        if (end_ - p_ < 2) fail("Unterminated string");
        switch (p_[1]) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                p_ += 2;
                return;
            case '/':
                canonical_ = false;  // written as a plain '/'
                p_ += 2;
                return;
            case 'u': {
                unsigned cp = hex4(p_ + 2);
                // The writer escapes only control characters without a short form, in lower case.
                bool written_form = cp < 0x20 && cp != 0x08 && cp != 0x09 && cp != 0x0A && cp != 0x0C && cp != 0x0D &&
                                    std::none_of(p_ + 2, p_ + 6, [](char h) { return h >= 'A' && h <= 'F'; });
                if (!written_form) canonical_ = false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("Invalid \\uXXXX escape: lone low surrogate");
                p_ += 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail("Invalid \\uXXXX escape: lone high surrogate");
                    unsigned low = hex4(p_ + 2);
                    if (low < 0xDC00 || low > 0xDFFF) fail("Invalid \\uXXXX escape: lone high surrogate");
                    p_ += 6;
                }
                return;
            }
            default:
                fail("Invalid \\escape");
        }
    }

    // At a byte >= 0x80 inside a string: one well-formed UTF-8 sequence.
    void utf8_sequence() {
        auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto cont = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) {
            return end_ - p_ > i && b(i) >= lo && b(i) <= hi;
        };
        unsigned c = b(0);
        int length = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = cont(1, 0x80, 0xBF) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
            unsigned hi = c == 0xED ? 0x9F : 0xBF;
            length = cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned lo = c == 0xF0 ? 0x90 : 0x80;
            unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
            length = cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        }
        if (length == 0) fail("Invalid UTF-8");
        p_ += length;
    }

    void number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ >= end_ || !is_digit(*p_)) fail("Expecting value");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) fail("Expecting fraction digits");
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) fail("Expecting exponent digits");
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (!canonical_) return;
        if (is_float) {
            if (!float_in_written_form(start, p_)) canonical_ = false;
        } else if (p_ - start == 2 && start[0] == '-') {
            canonical_ = false;  // "-0" is written "0"
        }
    }

    // The text of a checked JSON string body with its escapes resolved.
    static std::string decode_string(std::string_view raw) {
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            char e = raw[++i];
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto hex = [&](std::size_t at) {
                        unsigned v = 0;
                        for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(hex_value(raw[at + k]));
                        return v;
                    };
                    unsigned cp = hex(i + 1);
                    i += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = hex(i + 3);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: out.push_back(e); break;  // '"', '\\', '/'
            }
        }
        return out;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    const char* p_;
    const char* end_;
    bool canonical_ = true;
    std::vector<std::string_view> names_;  // names of the objects being scanned, innermost last
};

// "Expecting value: line 1 column 5 (byte 4)".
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

// The bytes of a file, mapped when it is a non-empty regular file, read otherwise.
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

// Only a regular file is read: a FIFO, socket or device at the cache path fails the load at once
// instead of blocking the start.
FileBytes read_file_bytes(const std::filesystem::path& path) {
    std::error_code opened;
    const UniqueFd file = fs_ops::open_regular_file(path, opened);
    if (opened) throw std::system_error(opened);
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    FileBytes bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        auto length = static_cast<std::size_t>(st.st_size);
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (address != MAP_FAILED) {
            auto mapping = std::make_shared<Mapping>(address, length);
            bytes.data = static_cast<const char*>(address);
            bytes.size = length;
            bytes.keeper = std::move(mapping);
            return bytes;
        }
    }
    // Not mappable (empty, or mapping refused): read it.
    auto text = std::make_shared<std::string>();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    bytes.data = text->data();
    bytes.size = text->size();
    bytes.keeper = std::move(text);
    return bytes;
}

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
        log().warn("Cache load failed: {}", path_text::display(path) + ": " + e.code().message());
        return cache;
    }
    Scanner scanner(bytes.data, bytes.data + bytes.size);
    try {
        if (!scanner.document(cache, bytes.keeper)) return MetadataCache();
    } catch (const ScanFailure& failure) {
        log().warn("Cache load failed: {}", describe_failure(failure, bytes.data));
        return MetadataCache();
    }
    return cache;
}

void save_cache(const std::filesystem::path& path, const MetadataCache& cache) {
    using Entry = MetadataCache::Entry;
    const double now = clock().wall();
    // A consistent copy of the live entries, taken under the cache's lock; the entries share their
    // bytes with the cache, so the copy is cheap and the writing below needs no lock.
    std::vector<std::pair<std::string, Entry>> kept_entries;
    {
        auto guard = cache.lock();
        kept_entries.reserve(cache.size());
        cache.for_each([&](const std::string& key, const Entry& entry) {
            if (entry.is_object && entry.expires > now) kept_entries.emplace_back(key, entry);
        });
    }
    std::vector<std::pair<const std::string*, const Entry*>> kept;
    kept.reserve(kept_entries.size());
    for (const auto& [key, entry] : kept_entries) kept.emplace_back(&key, &entry);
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
    // Only a regular file is replaced: a FIFO, socket or device there (or a link to /dev/null)
    // stays what it is.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        const std::error_code refused =
            S_ISDIR(existing.st_mode) ? std::error_code(EISDIR, std::generic_category()) : fs_ops::not_regular_file();
        log().warn("Cache save failed: {}", path_text::display(path) + ": " + refused.message());
        return;
    }
    int error = 0;
    try {
        AtomicFileWriter out(target);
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
        out.commit();
    } catch (const std::filesystem::filesystem_error& e) {
        error = e.code().value();
    }
    if (error != 0) log().warn("Cache save failed: {}", os_error_text(path, error));
}

// ---------------------------------------------------------------------------------------------
// Lookup, store, read-through
// ---------------------------------------------------------------------------------------------

json _cache_get(MetadataCache& cache, std::string_view key) {
    auto guard = cache.lock();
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
    auto guard = cache.lock();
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

json cached_get_tv_episode_groups(long long show_id, MetadataCache& cache) {
    return read_through(cache, "tv_episode_groups:" + std::to_string(show_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_tv_episode_groups(show_id); });
}

json cached_get_tv_episode_group(std::string_view group_id, MetadataCache& cache) {
    return read_through(cache, "tv_episode_group:" + std::string(group_id), detail::CACHE_TTL_DETAIL,
                        [&] { return get_tv_episode_group(group_id); });
}

}  // namespace kelvora
