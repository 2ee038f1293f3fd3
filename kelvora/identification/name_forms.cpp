#include "kelvora/identification/name_forms.h"

#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <fmt/format.h>

namespace kelvora {

namespace {

// A pattern with an ASCII-only twin for the plain-ASCII names that make up almost every batch.
class Pattern {
public:
    explicit Pattern(std::string_view pattern, unsigned flags = Regex::none)
        : unicode_(pattern, flags), ascii_(detail::ascii_classes(pattern), flags | Regex::ascii) {}
    const Regex& operator()(bool ascii) const { return ascii ? ascii_ : unicode_; }

private:
    Regex unicode_;
    Regex ascii_;
};

struct FormPatterns {
    // Season and episode markers the classic codes miss: "S01.E02", "S01-E02", "S01xE02",
    // "S6.Ep5", with an optional second number ("-02", "+E02"); or the season and episode words
    // of the common download languages ("Season.2.Episode.5", "Staffel 2 Folge 5").
    // Groups: 1 season, 2 episode, 3 joiner, 4 second episode | 5 season, 6 episode.
    Pattern markers{
        R"((?<![\p{L}\p{N}])(?:[Ss](\d{1,2})(?:[\s._-]*|[xX])[Ee](?:[Pp]\.?\s?)?(\d{1,3})(?!\d))"
        R"((?:\s*([-+&~])\s*(?:[Ee](?:[Pp]\.?\s?)?)?(\d{1,3})(?![\p{L}\p{N}]))?)"
        R"(|(?i:season|saison|staffel|temporada|stagione|seizoen)[\s._-]*(\d{1,2})(?!\d)[\s._,-]*)"
        R"((?i:episode|épisode|episodio|episódio|capitulo|capítulo|folge|aflevering|ep|e)\.?[\s._-]*(\d{1,3})(?!\d)))"};
    // An air date: year-month-day or day-month-year, one separator throughout.
    // Groups: 1 year, 2 separator, 3 month, 4 day | 5 day, 6 separator, 7 month, 8 year.
    Pattern air_date{
        R"((?<![\p{L}\p{N}])(?:((?:19|20)\d{2})([.\-_ ])(\d{1,2})\2(\d{1,2})(?!\p{N}))"
        R"(|(\d{1,2})([.\-_ ])(\d{1,2})\6((?:19|20)\d{2})(?![\p{L}\p{N}])))"};
    // An absolute episode number: "Show - 12", "Show - 12v2", "Show.E576", "Show Episode 366".
    // Groups: 1 after a dash | 2 after E/Ep | 3 after an episode word.
    Pattern absolute{
        R"((?<=[\s._])-[\s._]*(\d{1,4})(?:[vV]\d{1,2})?(?=[\s._\[\(]|\z))"
        R"(|(?<![\p{L}\p{N}])[Ee](?:[Pp]\.?\s?)?(\d{1,4})(?:[vV]\d{1,2})?(?![\p{L}\p{N}]))"
        R"(|(?<![\p{L}\p{N}])(?i:episode|épisode|episodio|episódio|capitulo|capítulo|folge|aflevering))"
        R"([\s._-]*(\d{1,4})(?![\p{L}\p{N}]))"};
    // Bracketed text that never names a show (square brackets are handled by hand): in
    // parentheses a CRC, or text holding a resolution ("(BD 1920x1080)", "(720p)"); a bare
    // resolution.
    Pattern round_noise{R"(\((?:[0-9A-Fa-f]{8}|[^()]*?(?<!\p{N})\d{3,4}(?:[pPiI]|[xX]\d{3,4})(?![\p{L}\p{N}])[^()]*)\))"};
    Pattern resolution{R"((?<![\p{L}\p{N}])\d{3,4}[xX]\d{3,4}(?![\p{L}\p{N}]))"};
};

const FormPatterns& patterns() {
    static const FormPatterns instance;
    return instance;
}

int number(std::string_view digits) { return static_cast<int>(text::parse_decimal(digits).value_or(-1)); }

bool is_year_text(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s.size() == 4 && (s.substr(0, 2) == "19" || s.substr(0, 2) == "20") && s[2] >= '0' && s[2] <= '9' &&
           s[3] >= '0' && s[3] <= '9';
}

// Whether a digit, an x and a digit follow each other somewhere (a resolution may be present).
bool may_hold_resolution(std::string_view s) {
    for (std::size_t i = 1; i + 1 < s.size(); ++i)
        if ((s[i] == 'x' || s[i] == 'X') && s[i - 1] >= '0' && s[i - 1] <= '9' && s[i + 1] >= '0' && s[i + 1] <= '9')
            return true;
    return false;
}

// The text before a form with the noise taken out, ready for the usual name cleaning. Square
// brackets hold no nested brackets in this sense: each "[" runs to the next "]".
std::string without_noise(std::string_view show_part, bool ascii) {
    const FormPatterns& p = patterns();
    std::string out;
    out.reserve(show_part.size());
    std::size_t last = 0;
    for (std::size_t open = show_part.find('['); open != std::string_view::npos; open = show_part.find('[', last)) {
        const std::size_t close = show_part.find(']', open + 1);
        if (close == std::string_view::npos) break;
        if (is_year_text(show_part.substr(open + 1, close - open - 1))) {
            out.append(show_part, last, close + 1 - last);
        } else {
            out.append(show_part, last, open - last);
            out += ' ';
        }
        last = close + 1;
    }
    out.append(show_part, last, std::string_view::npos);
    if (out.find('(') != std::string::npos) out = p.round_noise(ascii).replace_all(out, " ");
    if (may_hold_resolution(out)) out = p.resolution(ascii).replace_all(out, " ");
    return out;
}

struct Found {
    std::size_t begin = 0;  // where the form starts: the show name is the text before it
    NameFormParse parse;
};

// Show name and year from the text before the form. Season and episode markers may start a name,
// as the classic codes may (the folders can supply the show); a date or a bare number needs a
// show name before it to mean an episode.
std::optional<NameFormParse> finish(std::string_view name, Found found, bool ascii) {
    const std::string show_part = without_noise(name.substr(0, found.begin), ascii);
    found.parse.show_name = _clean_name(show_part);
    if (found.parse.show_name.empty() && !found.parse.season) return std::nullopt;
    found.parse.year = _extract_year_from_name(show_part);
    return std::move(found.parse);
}

std::optional<Found> find_markers(std::string_view name, bool ascii) {
    auto m = patterns().markers(ascii).search(name);
    if (!m) return std::nullopt;
    Found f{m->begin(), {}};
    if (m->has(1)) {
        f.parse.season = number(m->str(1));
        const int first = number(m->str(2));
        f.parse.episodes = {first};
        if (m->has(4)) {
            const int second = number(m->str(4));
            const bool range = m->str(3) == "-" || m->str(3) == "~";
            if (second > first && second - first <= detail::MAX_MULTI_EP_SPAN) {
                if (range)
                    for (int e = first + 1; e <= second; ++e) f.parse.episodes.push_back(e);
                else
                    f.parse.episodes.push_back(second);
            }
        }
    } else {
        f.parse.season = number(m->str(5));
        f.parse.episodes = {number(m->str(6))};
    }
    return f;
}

std::optional<Found> find_air_date(std::string_view name, bool ascii) {
    const Regex& re = patterns().air_date(ascii);
    for (auto m = re.search(name); m; m = re.search(name, m->end())) {
        std::optional<std::string> date;
        if (m->has(1)) {
            date = detail::calendar_date(number(m->str(1)), number(m->str(3)), number(m->str(4)));
        } else {
            // Day first, as most of the world writes it; month first when that is the only
            // reading that makes a date ("07.22.2015").
            const int a = number(m->str(5)), b = number(m->str(7)), year = number(m->str(8));
            date = detail::calendar_date(year, b, a);
            if (!date) date = detail::calendar_date(year, a, b);
        }
        if (date) {
            Found f{m->begin(), {}};
            f.parse.air_date = std::move(date);
            return f;
        }
    }
    return std::nullopt;
}

std::optional<Found> find_absolute(std::string_view name, bool ascii) {
    const Regex& re = patterns().absolute(ascii);
    for (auto m = re.search(name); m; m = re.search(name, m->end())) {
        const std::size_t group = m->has(1) ? 1 : m->has(2) ? 2 : 3;
        const int n = number(m->str(group));
        // A year is no episode number, and a year after the number marks a title with a part
        // number ("Saga - Episode 4 - Hope (1977)"), not an episode.
        if (n < 0 || is_plausible_year(n)) continue;
        if (_extract_year_from_name(name.substr(m->end()))) return std::nullopt;
        Found f{m->begin(), {}};
        f.parse.episodes = {n};
        f.parse.absolute = true;
        return f;
    }
    return std::nullopt;
}

// What one byte scan of an ASCII name tells about which forms can be present at all, so that the
// patterns only run where they might match (most names that reach this point are movies).
struct Hints {
    bool markers = true;
    bool air_date = true;
    bool absolute = true;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool separator(char c) { return c == ' ' || c == '.' || c == '_' || c == '-' || (c >= '\t' && c <= '\r'); }

bool has_word_at(std::string_view s, std::size_t i, std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}


// The letters that end right before `end` in lower case, when they form one of `words`.
bool word_before(std::string_view s, std::size_t end, std::initializer_list<std::string_view> words) {
    std::size_t start = end;
    while (start > 0 && lower(s[start - 1]) >= 'a' && lower(s[start - 1]) <= 'z') --start;
    if (start == end || (start > 0 && digit(s[start - 1]))) return false;
    for (std::string_view w : words)
        if (w.size() == end - start && has_word_at(s, start, w)) return true;
    return false;
}

Hints hints_for(std::string_view s, bool ascii) {
    if (!ascii) return {};  // other scripts' digits and letters: let the patterns decide
    Hints h{false, false, false};
    // Every form holds a number, and what comes right before a number decides which forms can
    // match there, so only the runs of digits are looked at.
    // The last two runs of digits: length and the offset just past them.
    std::size_t run_len[2] = {0, 0}, run_end[2] = {0, 0};
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!digit(s[i])) continue;
        std::size_t end = i;
        while (end < s.size() && digit(s[end])) ++end;
        const std::size_t len = end - i;
        // An air date: three runs one character apart, four digits first or last.
        if (run_end[1] + 1 == i && run_end[0] + 1 == run_end[1] - run_len[1] && len <= 4 && run_len[1] <= 2 &&
            ((run_len[0] == 4 && len <= 2) || (run_len[0] <= 2 && len == 4)))
            h.air_date = true;
        run_len[0] = run_len[1], run_end[0] = run_end[1];
        run_len[1] = len, run_end[1] = end;
        const std::size_t start = i;
        i = end;  // the loop steps over s[end], which is no digit
        if (start == 0) continue;
        // Season markers: an S right before the number ("S01.E02", "s6.ep5").
        if (lower(s[start - 1]) == 's') h.markers = true;
        // Absolute numbers: after " - ", or after E, Ep or an episode word; season words: a
        // season number follows them.
        std::size_t j = start;
        bool dash = false;
        while (j > 0 && separator(s[j - 1])) {
            --j;
            if (s[j] == '-' && j > 0 && separator(s[j - 1])) dash = true;
        }
        if (dash || word_before(s, j, {"e", "ep", "episode", "episodio", "capitulo", "folge", "aflevering"}))
            h.absolute = true;
        if (!h.markers && word_before(s, j, {"season", "saison", "staffel", "temporada", "stagione", "seizoen"}))
            h.markers = true;
    }
    return h;
}

}  // namespace

namespace detail {

std::optional<std::string> calendar_date(int year, int month, int day) {
    if (!is_plausible_year(year) || month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = days[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > last) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace detail

std::optional<NameFormParse> parse_name_forms(std::string_view name, bool ascii) {
    const Hints hints = hints_for(name, ascii);
    const bool wanted[] = {hints.markers, hints.air_date, hints.absolute};
    const auto finders = {find_markers, find_air_date, find_absolute};
    std::size_t i = 0;
    for (auto find : finders) {
        if (!wanted[i++]) continue;
        if (auto found = find(name, ascii)) {
            if (auto parse = finish(name, std::move(*found), ascii)) return parse;
        }
    }
    return std::nullopt;
}

}  // namespace kelvora
