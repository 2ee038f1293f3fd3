#include "kelvora/identification/filename_parser.h"

#include "kelvora/identification/name_forms.h"
#include "kelvora/identification/plain_scans.h"
#include "kelvora/identification/release_tags.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvora {

namespace {

// Every pattern but the per-season one of the TV rules, compiled once on first use.
struct Patterns {
    Pattern sxxexx{detail::RE_SXXEXX_PATTERN};
    Pattern sxxexx_range{R"([Ss](\d{1,2})\s*[Ee](\d{1,5})\s*-\s*[Ee](\d{1,5}))"};
    // One further episode marker, right where the one before ended ("E02" of "S01E01E02E03").
    Pattern next_marker{R"(\s*[Ee](\d{1,5}))", Regex::anchored};
    // What may follow an episode code to make it a range or a list: "-E06", " - S07E23", "+E07",
    // or a bare number right after the joiner ("-06", "~10", "&08"; " - 10 Things" is a title).
    // The number must stand alone and be no decimal ("-5.1"). Groups: 1 joiner, 2 season, 3 episode.
    Pattern code_continuation{R"((?|\s*([-~+&])\s*(?:[Ss](\d{1,2})\s*[Ee]|[Ee](?:[Pp]\.?)?)|([-~+&])()))"
                              R"((\d{1,5})(?![\p{L}\p{N}])(?![.,]\d{1,2}(?!\d)))",
                              Regex::anchored};
    // Only names that are not ASCII use it; a byte scan reads the others.
    Regex nxnn{detail::RE_NXNN_PATTERN};
    Pattern season_ep{detail::RE_SEASON_EP_PATTERN, Regex::icase};
    // The release tags, from the same table as the word scan that reads ASCII names.
    Pattern quality{detail::release_tag_pattern(detail::TagKind::quality), Regex::icase};
    Pattern source{detail::release_tag_pattern(detail::TagKind::source), Regex::icase};
    Pattern codec{detail::release_tag_pattern(detail::TagKind::codec), Regex::icase};
    Pattern audio{detail::release_tag_pattern(detail::TagKind::audio), Regex::icase};
    Pattern bracket_group{detail::RE_BRACKET_GROUP_PATTERN};
    Pattern leading_bracket{R"(^\[[^\]]*\]\s*)"};
    Pattern short_number{R"(\d{1,2})"};  // used with full_match
};

const Patterns& patterns() {
    static const Patterns instance;
    return instance;
}

// The last pass of the TV rules looks for the season written with two digits. Seasons have at
// most two digits, so one pattern per season number covers every case; each is built on first need.
const Pattern& season_pattern(int season) {
    static std::once_flag flags[100];
    static std::optional<Pattern> table[100];
    std::call_once(flags[season], [season] {
        std::string pattern = "[Ss]";
        if (season < 10) pattern += '0';
        pattern += std::to_string(season);
        pattern += R"(\s*[Ee](\d{1,5})(?:\s*[Ee](\d{1,5}))*)";
        table[season].emplace(pattern);
    });
    return *table[season];
}

bool is_ascii(std::string_view s) {
    // Eight bytes at a time: any byte with its top bit set is not ASCII.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, s.data() + i, 8);
        if (chunk & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// Text known to be valid UTF-8, with whether it is plain ASCII (which picks the pattern twin).
struct Utf8 {
    std::string_view text;
    bool ascii;
};

// Patterns need valid UTF-8: text that is not is read lossily (bad bytes become U+FFFD).
Utf8 as_utf8(std::string_view s, std::string& storage) {
    if (is_ascii(s)) return {s, true};
    if (text::is_valid_utf8(s)) return {s, false};
    storage = text::from_bytes_lossy(s);
    return {storage, false};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_separator(char c) { return c == '.' || c == '_' || c == '-' || is_ascii_space(c); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The value of a run of decimal digits of any script (at most a few digits here).
int digits_value(std::string_view digits) {
    if (!digits.empty() && digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
        int value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        return value;
    }
    return static_cast<int>(text::parse_decimal(digits).value_or(0));
}

// Deletes every match of `re` from `s`; no allocation when nothing matches.
void remove_all(const Regex& re, std::string& s) {
    auto m = re.search(s);
    if (!m) return;
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    while (m) {
        out.append(s, last, m->begin() - last);
        last = m->end();
        m = re.search(s, last);  // tag patterns never match empty text
    }
    out.append(s, last, std::string::npos);
    s.swap(out);
}

// The length in bytes of the white-space character at byte i, or 0. White space is what the
// patterns' `\s` matches, so words split where runs of spaces collapse.
std::size_t space_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_ascii_space(static_cast<char>(c)) ? 1 : 0;
    static const Regex space{R"(\s)", Regex::anchored};
    auto m = space.search(s, i);
    return m ? m->end() - i : 0;
}

// Collapses runs of two or more white-space characters to one space.
// Sixteen bytes at a time where the machine has SSE2: a block with nothing to change is left
// as it is (or moved down as a whole), and only a block that holds a run of white space or of
// dots is walked byte by byte. Most blocks of a name have neither.
#if defined(__SSE2__)
constexpr std::size_t BLOCK = 16;

__m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The bytes of the block that are ASCII white space (' ', and '\t' to '\r'), one bit each.
unsigned space_bits(__m128i v) {
    // '\t'..'\r' are 9..13: adding 128-14 moves exactly them to the top 5 values of a signed byte.
    const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - 14)));
    const __m128i control = _mm_cmpgt_epi8(shifted, _mm_set1_epi8(static_cast<char>(127 - 5)));
    const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, blank)));
}
#endif

