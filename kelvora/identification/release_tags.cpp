#include "kelvora/identification/release_tags.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace kelvora::detail {

namespace {

// The tags of each kind, in the order the pattern and the scan try them. The first tag that
// matches at a word start wins even when a later one would be longer: "DTS-HD" reads as "DTS".
constexpr std::string_view QUALITY[] = {"2160p", "1080p", "720p", "480p", "360p", "4K", "UHD"};
constexpr std::string_view SOURCE[] = {"BluRay", "Blu-Ray", "BDRip", "BRRip", "WEB-DL", "WEBRip", "WEB",    "HDTV",
                                       "HDRip",  "DVDRip",  "DVD",   "PDTV",  "SDTV",   "TVRip",  "CAMRip", "CAM",
                                       "TS",     "TC",      "SCR",   "R5",    "REMUX",  "HDRIP",  "AMZN",   "NF",
                                       "DSNP",   "ATVP",    "HMAX",  "PCOK",  "PMTP"};
constexpr std::string_view CODEC[] = {"x264", "x265", "h.264", "h264", "h.265",  "h265",  "HEVC",   "AVC",
                                      "XviD", "DivX", "VP9",   "AV1",  "MPEG-2", "MPEG2", "MPEG-4", "MPEG4"};
constexpr std::string_view AUDIO[] = {"AAC",   "AC3",  "DTS",   "DTS-HD", "TrueHD", "Atmos", "FLAC", "MP3", "EAC3",
                                      "DD5.1", "DD51", "DD2.0", "DD20",   "DD7.1",  "DD71",  "LPCM", "PCM", "DTS-X"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Word characters as \w counts them in ASCII text, looked up per byte.
constexpr std::array<bool, 256> WORD_BYTES = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return table;
}();

inline bool is_word(char c) { return WORD_BYTES[static_cast<unsigned char>(c)]; }

// All four patterns' alternatives in lower case, listed per first character and length of the
// first word: first by kind (in the order quality, source, codec, audio), then in pattern order
// within a kind. A word start tries only those that can match there, and for each kind the first
// of its own that matches.
struct Alternative {
    std::uint8_t kind;
    std::uint8_t size;
    std::uint8_t first_word;  // length of its first word ("dts-hd": 3), which the name's word must have
    char text[8];             // the longest alternative is "blu-ray"
};

class Tables {
public:
    Tables() {
        for (TagKind kind : {TagKind::quality, TagKind::source, TagKind::codec, TagKind::audio})
            add(static_cast<std::uint8_t>(kind), release_tags(kind));
        // One flat array, grouped by start, keeps the look-ups of a name within a few cache lines.
        for (std::size_t c = 0; c < grouped_.size(); ++c) {
            for (std::size_t len = 0; len <= MAX_WORD; ++len) {
                const auto& group = grouped_[c][len];
                if (group.empty()) continue;
                slots_[c][len] = {static_cast<std::uint16_t>(all_.size()), static_cast<std::uint8_t>(group.size())};
                lengths_[c] = static_cast<std::uint8_t>(lengths_[c] | (1u << len));
                all_.insert(all_.end(), group.begin(), group.end());
            }
        }
        grouped_ = {};
    }

    // Every alternative that may match where a word of `length` bytes starts with `first`. Most
    // words start none: one byte of the table of lengths says so.
    std::span<const Alternative> starting(char first, std::size_t length) const {
        const std::size_t c = static_cast<unsigned char>(lower(first)) & 0x7F;
        if (length > MAX_WORD || !((lengths_[c] >> length) & 1u)) return {};
        const Slot slot = slots_[c][length];
        return {all_.data() + slot.begin, slot.count};
    }

    // Whether `alt` matches at word start p and ends at a word end.
    static bool matches(const Alternative& alt, std::string_view s, std::size_t p) {
        const std::size_t end = p + alt.size;
        if (end > s.size() || (end < s.size() && is_word(s[end]))) return false;
        for (std::size_t k = 1; k < alt.size; ++k)
            if (lower(s[p + k]) != alt.text[k]) return false;
        return true;
    }

private:
    void add(std::uint8_t kind, std::span<const std::string_view> alternatives) {
        for (std::string_view text : alternatives) {
            if (text.empty() || text.size() > sizeof(Alternative::text)) throw std::logic_error("tag too long");
            Alternative alt{kind, static_cast<std::uint8_t>(text.size()), 0, {}};
            for (std::size_t k = 0; k < text.size(); ++k) alt.text[k] = lower(text[k]);
            while (alt.first_word < alt.size && is_word(alt.text[alt.first_word])) ++alt.first_word;
            if (alt.first_word > MAX_WORD) throw std::logic_error("tag word too long");
            grouped_[static_cast<unsigned char>(alt.text[0])][alt.first_word].push_back(alt);
        }
    }

