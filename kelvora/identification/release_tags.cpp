#include "kelvora/identification/release_tags.h"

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

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One pattern: its alternatives in lower case, listed per first character in pattern order, so a
// word start tries only those that can match there.
class Table {
public:
    template <std::size_t N>
    explicit Table(const std::string_view (&alternatives)[N]) {
        for (std::string_view alt : alternatives) {
            std::string lowered;
            for (char c : alt) lowered += lower(c);
            by_first_[static_cast<unsigned char>(lowered[0])].push_back(lowered);
        }
    }

    // The length of the first alternative that matches at word start p and ends at a word end.
    std::size_t match_at(std::string_view s, std::size_t p) const {
        for (const std::string& alt : by_first_[static_cast<unsigned char>(lower(s[p]))]) {
            const std::size_t end = p + alt.size();
            if (end > s.size()) continue;
            if (end < s.size() && is_word(s[end])) continue;
            bool same = true;
            for (std::size_t k = 1; k < alt.size() && same; ++k) same = lower(s[p + k]) == alt[k];
            if (same) return alt.size();
        }
        return 0;
    }

private:
    std::array<std::vector<std::string>, 128> by_first_;
};

const std::array<Table, 4>& tables() {
    static const std::array<Table, 4> instance{Table(QUALITY), Table(SOURCE), Table(CODEC), Table(AUDIO)};
    return instance;
}

bool word_start(std::string_view s, std::size_t p) { return is_word(s[p]) && (p == 0 || !is_word(s[p - 1])); }

}  // namespace

std::array<std::optional<TagSpan>, 4> find_release_tags(std::string_view s) {
    const auto& t = tables();
    std::array<std::optional<TagSpan>, 4> found;
    std::size_t missing = found.size();
    for (std::size_t p = 0; p < s.size() && missing > 0; ++p) {
        if (!word_start(s, p)) continue;
        for (std::size_t kind = 0; kind < found.size(); ++kind) {
            if (found[kind]) continue;
            if (const std::size_t n = t[kind].match_at(s, p)) {
                found[kind] = TagSpan{p, p + n};
                --missing;
            }
        }
    }
    return found;
}

std::optional<TagSpan> find_release_tag(TagKind kind, std::string_view s, std::size_t from) {
    const Table& table = tables()[static_cast<std::size_t>(kind)];
    for (std::size_t p = from; p < s.size(); ++p) {
        if (!word_start(s, p)) continue;
        if (const std::size_t n = table.match_at(s, p)) return TagSpan{p, p + n};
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

}  // namespace kelvora::detail