void collapse_spaces(std::string& s, bool ascii) {
    if (!ascii) {
        if (detail::MULTI_SPACE_RE.contains(s)) s = detail::MULTI_SPACE_RE.replace_all(s, " ");
        return;
    }
    // Without branches on the text (spaces and words alternate too irregularly to predict):
    // every byte is written, a space that starts a run of two or more as ' ', and kept unless it
    // continues a run. Writes never pass the byte being read; s[s.size()] is the terminating '\0'.
    // Plain pointers and bitwise operators: with `&&` and `s[...]` the compiler branched on each
    // byte and reloaded the string's size and data after every store.
    char* const d = s.data();
    const std::size_t n = s.size();
    std::size_t out = 0;
    unsigned previous = 0;  // the byte before was white space
    const auto step = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(d[i]);
        const unsigned space = is_ascii_space(static_cast<char>(c));
        const unsigned run = space & static_cast<unsigned>(is_ascii_space(d[i + 1]));
        d[out] = static_cast<char>(c ^ ((c ^ ' ') & (0u - run)));
        out += 1u - (space & previous);
        previous = space;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + BLOCK <= n; i += BLOCK) {
        const __m128i v = load_block(d + i);
        // Bit k: byte k is white space; bit 16: the byte after the block is.
        const unsigned bits = space_bits(v) | (static_cast<unsigned>(is_ascii_space(d[i + BLOCK])) << BLOCK);
        if ((bits & ((bits << 1) | previous)) == 0) {
            // No two white-space bytes side by side: the block stays as it is.
            if (out != i) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + out), v);
            out += BLOCK;
            previous = (bits >> (BLOCK - 1)) & 1u;
        } else {
            for (std::size_t k = i; k < i + BLOCK; ++k) step(k);
        }
    }
#endif
    for (; i < n; ++i) step(i);
    s.resize(out);
}

// Spaces and dashes off both ends of an ASCII text (the dashes of a text that is not ASCII may
// be en or em dashes, and those go through the code-point strip).
std::string_view strip_ascii_dashes(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && (s[begin] == ' ' || s[begin] == '-')) ++begin;
    while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '-')) --end;
    return s.substr(begin, end - begin);
}

// Runs of dots and underscores in `in` become one space, written to `d` (as long as `in`); gives
// the length written. '.' and '_' never occur inside a multi-byte UTF-8 sequence, so a byte scan
// is exact.
std::size_t join_dots(std::string_view in, char* d) {
    const char* const src = in.data();
    const std::size_t n = in.size();
    std::size_t out = 0;
    unsigned joined = 0;  // the last byte written was a space made from dots and underscores
    const auto step = [&](std::size_t i) {
        // Written always, kept unless it continues a run: no branch on the text.
        const auto c = static_cast<unsigned char>(src[i]);
        const unsigned joiner = static_cast<unsigned>(c == '.') | static_cast<unsigned>(c == '_');
        d[out] = static_cast<char>(c ^ ((c ^ ' ') & (0u - joiner)));
        out += 1u - (joiner & joined);
        joined = joiner;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + BLOCK <= n; i += BLOCK) {
        const __m128i v = load_block(src + i);
        const __m128i joiners =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(joiners));
        if ((bits & ((bits << 1) | joined)) == 0) {
            // No joiner right after another: each becomes a space, nothing is dropped.
            const __m128i spaced =
                _mm_or_si128(_mm_andnot_si128(joiners, v), _mm_and_si128(joiners, _mm_set1_epi8(' ')));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + out), spaced);
            out += BLOCK;
            joined = (bits >> (BLOCK - 1)) & 1u;
        } else {
            for (std::size_t k = i; k < i + BLOCK; ++k) step(k);
        }
    }
#endif
    for (; i < n; ++i) step(i);
    return out;
}

// At least one cased letter, and every cased letter of one case (all lower or all upper).
bool single_case(std::string_view s, bool ascii) {
    if (!ascii) return text::is_all_lower(s) || text::is_all_upper(s);
    bool lower = false, upper = false;
    for (char c : s) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
    }
    return lower != upper;
}

constexpr std::array<std::string_view, 21> SMALL_WORDS = {"a",  "an",  "as",  "at",  "by",  "in",  "is",
                                                          "it", "of",  "on",  "or",  "so",  "to",  "up",
                                                          "vs", "and", "but", "for", "nor", "the", "yet"};

bool is_small_word(std::string_view lower) {
    return lower.size() <= 3 && std::find(SMALL_WORDS.begin(), SMALL_WORDS.end(), lower) != SMALL_WORDS.end();
}

// Suffixes that look like a hyphenated release group but are file types.
constexpr std::array<std::string_view, 5> NOT_A_GROUP = {"avi", "mkv", "mp4", "srt", "sub"};

bool is_file_type_suffix(std::string_view group) {  // group: ASCII letters and digits
    if (group.size() != 3) return false;
    const std::string lowered{ascii_lower(group[0]), ascii_lower(group[1]), ascii_lower(group[2])};
    return std::find(NOT_A_GROUP.begin(), NOT_A_GROUP.end(), lowered) != NOT_A_GROUP.end();
}

