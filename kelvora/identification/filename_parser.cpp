#include "kelvora/identification/filename_parser.h"

#include "kelvora/identification/plain_scans.h"
#include "kelvora/identification/release_tags.h"
#include "kelvora/identification/name_forms.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kelvora {

namespace {

// A pattern compiled twice: under Unicode rules, and as an ASCII-only twin. Almost every name is
// plain ASCII, and there the twin finds the same matches without the UTF-8 check and property
// look-ups of each search.
class Pattern {
public:
    explicit Pattern(std::string_view pattern, unsigned flags = Regex::none)
        : unicode_(pattern, flags), ascii_(detail::ascii_classes(pattern), flags | Regex::ascii) {}
    const Regex& operator()(bool ascii) const { return ascii ? ascii_ : unicode_; }

private:
    Regex unicode_;
    Regex ascii_;
};

// Every pattern but the per-season one of the TV rules, compiled once on first use.
struct Patterns {
    Pattern sxxexx{R"([Ss](\d{1,2})\s*[Ee](\d{1,3})(?:\s*[Ee](\d{1,3}))*)"};
    Pattern sxxexx_range{R"([Ss](\d{1,2})\s*[Ee](\d{1,3})\s*-\s*[Ee](\d{1,3}))"};
    // Not inside a longer run of digits: "1920x1080" is a resolution, not season 20 episode 108.
    // Only names that are not ASCII use it; a byte scan reads the others.
    Regex nxnn{R"((?<!\d)(\d{1,2})[xX](\d{1,3})(?!\d))"};
    Pattern season_ep{R"([Ss]eason\s*(\d{1,2}).*?[Ee]pisode\s*(\d{1,3}))", Regex::icase};
    Pattern quality{R"(\b(2160p|1080p|720p|480p|360p|4K|UHD)\b)", Regex::icase};
    Pattern source{
        R"(\b(BluRay|Blu-Ray|BDRip|BRRip|WEB-DL|WEBRip|WEB|HDTV|HDRip|DVDRip|DVD|PDTV|SDTV|TVRip|CAMRip|CAM|TS|TC|SCR|R5|REMUX|HDRIP|AMZN|NF|DSNP|ATVP|HMAX|PCOK|PMTP)\b)",
        Regex::icase};
    Pattern codec{R"(\b(x264|x265|h\.?264|h\.?265|HEVC|AVC|XviD|DivX|VP9|AV1|MPEG-?2|MPEG-?4)\b)", Regex::icase};
    Pattern audio{R"(\b(AAC|AC3|DTS|DTS-HD|TrueHD|Atmos|FLAC|MP3|EAC3|DD5\.?1|DD2\.?0|DD7\.?1|LPCM|PCM|DTS-X)\b)",
                  Regex::icase};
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
        pattern += R"(\s*[Ee](\d{1,3})(?:\s*[Ee](\d{1,3}))*)";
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
void collapse_spaces(std::string& s, bool ascii) {
    if (!ascii) {
        if (detail::MULTI_SPACE_RE.contains(s)) s = detail::MULTI_SPACE_RE.replace_all(s, " ");
        return;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (is_ascii_space(s[i]) && i + 1 < s.size() && is_ascii_space(s[i + 1])) {
            s[out++] = ' ';
            while (i < s.size() && is_ascii_space(s[i])) ++i;
        } else {
            s[out++] = s[i++];
        }
    }
    s.resize(out);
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

constexpr std::array<std::string_view, 21> SMALL_WORDS = {"a",  "an", "as", "at", "by",  "in",  "is",
                                                          "it", "of", "on", "or", "so",  "to",  "up",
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
    std::size_t begin;
    int year;
};

std::optional<YearHit> search_year(Utf8 in) {
    if (in.ascii) {
        const auto m = detail::find_year(in.text);
        if (!m) return std::nullopt;
        return YearHit{m->whole.begin, digits_value(m->first.of(in.text))};
    }
    const auto m = detail::RE_YEAR.search(in.text);
    if (!m) return std::nullopt;
    return YearHit{m->begin(), digits_value(m->str(1))};
}

std::optional<int> year_of(Utf8 raw) {
    const auto hit = search_year(raw);
    if (!hit || !is_plausible_year(hit->year)) return std::nullopt;
    return hit->year;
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

std::string clean_name(Utf8 in) {
    const Patterns& p = patterns();
    const bool ascii = in.ascii;
    // Runs of dots and underscores become one space ('.' and '_' never occur inside a multi-byte
    // UTF-8 sequence, so a byte scan is exact).
    std::string s(in.text.size(), '\0');
    std::size_t out = 0;
    bool joined = false;  // the last byte written was a space made from dots and underscores
    for (const char c : in.text) {
        const bool joiner = c == '.' || c == '_';
        if (!(joiner && joined)) s[out++] = joiner ? ' ' : c;
        joined = joiner;
    }
    s.resize(out);
    if (!s.empty() && s.front() == '[') {
        if (auto m = p.leading_bracket(ascii).search(s)) s.erase(0, m->end());
    }
    if (ascii) {
        detail::remove_all_release_tags(s);
    } else {
        remove_all(p.quality(ascii), s);
        remove_all(p.source(ascii), s);
        remove_all(p.codec(ascii), s);
        remove_all(p.audio(ascii), s);
    }
    if (auto m = detail::find_trailing_group(s)) s.erase(m->whole.begin);
    collapse_spaces(s, ascii);
    const std::string_view trimmed = text::strip(s, U" -\u2013\u2014");
    if (single_case(trimmed, ascii)) return title_case({trimmed, ascii});
    if (trimmed.size() == s.size()) return s;
    return std::string(trimmed);
}

// Shared by the three TV forms: show name and year from the text before the episode code.
TvNameParse tv_result(Utf8 show_part, int season, std::vector<int> episodes) {
    TvNameParse result;
    result.show_name = clean_name(show_part);
    result.season = season;
    result.episodes = std::move(episodes);
    result.year = year_of(show_part);
    return result;
}

std::optional<TvNameParse> parse_tv(Utf8 in) {
    const Patterns& p = patterns();
    const std::string_view name = in.text;
    const auto before = [&](const RegexMatch& m) { return Utf8{name.substr(0, m.begin()), in.ascii}; };
    // The scans rule most names out before the patterns run (they cannot match there).
    std::optional<RegexMatch> code;
    if (!in.ascii || detail::may_hold_season_code(name)) code = p.sxxexx(in.ascii).search(name);
    if (auto& m = code) {
        const int season = digits_value(m->str(1));
        const int first = digits_value(m->str(2));
        std::vector<int> episodes{first};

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
        } else if (m->has(3)) {
            const int last = digits_value(m->str(3));
            if (std::abs(last - first) <= detail::MAX_MULTI_EP_SPAN) episodes.push_back(last);
        }

        // Last pass: the season written with two digits, for names whose first code did not
        // yield a second episode. Its span is held to the same limit as the passes above.
        if (episodes.size() <= 1 && season >= 0 && season < 100) {
            // The digits of the first marker and of the last further marker (empty when absent).
            // When the first code wrote the season as two ASCII digits, it is itself the leftmost
            // match of the per-season pattern, with the same groups (both patterns try the same
            // continuation in the same order), so that pattern need not run.
            std::string_view first_text, last_text;
            const std::string_view season_text = m->str(1);
            if (season_text.size() == 2 && is_ascii_digit(season_text[0]) && is_ascii_digit(season_text[1])) {
                first_text = m->str(2);
                last_text = m->str(3);
            } else if (auto again = season_pattern(season)(in.ascii).search(name)) {
                first_text = again->str(1);
                last_text = again->str(2);
            }
            if (!first_text.empty()) {
                const int again_first = digits_value(first_text);
                std::vector<int> found{again_first};
                if (!last_text.empty()) {
                    const int again_last = digits_value(last_text);
                    if (std::abs(again_last - again_first) <= detail::MAX_MULTI_EP_SPAN) found.push_back(again_last);
                }
                std::sort(found.begin(), found.end());
                found.erase(std::unique(found.begin(), found.end()), found.end());
                episodes = std::move(found);
            }
        }
        return tv_result(before(*m), season, std::move(episodes));
    }
    if (in.ascii) {
        if (auto m = detail::find_cross_code(name))
            return tv_result(Utf8{name.substr(0, m->whole.begin), true}, digits_value(m->first.of(name)),
                             {digits_value(m->second.of(name))});
    } else if (auto m = p.nxnn.search(name)) {
        return tv_result(before(*m), digits_value(m->str(1)), {digits_value(m->str(2))});
    }
    if (in.ascii && !detail::may_hold_season_episode_words(name)) return std::nullopt;
    if (auto m = p.season_ep(in.ascii).search(name))
        return tv_result(before(*m), digits_value(m->str(1)), {digits_value(m->str(2))});
    return std::nullopt;
}

std::optional<MovieNameParse> parse_movie(Utf8 in) {
    const auto hit = search_year(in);
    if (!hit || !is_plausible_year(hit->year)) return std::nullopt;
    std::string title = clean_name({in.text.substr(0, hit->begin), in.ascii});
    if (title.empty() || patterns().short_number(in.ascii).full_match(title)) return std::nullopt;
    return MovieNameParse{std::move(title), hit->year};
}

}  // namespace

bool is_plausible_year(long long year) {
    if (year < 1900) return false;
    const auto now = static_cast<std::time_t>(clock().wall());
    std::tm local{};
    if (!localtime_r(&now, &local)) return false;
    return year <= static_cast<long long>(local.tm_year) + 1900 + 2;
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
    } else if (auto bracket = detail::find_bracket_token(name.text)) {
        const std::string_view token = bracket->first.of(name.text);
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
    } else if (auto movie = parse_movie(name)) {
        result.type = MediaType::movie;
        result.show_name = std::move(movie->title);
        result.year = movie->year;
    } else {
        result.show_name = clean_name(name);
        result.year = year_of(name);
    }
    return result;
}

}  // namespace kelvora
