#include "kelvora/identification/release_tags.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kelvora::detail {

namespace {

// The alternatives of each tag pattern, in the patterns' order, with optional characters written
// out ("h\.?264" → "h.264", "h264").
constexpr std::string_view QUALITY[] = {"2160p", "1080p", "720p", "480p", "360p", "4K", "UHD"};
constexpr std::string_view SOURCE[] = {"BluRay", "Blu-Ray", "BDRip", "BRRip", "WEB-DL", "WEBRip", "WEB",  "HDTV",
                                       "HDRip",  "DVDRip",  "DVD",   "PDTV",  "SDTV",   "TVRip",  "CAMRip", "CAM",
                                       "TS",     "TC",      "SCR",   "R5",    "REMUX",  "HDRIP",  "AMZN", "NF",
                                       "DSNP",   "ATVP",    "HMAX",  "PCOK",  "PMTP"};
constexpr std::string_view CODEC[] = {"x264", "x265", "h.264", "h264", "h.265", "h265",   "HEVC",  "AVC",
                                      "XviD", "DivX", "VP9",   "AV1",  "MPEG-2", "MPEG2", "MPEG-4", "MPEG4"};
constexpr std::string_view AUDIO[] = {"AAC",  "AC3",  "DTS",   "DTS-HD", "TrueHD", "Atmos", "FLAC",  "MP3",
                                      "EAC3", "DD5.1", "DD51", "DD2.0",  "DD20",   "DD7.1", "DD71", "LPCM",
                                      "PCM",  "DTS-X"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Word characters as \w counts them in ASCII text, looked up per byte.
constexpr std::array<bool, 256> WORD_BYTES = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return table;
}();

inline bool is_word(char c) { return WORD_BYTES[static_cast<unsigned char>(c)]; }

// All four patterns' alternatives in lower case, listed per first character: first by kind (in
// the order quality, source, codec, audio), then in pattern order within a kind. A word start
// tries only those that can match there, and for each kind the first of its own that matches.
struct Alternative {
    std::uint8_t kind;
    std::uint8_t size;
    std::uint8_t first_word;  // length of its first word ("dts-hd": 3), which the name's word must have
    char text[8];             // the longest alternative is "blu-ray"
};

class Tables {
public:
    Tables() {
        add(0, QUALITY);
        add(1, SOURCE);
        add(2, CODEC);
        add(3, AUDIO);
    }

    // Every alternative that may match where the word starts with `first`.
    const std::vector<Alternative>& starting_with(char first) const {
        return by_first_[static_cast<unsigned char>(lower(first)) & 0x7F];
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
    template <std::size_t N>
    void add(std::uint8_t kind, const std::string_view (&alternatives)[N]) {
        for (std::string_view text : alternatives) {
            if (text.empty() || text.size() > sizeof(Alternative::text)) throw std::logic_error("tag too long");
            Alternative alt{kind, static_cast<std::uint8_t>(text.size()), 0, {}};
            for (std::size_t k = 0; k < text.size(); ++k) alt.text[k] = lower(text[k]);
            while (alt.first_word < alt.size && is_word(alt.text[alt.first_word])) ++alt.first_word;
            by_first_[static_cast<unsigned char>(alt.text[0])].push_back(alt);
        }
    }

    std::array<std::vector<Alternative>, 128> by_first_;
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}


// The length of the first alternative of `kind` that matches at word start p, where the word is
// `word` bytes long; 0 when none.
std::size_t match_kind_at(std::string_view s, std::size_t p, std::size_t word, std::size_t kind) {
    for (const Alternative& alt : tables().starting_with(s[p]))
        if (alt.kind == kind && alt.first_word == word && Tables::matches(alt, s, p)) return alt.size;
    return 0;
}

// The end of the word that starts at p.
std::size_t word_end(std::string_view s, std::size_t p) {
    while (p < s.size() && is_word(s[p])) ++p;
    return p;
}

}  // namespace

// The scans below visit each word once: from a word's start they step to its end.

std::array<std::optional<TagSpan>, 4> find_release_tags(std::string_view s) {
    const Tables& t = tables();
    std::array<std::optional<TagSpan>, 4> found;
    std::size_t missing = found.size();
    for (std::size_t p = 0; p < s.size() && missing > 0;) {
        if (!is_word(s[p])) {
            ++p;
            continue;
        }
        const std::size_t end = word_end(s, p);
        for (const Alternative& alt : t.starting_with(s[p])) {
            if (alt.first_word != end - p || found[alt.kind] || !Tables::matches(alt, s, p)) continue;
            found[alt.kind] = TagSpan{p, p + alt.size};
            --missing;
        }
        p = end;
    }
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
void remove_all_release_tags(std::string& s) {
    const Tables& t = tables();
    std::string out;
    std::size_t last = 0;
    for (std::size_t p = 0; p < s.size();) {
        if (!is_word(s[p])) {
            ++p;
            continue;
        }
        const std::size_t end = word_end(s, p);
        std::size_t best_kind = 4, best_size = 0;
        for (const Alternative& alt : t.starting_with(s[p])) {
            if (alt.kind >= best_kind || alt.first_word != end - p) continue;
            if (Tables::matches(alt, s, p)) best_kind = alt.kind, best_size = alt.size;
        }
        if (best_size == 0) {
            p = end;
            continue;
        }
        if (out.empty()) out.reserve(s.size());
        out.append(s, last, p - last);
        p = last = p + best_size;
    }
    if (last == 0) return;
    out.append(s, last, std::string::npos);
    s.swap(out);
}

}  // namespace kelvora::detail