// The name without a video or subtitle extension, compared case-insensitively. Only the last few
// characters matter; each is lower-cased on its own (the extensions are ASCII, so a character can
// only take part when its lower-case form is exactly one ASCII character, like 'K' KELVIN SIGN).
std::string_view strip_media_extension(std::string_view name) {
    constexpr std::size_t max_len = 5;  // ".m2ts", ".divx", ".mpeg", ".rmvb", ".webm"
    char tail[max_len];                 // lower-cased last characters, in order
    std::size_t starts[max_len];        // byte offset of each
    std::size_t count = 0;
    std::size_t end = name.size();
    while (count < max_len && end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
        std::string_view ch = name.substr(start, end - start);
        char lowered = '\0';  // matches no extension character
        if (ch.size() == 1) {
            lowered = ascii_lower(ch[0]);
        } else {
            std::string l = text::to_lower(ch);
            if (l.size() == 1) lowered = l[0];
        }
        ++count;
        tail[max_len - count] = lowered;
        starts[max_len - count] = start;
        end = start;
    }
    // Each extension holds one dot, its first character, so the only candidate is the text from
    // the last dot of the tail; the longest-first order of the rule cannot pick another.
    const std::string_view lowered_tail(tail + (max_len - count), count);
    const std::size_t dot = lowered_tail.rfind('.');
    if (dot == std::string_view::npos) return name;
    const std::string_view candidate = lowered_tail.substr(dot);
    if (is_video_extension(candidate) || is_subtitle_extension(candidate))
        return name.substr(0, starts[max_len - candidate.size()]);
    return name;
}

std::optional<std::string> first_match(const Regex& re, std::string_view s) {
    if (auto m = re.search(s)) return std::string(m->str(1));
    return std::nullopt;
}

// The leftmost match of the year pattern: where it starts, and the year's value.
struct YearHit {
    std::size_t begin;  // the match, brackets included
    std::size_t end;    // just past the year's digits
    int year;
};

std::optional<YearHit> search_year(Utf8 in, std::size_t from = 0) {
    if (in.ascii) {
        const auto m = detail::find_year(in.text, from);
        if (!m) return std::nullopt;
        return YearHit{m->whole.begin, m->first.end, digits_value(m->first.of(in.text))};
    }
    const auto m = detail::RE_YEAR.search(in.text, from);
    if (!m) return std::nullopt;
    return YearHit{m->begin(), m->end(1), digits_value(m->str(1))};
}

// Whether a plausible year (a date's year too) follows byte `from` of the whole name.
bool plausible_year_after(Utf8 whole, std::size_t from) {
    for (auto hit = search_year(whole, from); hit; hit = search_year(whole, hit->end))
        if (is_plausible_year(hit->year)) return true;
    return false;
}

// The first year match of `part`, which begins the whole name. A number that starts the name is
// part of a title ("2001 A Space Odyssey 1968", "1917 (2019)") when the name holds another
// plausible year or a date after it: the next match then takes its place.
std::optional<YearHit> first_year(Utf8 part, Utf8 whole) {
    auto hit = search_year(part);
    if (hit && hit->begin == 0 && plausible_year_after(whole, hit->end)) hit = search_year(part, hit->end);
    return hit;
}

std::optional<int> year_of(Utf8 raw) {
    const auto hit = search_year(raw);
    if (!hit || !is_plausible_year(hit->year)) return std::nullopt;
    return hit->year;
}

// Whether the text after a year's digits continues it into a date: a separator, one or two
// digits, the same separator, one or two digits (".07.22" of "2015.07.22").
bool begins_date(std::string_view after) {
    if (after.empty() || !is_separator(after[0])) return false;
    std::size_t i = 1;
    for (int part = 0; part < 2; ++part) {
        const std::size_t start = i;
        while (i < after.size() && is_ascii_digit(after[i])) ++i;
        if (i == start || i - start > 2) return false;
        if (part == 0 && (i >= after.size() || after[i] != after[0])) return false;
        if (part == 0) ++i;
    }
    return i == after.size() || !is_ascii_digit(after[i]);
}

// The year of an episode name (see detail::episode_year): `show` is the text before the episode
// form, `from_form` the rest of the name, `rest` the text after the form.
std::optional<int> episode_year(Utf8 show, Utf8 from_form, Utf8 rest) {
    auto hit = search_year(show);
    if (hit && hit->begin == 0 && (plausible_year_after(show, hit->end) || plausible_year_after(from_form, 0)))
        hit = search_year(show, hit->end);
    if (hit) return is_plausible_year(hit->year) ? std::optional<int>(hit->year) : std::nullopt;
    // After the form, a year that begins a date ("S01E03.2015.07.22") is the episode's, not the show's.
    for (hit = search_year(rest); hit; hit = search_year(rest, hit->end)) {
        if (begins_date(rest.text.substr(hit->end))) continue;
        return is_plausible_year(hit->year) ? std::optional<int>(hit->year) : std::nullopt;
    }
    return std::nullopt;
}

std::string title_case(Utf8 in) {
    std::string_view s = in.text;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    bool first = true;
    while (i < s.size()) {
        if (std::size_t sp = in.ascii ? is_ascii_space(s[i]) : space_length(s, i)) {
            i += sp;
            continue;
        }
        const std::size_t start = i;
        while (i < s.size() && (in.ascii ? !is_ascii_space(s[i]) : space_length(s, i) == 0)) ++i;
        std::string_view word = s.substr(start, i - start);
        if (!first) out += ' ';
        if (in.ascii || is_ascii(word)) {
            const std::size_t at = out.size();
            for (char c : word) out += ascii_lower(c);
            if (first || !is_small_word(std::string_view(out).substr(at))) out[at] = ascii_upper(out[at]);
        } else {
            std::string lowered = text::to_lower(word);
            out += (first || !is_small_word(lowered)) ? text::capitalize(word) : lowered;
        }
        first = false;
    }
    return out;
}