    static constexpr std::size_t MAX_WORD = 7;  // longest first word of an alternative
    struct Slot {
        std::uint16_t begin = 0;
        std::uint8_t count = 0;
    };
    std::array<std::array<std::vector<Alternative>, MAX_WORD + 1>, 128> grouped_;  // while building
    std::vector<Alternative> all_;
    std::array<std::array<Slot, MAX_WORD + 1>, 128> slots_{};
    // Per first byte, bit n set: some alternative starting with it has a first word of n bytes.
    std::array<std::uint8_t, 128> lengths_{};
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// The length of the first alternative of `kind` that matches at word start p, where the word is
// `word` bytes long; 0 when none.
std::size_t match_kind_at(std::string_view s, std::size_t p, std::size_t word, std::size_t kind) {
    for (const Alternative& alt : tables().starting(s[p], word))
        if (alt.kind == kind && Tables::matches(alt, s, p)) return alt.size;
    return 0;
}

// The end of the word that starts at p.
std::size_t word_end(std::string_view s, std::size_t p) {
    while (p < s.size() && is_word(s[p])) ++p;
    return p;
}

// Calls fn(begin, end) for each word of s, left to right, while fn returns true. The bytes are
// classed 64 at a time into a bit mask, so the walk steps from word to word instead of testing
// and branching on every byte.
template <class Fn>
void for_each_word(std::string_view s, Fn&& fn) {
    for (std::size_t base = 0; base < s.size(); base += 64) {
        const std::size_t len = std::min<std::size_t>(64, s.size() - base);
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < len; ++i) mask |= static_cast<std::uint64_t>(is_word(s[base + i])) << i;
        // A word that runs on from the chunk before was visited there.
        const std::uint64_t continued = base > 0 && is_word(s[base - 1]) ? 1 : 0;
        for (std::uint64_t starts = mask & ~((mask << 1) | continued); starts != 0; starts &= starts - 1) {
            const std::size_t b = static_cast<std::size_t>(std::countr_zero(starts));
            // Bits past `len` are clear, so a word ends inside the chunk unless it fills it to the end.
            const std::uint64_t after = ~mask >> b;
            const std::size_t end =
                after != 0 ? base + b + static_cast<std::size_t>(std::countr_zero(after)) : word_end(s, base + 64);
            if (!fn(base + b, end)) return;
        }
    }
}

}  // namespace

std::span<const std::string_view> release_tags(TagKind kind) {
    switch (kind) {
        case TagKind::quality:
            return QUALITY;
        case TagKind::source:
            return SOURCE;
        case TagKind::codec:
            return CODEC;
        case TagKind::audio:
            break;
    }
    return AUDIO;
}

std::string release_tag_pattern(TagKind kind) {
    std::string pattern = R"(\b()";
    for (std::string_view tag : release_tags(kind)) {
        if (pattern.size() > 3) pattern += '|';
        for (char c : tag) {
            // Letters and digits stand for themselves; anything else ('.', '-') is escaped.
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!plain) pattern += '\\';
            pattern += c;
        }
    }
    pattern += R"()\b)";
    return pattern;
}

// The scans below visit each word once.

std::array<std::optional<TagSpan>, 4> find_release_tags(std::string_view s) {
    const Tables& t = tables();
    std::array<std::optional<TagSpan>, 4> found;
    std::size_t missing = found.size();
    for_each_word(s, [&](std::size_t p, std::size_t end) {
        for (const Alternative& alt : t.starting(s[p], end - p)) {
            if (found[alt.kind] || !Tables::matches(alt, s, p)) continue;
            found[alt.kind] = TagSpan{p, p + alt.size};
            --missing;
        }
        return missing > 0;
    });
    return found;
}

std::optional<TagSpan> find_release_tag(TagKind kind, std::string_view s, std::size_t from) {
    const auto k = static_cast<std::size_t>(kind);
    std::size_t p = std::min(from, s.size());
    if (p > 0 && is_word(s[p - 1])) p = word_end(s, p);  // inside a word: no start before its end
    while (p < s.size()) {
        if (!is_word(s[p])) {
            ++p;
            continue;
        }
        const std::size_t end = word_end(s, p);
        if (const std::size_t n = match_kind_at(s, p, end - p, k)) return TagSpan{p, p + n};
        p = end;
    }
    return std::nullopt;
}

void remove_release_tags(TagKind kind, std::string& s) {
    auto m = find_release_tag(kind, s);
    if (!m) return;
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    while (m) {
        out.append(s, last, m->begin - last);
        last = m->end;
        m = find_release_tag(kind, s, last);
    }
    out.append(s, last, std::string::npos);
    s.swap(out);
}

// A tag begins and ends at word boundaries, so deleting one neither makes nor breaks a word start
// or end elsewhere, and no tag of one kind starts inside a tag of another. Deleting, at each word
// start, the tag of the first kind found there is therefore the same as deleting all tags of each
// kind in turn (the tests compare the two on generated names).
void remove_all_release_tags(std::string& s, const WordShapes* shapes, bool* shape_found) {
    const Tables& t = tables();
    std::string out;
    std::size_t last = 0;
    bool found = false;
    for_each_word(s, [&](std::size_t p, std::size_t end) {
        if (shapes && !found && end - p < 16)
            found = ((shapes->first[static_cast<unsigned char>(lower(s[p])) & 0x7F] &
                      shapes->second[static_cast<unsigned char>(lower(s[p + 1])) & 0x7F] &
                      shapes->last[static_cast<unsigned char>(lower(s[end - 1])) & 0x7F]) >>
                     (end - p)) &
                    1u;
        // A word inside a tag already removed ("web-dl" holds the word "dl") starts no tag: the
        // removal in turn would have taken it with the tag.
        if (p < last) return true;
        std::size_t best_kind = 4, best_size = 0;
        for (const Alternative& alt : t.starting(s[p], end - p)) {
            if (alt.kind >= best_kind) continue;
            if (Tables::matches(alt, s, p)) best_kind = alt.kind, best_size = alt.size;
        }
        if (best_size != 0) {
            if (out.empty()) out.reserve(s.size());
            out.append(s, last, p - last);
            last = p + best_size;
        }
        return true;
    });
    if (shape_found) *shape_found = found;
    if (last == 0) return;
    out.append(s, last, std::string::npos);
    s.swap(out);
}

}  // namespace kelvora::detail
