#include "kelvora/services/metadata_cache_file.h"

#include "kelvora/support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kelvora::detail {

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
        if (p_ >= end_) fail("expected a value");
        if (*p_ != '{') {
            value(0);
            finish();
            return false;
        }
        // The file's own layout is free: only each entry is compared with the one-line form.
        members<Layout::free>([&](std::string_view raw_key, bool escaped) {
            MetadataCache::Entry entry = entry_value();
            entry.keeper = keeper;
            if (escaped) {
                out.put(decode_string(raw_key), std::move(entry));
            } else {
                out.put(raw_key, std::move(entry));
            }
        });
        finish();
        return true;
    }

    // Scans one entry value at the current position (no leading white space).
    MetadataCache::Entry entry_value() {
        canonical_ = true;
        const char* start = p_;
        MetadataCache::Entry entry;
        if (p_ >= end_) fail("expected a value");
        if (*p_ != '{') {
            value(1);
            entry.text = span(start, p_);
            entry.canonical = canonical_;
            return entry;
        }
        entry.is_object = true;
        names_.clear();
        members<Layout::one_line>([&](std::string_view raw_key, bool escaped) {
            std::string decoded;
            if (escaped) decoded = decode_string(raw_key);
            const std::string_view key = escaped ? std::string_view(decoded) : raw_key;
            const char* value_begin = p_;
            value(2);
            if (key == "_data") {
                entry.data = span(value_begin, p_);
            } else if (key == "_expires") {
                char c = *value_begin;
                entry.expires = (c == '-' || is_digit(c)) ? number_value(value_begin, p_) : 0.0;
            }
        });
        entry.text = span(start, p_);
        entry.canonical = canonical_;
        return entry;
    }

    void finish() {
        skip_ws();
        if (p_ != end_) fail("more text after the JSON value");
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
        if (p_ >= end_) fail("expected a value");
        switch (*p_) {
            case '{':
                object(depth + 1);
                return;
            case '[':
                array(depth + 1);
                return;
            case '"':
                string();
                return;
            case 't':
                literal("true");
                return;
            case 'f':
                literal("false");
                return;
            case 'n':
                literal("null");
                return;
            default:
                if (*p_ == '-' || is_digit(*p_)) {
                    number();
                    return;
                }
                fail("expected a value");
        }
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            fail("expected a value");
        }
        p_ += word.size();
    }

    void object(int depth) {
        if (depth > kMaxDepth) fail(too_deep());
        members<Layout::one_line>([&](std::string_view, bool) { value(depth); });
    }

    // Where white space may stand between the parts of an object.
    enum class Layout {
        free,      // anywhere JSON allows it
        one_line,  // anything but the one-line form's makes the entry not canonical
    };

    // Scans an object from its '{' to after its '}'. For each member, `member(raw_name, escaped)`
    // is called at the start of the member's value and scans that value; `raw_name` is the text
    // between the name's quotes, `escaped` whether it holds escapes.
    template <Layout layout, typename Member>
    [[gnu::always_inline]] void members(Member&& member) {
        ++p_;
        gap<layout>();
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
            if (p_ >= end_ || *p_ != '"') fail("expected a member name in double quotes");
            const char* name_begin = p_ + 1;
            const bool escaped = string();
            const std::string_view raw_name(name_begin, static_cast<std::size_t>(p_ - 1 - name_begin));
            if constexpr (layout == Layout::one_line) {
                if (canonical_) note_name(raw_name, names_begin, seen);
            }
            gap<layout>();
            expect(':', "expected ':' after a member name");
            space<layout>();
            member(raw_name, escaped);
            gap<layout>();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                space<layout>();
                continue;
            }
            expect('}', "expected ',' or '}' after a member");
            if constexpr (layout == Layout::one_line) names_.resize(names_begin);
            return;
        }
    }

    // White space where the one-line form has none.
    template <Layout layout>
    [[gnu::always_inline]] void gap() {
        if constexpr (layout == Layout::free) {
            skip_ws();
        } else {
            ws_none();
        }
    }
    // White space after ',' and ':', where the one-line form has exactly one space.
    template <Layout layout>
    [[gnu::always_inline]] void space() {
        if constexpr (layout == Layout::free) {
            skip_ws();
        } else {
            ws_one();
        }
    }

    static std::string too_deep() {
        return "arrays and objects nested more than " + std::to_string(kMaxDepth) + " levels deep";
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
        if (depth > kMaxDepth) fail(too_deep());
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
            expect(']', "expected ',' or ']' after an element");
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
                fail("string not closed");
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
                fail("control character not escaped in a string");
            }
        }
    }

    unsigned hex4(const char* q) {
        if (end_ - q < 4) fail("\\u not followed by four hex digits");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(q[i]);
            if (h < 0) fail("\\u not followed by four hex digits");
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    }

    void escape() {
        if (end_ - p_ < 2) fail("string not closed");
        switch (p_[1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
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
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("\\u escape of a lone low surrogate");
                p_ += 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail("\\u escape of a lone high surrogate");
                    unsigned low = hex4(p_ + 2);
                    if (low < 0xDC00 || low > 0xDFFF) fail("\\u escape of a lone high surrogate");
                    p_ += 6;
                }
                return;
            }
            default:
                fail("unknown escape in a string");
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
        if (length == 0) fail("bytes that are not UTF-8");
        p_ += length;
    }

    void number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ >= end_ || !is_digit(*p_)) fail("expected a value");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) fail("expected digits after the decimal point");
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) fail("expected digits in the exponent");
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
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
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
                default:
                    out.push_back(e);
                    break;  // '"', '\\', '/'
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

}  // namespace

std::string CacheTextError::message() const {
    return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool scan_cache_text(std::string_view text, const std::shared_ptr<const void>& keeper, MetadataCache& out) {
    const char* begin = text.data();
    Scanner scanner(begin, begin + text.size());
    try {
        return scanner.document(out, keeper);
    } catch (const ScanFailure& failure) {
        CacheTextError error{failure.what};
        const char* line_start = begin;
        for (const char* q = begin; q < failure.at; ++q) {
            if (*q == '\n') {
                ++error.line;
                line_start = q + 1;
            }
        }
        error.column = static_cast<std::size_t>(failure.at - line_start) + 1;
        throw error;
    }
}

}  // namespace kelvora::detail