// Release words that the tag patterns leave in a title and that no search for it should carry:
// sources, editions and cuts, scene flags and languages. Everything from such a word on is the
// release's description, not its title.
enum class ReleaseWordKind : std::uint8_t {
    any_case,    // "HDDVD", "Extended", "criterion"
    upper_case,  // only as scene names write them, "FRENCH", "iTALiAN", "REPACK" ("French Kiss" is a title)
    edition,     // only before "Edition", "Cut" or "Version" ("Special Edition", "Director's Cut")
};

struct ReleaseWord {
    std::string_view word;  // lower case
    ReleaseWordKind kind;
};

constexpr ReleaseWord RELEASE_WORDS[] = {
    {"hddvd", ReleaseWordKind::any_case},        {"hd-dvd", ReleaseWordKind::any_case},
    {"dvdivx", ReleaseWordKind::any_case},       {"dvdscr", ReleaseWordKind::any_case},
    {"dvdr", ReleaseWordKind::any_case},         {"dvd5", ReleaseWordKind::any_case},
    {"dvd9", ReleaseWordKind::any_case},         {"bdremux", ReleaseWordKind::any_case},
    {"bd25", ReleaseWordKind::any_case},         {"bd50", ReleaseWordKind::any_case},
    {"hdcam", ReleaseWordKind::any_case},        {"telesync", ReleaseWordKind::any_case},
    {"telecine", ReleaseWordKind::any_case},     {"vhsrip", ReleaseWordKind::any_case},
    {"satrip", ReleaseWordKind::any_case},       {"dvbrip", ReleaseWordKind::any_case},
    {"dvb-rip", ReleaseWordKind::any_case},      {"hdtvrip", ReleaseWordKind::any_case},
    {"webdl", ReleaseWordKind::any_case},        {"web-dlrip", ReleaseWordKind::any_case},
    {"extended", ReleaseWordKind::any_case},     {"unrated", ReleaseWordKind::any_case},
    {"uncut", ReleaseWordKind::any_case},        {"uncensored", ReleaseWordKind::any_case},
    {"remastered", ReleaseWordKind::any_case},   {"criterion", ReleaseWordKind::any_case},
    {"theatrical", ReleaseWordKind::any_case},   {"imax", ReleaseWordKind::any_case},
    {"bt2020", ReleaseWordKind::any_case},       {"bt709", ReleaseWordKind::any_case},
    {"10bit", ReleaseWordKind::any_case},        {"8bit", ReleaseWordKind::any_case},
    {"truefrench", ReleaseWordKind::any_case},   {"subfrench", ReleaseWordKind::any_case},
    {"vostfr", ReleaseWordKind::any_case},       {"multisubs", ReleaseWordKind::any_case},
    {"proper", ReleaseWordKind::upper_case},     {"repack", ReleaseWordKind::upper_case},
    {"rerip", ReleaseWordKind::upper_case},      {"internal", ReleaseWordKind::upper_case},
    {"readnfo", ReleaseWordKind::upper_case},    {"dubbed", ReleaseWordKind::upper_case},
    {"subbed", ReleaseWordKind::upper_case},     {"multi", ReleaseWordKind::upper_case},
    {"dual", ReleaseWordKind::upper_case},       {"hdr", ReleaseWordKind::upper_case},
    {"hdr10", ReleaseWordKind::upper_case},      {"sdr", ReleaseWordKind::upper_case},
    {"french", ReleaseWordKind::upper_case},     {"german", ReleaseWordKind::upper_case},
    {"italian", ReleaseWordKind::upper_case},    {"spanish", ReleaseWordKind::upper_case},
    {"english", ReleaseWordKind::upper_case},    {"dutch", ReleaseWordKind::upper_case},
    {"russian", ReleaseWordKind::upper_case},    {"japanese", ReleaseWordKind::upper_case},
    {"korean", ReleaseWordKind::upper_case},     {"chinese", ReleaseWordKind::upper_case},
    {"hindi", ReleaseWordKind::upper_case},      {"polish", ReleaseWordKind::upper_case},
    {"swedish", ReleaseWordKind::upper_case},    {"danish", ReleaseWordKind::upper_case},
    {"norwegian", ReleaseWordKind::upper_case},  {"finnish", ReleaseWordKind::upper_case},
    {"portuguese", ReleaseWordKind::upper_case}, {"latino", ReleaseWordKind::upper_case},
    {"castellano", ReleaseWordKind::upper_case}, {"nordic", ReleaseWordKind::upper_case},
    {"vost", ReleaseWordKind::upper_case},       {"vff", ReleaseWordKind::upper_case},
    {"vf", ReleaseWordKind::upper_case},         {"ita", ReleaseWordKind::upper_case},
    {"eng", ReleaseWordKind::upper_case},        {"ger", ReleaseWordKind::upper_case},
    {"fre", ReleaseWordKind::upper_case},        {"rus", ReleaseWordKind::upper_case},
    {"directors", ReleaseWordKind::edition},     {"director's", ReleaseWordKind::edition},
    {"collectors", ReleaseWordKind::edition},    {"collector's", ReleaseWordKind::edition},
    {"special", ReleaseWordKind::edition},       {"ultimate", ReleaseWordKind::edition},
    {"anniversary", ReleaseWordKind::edition},   {"deluxe", ReleaseWordKind::edition},
    {"definitive", ReleaseWordKind::edition},    {"limited", ReleaseWordKind::edition},
};

// The release words ordered by length: those of n characters are words[first[n]] up to
// words[first[n + 1]].
struct ReleaseWordIndex {
    std::array<ReleaseWord, std::size(RELEASE_WORDS)> words{};
    std::array<std::size_t, 18> first{};
};

constexpr ReleaseWordIndex RELEASE_WORDS_BY_LENGTH = [] {
    ReleaseWordIndex index;
    std::size_t at = 0;
    for (std::size_t n = 0; n + 1 < index.first.size(); ++n) {
        index.first[n] = at;
        for (const ReleaseWord& r : RELEASE_WORDS)
            if (r.word.size() == n) index.words[at++] = r;
    }
    index.first.back() = at;
    return index;
}();
static_assert(RELEASE_WORDS_BY_LENGTH.first.back() == std::size(RELEASE_WORDS),
              "every release word is at most 16 long");

// Per first character, bit n set: some release word of n characters starts with it. Almost
// every word of a name fails this test, so only a few are compared with the list.
// The same for the last character.
constexpr std::array<std::array<std::uint16_t, 128>, 2> RELEASE_WORD_SHAPES = [] {
    std::array<std::array<std::uint16_t, 128>, 2> shapes{};
    for (const ReleaseWord& r : RELEASE_WORDS) {
        shapes[0][static_cast<unsigned char>(r.word.front())] |= static_cast<std::uint16_t>(1u << r.word.size());
        shapes[1][static_cast<unsigned char>(r.word.back())] |= static_cast<std::uint16_t>(1u << r.word.size());
    }
    return shapes;
}();

// The same for the first run of word characters of each release word ("hd" of "hd-dvd",
// "director" of "director's"): the shape that the tag walk over a name's words tests.
constexpr detail::WordShapes RELEASE_WORD_STARTS = [] {
    detail::WordShapes shapes{};
    for (auto& bits : shapes.second) bits = 1u << 1;
    for (const ReleaseWord& r : RELEASE_WORDS) {
        std::size_t n = 0;
        while (n < r.word.size() && ((r.word[n] >= 'a' && r.word[n] <= 'z') || (r.word[n] >= '0' && r.word[n] <= '9')))
            ++n;
        shapes.first[static_cast<unsigned char>(r.word[0])] |= static_cast<std::uint16_t>(1u << n);
        if (n > 1) shapes.second[static_cast<unsigned char>(r.word[1])] |= static_cast<std::uint16_t>(1u << n);
        shapes.last[static_cast<unsigned char>(r.word[n - 1])] |= static_cast<std::uint16_t>(1u << n);
    }
    return shapes;
}();

bool is_open_bracket(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close_punct(char c) { return c == ')' || c == ']' || c == '}' || c == ',' || c == '!'; }

// A word without the brackets and punctuation around it.
std::string_view word_core(std::string_view word) {
    while (!word.empty() && is_open_bracket(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_close_punct(word.back())) word.remove_suffix(1);
    return word;
}

// Whether `core` may be a release word: its first character and length fit one.
bool may_be_release_word(std::string_view core) {
    if (core.size() < 2 || core.size() > 15) return false;
    const auto first = static_cast<unsigned char>(ascii_lower(core.front()));
    const auto last = static_cast<unsigned char>(ascii_lower(core.back()));
    return first < 0x80 && last < 0x80 && ((RELEASE_WORD_SHAPES[0][first] >> core.size()) & 1u) &&
           ((RELEASE_WORD_SHAPES[1][last] >> core.size()) & 1u);
}

// `core` equals the lower-case `word`, compared caselessly.
bool same_word(std::string_view core, std::string_view word) {
    if (core.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (ascii_lower(core[i]) != word[i]) return false;
    return true;
}

// Capitals as scene names write them: "FRENCH", "iTALiAN", "VF"; not "French".
bool scene_case(std::string_view word) {
    int upper = 0;
    bool first_upper = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] >= 'A' && word[i] <= 'Z') {
            ++upper;
            first_upper |= i == 0;
        }
    }
    return upper >= 2 || (upper == 1 && !first_upper);
}

// The word that starts at or after `i`: its begin and end (equal at the end of the text).
[[gnu::always_inline]] inline std::pair<std::size_t, std::size_t> next_word(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    return {start, i};
}

// Cuts the text at the first release word that is not its first word.
void cut_release_words(std::string& s) {
    const std::string_view text = s;
    // A lower-case letter before the word: the name is not all capitals.
    const auto lower_before = [&](std::size_t end) {
        return std::any_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end),
                           [](char c) { return c >= 'a' && c <= 'z'; });
    };
    auto [begin, end] = next_word(text, 0);
    for (std::tie(begin, end) = next_word(text, end); begin < end; std::tie(begin, end) = next_word(text, end)) {
        const std::string_view word = text.substr(begin, end - begin);
        const std::string_view core = word_core(word);
        if (may_be_release_word(core)) {
            // Only the words of the same length are compared (comparing lengths one word after
            // another mispredicts at every turn).
            const auto& index = RELEASE_WORDS_BY_LENGTH;
            for (std::size_t w = index.first[core.size()]; w < index.first[core.size() + 1]; ++w) {
                const ReleaseWord& r = index.words[w];
                if (!same_word(core, r.word)) continue;
                bool cut = r.kind == ReleaseWordKind::any_case;
                if (r.kind == ReleaseWordKind::upper_case) cut = scene_case(core) && lower_before(begin);
                if (r.kind == ReleaseWordKind::edition) {
                    const auto [nb, ne] = next_word(text, end);
                    const std::string_view next = word_core(text.substr(nb, ne - nb));
                    cut = same_word(next, "edition") || same_word(next, "cut") || same_word(next, "version");
                }
                if (cut) {
                    s.erase(begin);
                    return;
                }
                break;
            }
        }
    }
}

// Drops brackets that hold nothing but white space, and brackets never closed or never opened:
// what is left of "Show (x264)" once the tag is gone, or of "Show S2 (Ep 6)" cut before "Ep".
constexpr std::array<bool, 256> BRACKET_BYTES = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("()[]{}")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

void drop_loose_brackets(std::string& s) {
    // A dropped bracket is overwritten with 0xFF, a byte that valid UTF-8 never holds, and all of
    // them are taken out at the end. Deeper nesting than the stack holds is left as it is.
    constexpr char dropped = '\xFF';
    std::size_t open[64];
    std::size_t depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '(' || c == '[' || c == '{') {
            if (depth == std::size(open)) return;
            open[depth++] = i;
        } else if (c == ')' || c == ']' || c == '}') {
            const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
            if (depth == 0 || s[open[depth - 1]] != opener) {
                s[i] = dropped;
                continue;
            }
            const std::size_t o = open[--depth];
            bool empty = true;
            for (std::size_t k = o + 1; k < i && empty; ++k) empty = s[k] == dropped || is_ascii_space(s[k]);
            if (empty) s[o] = s[i] = dropped;
        }
    }
    for (std::size_t d = 0; d < depth; ++d) s[open[d]] = dropped;
    s.erase(std::remove(s.begin(), s.end(), dropped), s.end());
}

std::string clean_name(Utf8 in) {
    const Patterns& p = patterns();
    const bool ascii = in.ascii;
    std::string s(in.text.size(), '\0');
    const std::size_t out = join_dots(in.text, s.data());
    s.resize(out);
    if (!s.empty() && s.front() == '[') {
        if (auto m = p.leading_bracket(ascii).search(s)) s.erase(0, m->end());
    }
    // Whether a word of the text may begin a release word: only then is it searched for one.
    bool release_shape = true;
    if (ascii) {
        detail::remove_all_release_tags(s, &RELEASE_WORD_STARTS, &release_shape);
    } else {
        remove_all(p.quality(ascii), s);
        remove_all(p.source(ascii), s);
        remove_all(p.codec(ascii), s);
        remove_all(p.audio(ascii), s);
    }
    if (auto m = detail::find_trailing_group(s)) s.erase(m->whole.begin);
    if (release_shape) cut_release_words(s);
    // Most names have lost every bracket by now (to the leading group, the tags, the cut).
    if (std::any_of(s.begin(), s.end(), [](char c) { return BRACKET_BYTES[static_cast<unsigned char>(c)]; }))
        drop_loose_brackets(s);
    collapse_spaces(s, ascii);
    const std::string_view trimmed = ascii ? strip_ascii_dashes(s) : text::strip(s, U" -\u2013\u2014");
    if (single_case(trimmed, ascii)) return title_case({trimmed, ascii});
    if (trimmed.size() == s.size()) return s;
    return std::string(trimmed);
}

// Shared by the TV forms: show name from the text before the episode code, year from the name
// around it (see episode_year).
TvNameParse tv_result(Utf8 name, std::size_t show_end, std::size_t rest_begin, int season, std::vector<int> episodes) {
    TvNameParse result;
    result.show_name = clean_name({name.text.substr(0, show_end), name.ascii});
    result.season = season;
    result.episodes = std::move(episodes);
    const std::string_view rest = rest_begin < name.text.size() ? name.text.substr(rest_begin) : std::string_view{};
    result.year = episode_year({name.text.substr(0, show_end), name.ascii}, {name.text.substr(show_end), name.ascii},
                               {rest, name.ascii});
    return result;
}

// The first marker's number and every further marker's ("S01E01E02E03" gives 1, 2, 3), those
// further than the span limit from the first left out, each number once. `from` is where the
// first marker's digits end, `to` where the match ends.
std::vector<int> marker_list(const Regex& next_marker, std::string_view name, int first, std::size_t from,
                             std::size_t to) {
    std::vector<int> episodes{first};
    while (from < to) {
        const auto m = next_marker.search(name, from);
        if (!m || m->end() > to) break;
        const int e = digits_value(m->str(1));
        if (std::abs(e - first) <= detail::MAX_MULTI_EP_SPAN &&
            std::find(episodes.begin(), episodes.end(), e) == episodes.end())
            episodes.push_back(e);
        from = m->end();
    }
    return episodes;
}

// Whether a range or list joiner follows byte `at`, after white space: only then can a range or
// list continue the episode code (non-ASCII white space is left to the pattern).
bool joiner_follows(std::string_view name, std::size_t at) {
    while (at < name.size() && is_ascii_space(name[at])) ++at;
    if (at >= name.size()) return false;
    const char c = name[at];
    return c == '-' || c == '~' || c == '+' || c == '&' || static_cast<unsigned char>(c) >= 0x80;
}

std::optional<TvNameParse> parse_tv(Utf8 in) {
    const Patterns& p = patterns();
    const std::string_view name = in.text;
    // The scans rule most names out before the patterns run (they cannot match there).
    std::optional<RegexMatch> code;
    if (!in.ascii || detail::may_hold_season_code(name)) code = p.sxxexx(in.ascii).search(name);
    if (auto& m = code) {
        const int season = digits_value(m->str(1));
        const int first = digits_value(m->str(2));
        std::vector<int> episodes{first};
        std::size_t rest = m->end();

        // A range needs a hyphen; most names have none, so spare the search.
        std::optional<RegexMatch> range;
        if (name.find('-') != std::string_view::npos) range = p.sxxexx_range(in.ascii).search(name);
        if (range && digits_value(range->str(1)) == season) {
            const int start = digits_value(range->str(2));
            const int end = digits_value(range->str(3));
            if (end > start && end - start <= detail::MAX_MULTI_EP_SPAN) {
                episodes.clear();
                for (int e = start; e <= end; ++e) episodes.push_back(e);
            }
        } else {
            if (m->has(3)) episodes = marker_list(p.next_marker(in.ascii), name, first, m->end(2), m->end());
            // A range or list written after the code: "S03E01-06", "S07E22 - S07E23", "S01E01+E02".
            const auto more = episodes.size() == 1 && joiner_follows(name, rest)
                                  ? p.code_continuation(in.ascii).search(name, rest)
                                  : std::nullopt;
            if (more && (more->str(2).empty() || digits_value(more->str(2)) == season)) {
                const int last = digits_value(more->str(3));
                if (last > first && last - first <= detail::MAX_MULTI_EP_SPAN) {
                    if (more->str(1) == "-" || more->str(1) == "~") {
                        for (int e = first + 1; e <= last; ++e) episodes.push_back(e);
                    } else {
                        episodes.push_back(last);
                    }
                    rest = more->end();
                }
            }
        }

        // Last pass: the season written with two digits, for names whose first code did not
        // yield a second episode. Its span is held to the same limit as the passes above.
        if (episodes.size() <= 1 && season >= 0 && season < 100) {
            // When the first code wrote the season as two ASCII digits, it is itself the leftmost
            // match of the per-season pattern, with the same markers (both patterns try the same
            // continuation in the same order), so that pattern need not run.
            const std::string_view season_text = m->str(1);
            std::optional<std::array<std::size_t, 3>> again;  // first episode's digits, end of match
            if (season_text.size() == 2 && is_ascii_digit(season_text[0]) && is_ascii_digit(season_text[1])) {
                again = {m->begin(2), m->end(2), m->end()};
            } else if (auto other = season_pattern(season)(in.ascii).search(name)) {
                again = {other->begin(1), other->end(1), other->end()};
            }
            if (again) {
                const auto [digits_begin, digits_end, match_end] = *again;
                std::vector<int> found = marker_list(p.next_marker(in.ascii), name,
                                                     digits_value(name.substr(digits_begin, digits_end - digits_begin)),
                                                     digits_end, match_end);
                std::sort(found.begin(), found.end());
                episodes = std::move(found);
            }
        }
        return tv_result(in, m->begin(), rest, season, std::move(episodes));
    }
    if (in.ascii) {
        if (auto m = detail::find_cross_code(name))
            return tv_result(in, m->whole.begin, m->whole.end, digits_value(m->first.of(name)),
                             {digits_value(m->second.of(name))});
    } else if (auto m = p.nxnn.search(name)) {
        return tv_result(in, m->begin(), m->end(), digits_value(m->str(1)), {digits_value(m->str(2))});
    }
    if (auto m = p.season_ep(in.ascii).search(name))
        return tv_result(in, m->begin(), m->end(), digits_value(m->str(1)), {digits_value(m->str(2))});
    return std::nullopt;
}

// Resolutions that a bare three- or four-digit number may be.
constexpr int RESOLUTIONS[] = {240, 360, 480, 540, 576, 720, 1080, 1440, 2160, 4320};

// Whether a release tag starts at or after byte `from`.
bool tag_after(Utf8 in, std::size_t from) {
    if (in.ascii) {
        for (auto kind :
             {detail::TagKind::quality, detail::TagKind::source, detail::TagKind::codec, detail::TagKind::audio})
            if (detail::find_release_tag(kind, in.text, from)) return true;
        return false;
    }
    const Patterns& p = patterns();
    for (const Pattern* tag : {&p.quality, &p.source, &p.codec, &p.audio})
        if ((*tag)(false).search(in.text, from)) return true;
    return false;
}

// A release name whose episode is a bare three- or four-digit code: "Show.Title.103.720p.HDTV"
// (season 1, episode 3), "new.girl.117.hdtv", "Show.1012.WEB" (season 10, episode 12). Only where
// a release tag follows, so the name is a release and not a title holding a number, and never
// where the number may be a year or a resolution, or the name holds a year.
std::optional<TvNameParse> parse_bare_code(Utf8 in) {
    // A year anywhere rules every code out; most names that get here are movies with a year.
    if (search_year(in)) return std::nullopt;
    const std::string_view s = in.text;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (!is_ascii_digit(s[i]) || is_ascii_digit(s[i - 1])) continue;
        std::size_t end = i;
        while (end < s.size() && is_ascii_digit(s[end])) ++end;
        const std::size_t len = end - i;
        const std::size_t start = i;
        i = end;
        if (len < 3 || len > 4 || !is_separator(s[start - 1]) || (end < s.size() && !is_separator(s[end]))) continue;
        // "h.264" and a decimal ("5.1") are no codes.
        if (start >= 2 && (s[start - 2] == 'h' || s[start - 2] == 'H') && s[start - 1] == '.') continue;
        if (end + 1 < s.size() && s[end] == '.' && is_ascii_digit(s[end + 1])) {
            std::size_t d = end + 1;
            while (d < s.size() && is_ascii_digit(s[d])) ++d;
            if (d - end - 1 <= 2) continue;
        }
        const int value = digits_value(s.substr(start, len));
        if (std::find(std::begin(RESOLUTIONS), std::end(RESOLUTIONS), value) != std::end(RESOLUTIONS)) continue;
        const int season = value / 100;
        const int episode = value % 100;
        if (season < 1 || episode < 1) continue;
        if (!tag_after(in, end)) return std::nullopt;
        TvNameParse result;
        result.show_name = clean_name({s.substr(0, start), in.ascii});
        if (result.show_name.empty()) return std::nullopt;
        result.season = season;
        result.episodes = {episode};
        return result;
    }
    return std::nullopt;
}

std::optional<MovieNameParse> parse_movie(Utf8 in) {
    const auto hit = first_year(in, in);
    if (!hit || !is_plausible_year(hit->year)) return std::nullopt;
    std::string title = clean_name({in.text.substr(0, hit->begin), in.ascii});
    if (title.empty() || patterns().short_number(in.ascii).full_match(title)) return std::nullopt;
    return MovieNameParse{std::move(title), hit->year};
}

}  // namespace

bool is_plausible_year(long long year) {
    if (year < 1900) return false;
    const auto now = static_cast<std::time_t>(clock().wall());
    // One name asks several times within the same second: the calendar year is read once per
    // second of the clock on each thread.
    thread_local std::time_t last_now = -1;
    thread_local long long last_year = 0;
    if (now != last_now) {
        std::tm local{};
        if (!localtime_r(&now, &local)) return false;
        last_now = now;
        last_year = static_cast<long long>(local.tm_year) + 1900;
    }
    return year <= last_year + 2;
}

std::string _title_case(std::string_view text) {
    std::string storage;
    return title_case(as_utf8(text, storage));
}

std::string _clean_name(std::string_view raw) {
    std::string storage;
    return clean_name(as_utf8(raw, storage));
}

std::optional<int> _extract_year_from_name(std::string_view raw) {
    std::string storage;
    return year_of(as_utf8(raw, storage));
}

std::optional<TvNameParse> _parse_tv(std::string_view name) {
    std::string storage;
    return parse_tv(as_utf8(name, storage));
}

std::optional<MovieNameParse> _parse_movie(std::string_view name) {
    std::string storage;
    return parse_movie(as_utf8(name, storage));
}

std::optional<int> detail::episode_year(std::string_view show_part, std::string_view from_form, std::string_view rest) {
    return kelvora::episode_year({show_part, is_ascii(show_part)}, {from_form, is_ascii(from_form)},
                                 {rest, is_ascii(rest)});
}

ParsedMedia parse_media_filename(std::string_view filename) {
    const Patterns& p = patterns();
    ParsedMedia result;
    std::string storage;
    const Utf8 given = as_utf8(filename, storage);
    result.original = std::string(given.text);

    const Utf8 name{strip_media_extension(given.text), given.ascii};
    const bool ascii = name.ascii;

    if (ascii) {
        // One pass over the words finds all four kinds.
        const auto tags = detail::find_release_tags(name.text);
        const auto text_of = [&](const std::optional<detail::TagSpan>& t) -> std::optional<std::string> {
            if (!t) return std::nullopt;
            return std::string(name.text.substr(t->begin, t->end - t->begin));
        };
        result.quality = text_of(tags[0]);
        result.source = text_of(tags[1]);
        result.codec = text_of(tags[2]);
        result.audio = text_of(tags[3]);
    } else {
        result.quality = first_match(p.quality(ascii), name.text);
        result.source = first_match(p.source(ascii), name.text);
        result.codec = first_match(p.codec(ascii), name.text);
        result.audio = first_match(p.audio(ascii), name.text);
    }

    auto group = detail::find_trailing_group(name.text);
    if (group && !is_file_type_suffix(group->first.of(name.text))) {
        result.release_group = std::string(group->first.of(name.text));
    } else if (auto bracket = p.bracket_group(ascii).search(name.text)) {
        const std::string_view token = bracket->str(1);
        if (!std::all_of(token.begin(), token.end(), is_ascii_digit)) result.release_group = std::string(token);
    }

    if (auto tv = parse_tv(name)) {
        result.type = MediaType::tv;
        result.show_name = std::move(tv->show_name);
        result.season = tv->season;
        result.episodes = std::move(tv->episodes);
        result.year = tv->year;
    } else if (auto form = parse_name_forms(name.text, name.ascii)) {
        result.type = MediaType::tv;
        result.show_name = std::move(form->show_name);
        result.season = form->season;
        result.episodes = std::move(form->episodes);
        result.year = form->year;
        result.air_date = std::move(form->air_date);
        result.absolute = form->absolute;
    } else if (auto bare = (result.quality || result.source || result.codec || result.audio) ? parse_bare_code(name)
                                                                                             : std::nullopt) {
        result.type = MediaType::tv;
        result.show_name = std::move(bare->show_name);
        result.season = bare->season;
        result.episodes = std::move(bare->episodes);
    } else if (auto movie = parse_movie(name)) {
        result.type = MediaType::movie;
        result.show_name = std::move(movie->title);
        result.year = movie->year;
    } else {
        result.show_name = clean_name(name);
        const auto hit = first_year(name, name);
        if (hit && is_plausible_year(hit->year)) result.year = hit->year;
    }
    return result;
}

}  // namespace kelvora
