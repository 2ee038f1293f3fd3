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
        : unicode_(pattern, flags), ascii_(pattern, flags | Regex::ascii) {}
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
    // Bracketed text that never names a show: anything in square brackets but a year; in
    // parentheses a CRC, or text holding a resolution ("(BD 1920x1080)", "(720p)"); a bare
    // resolution.
    Pattern square{R"(\[([^\]]*)\])"};
    Pattern round_noise{R"(\((?:[0-9A-Fa-f]{8}|[^()]*?(?<!\p{N})\d{3,4}(?:[pPiI]|[xX]\d{3,4})(?![\p{L}\p{N}])[^()]*)\))"};
    Pattern resolution{R"((?<![\p{L}\p{N}])\d{3,4}[xX]\d{3,4}(?![\p{L}\p{N}]))"};
    Pattern only_year{R"(\s*(?:19|20)\d{2}\s*)"};  // with full_match
};

const FormPatterns& patterns() {
    static const FormPatterns instance;
    return instance;
}

int number(std::string_view digits) { return static_cast<int>(text::parse_decimal(digits).value_or(-1)); }

// The text before a form with the noise taken out, ready for the usual name cleaning.
std::string without_noise(std::string_view show_part, bool ascii) {
    const FormPatterns& p = patterns();
    std::string out;
    out.reserve(show_part.size());
    std::size_t last = 0;
    if (show_part.find('[') != std::string_view::npos) {
        for (auto m = p.square(ascii).search(show_part); m; m = p.square(ascii).search(show_part, m->end())) {
            if (p.only_year(ascii).full_match(m->str(1))) continue;
            out.append(show_part, last, m->begin() - last);
            out += ' ';
            last = m->end();
        }
    }
    out.append(show_part, last, std::string_view::npos);
    if (out.find('(') != std::string::npos) out = p.round_noise(ascii).replace_all(out, " ");
    if (out.find_first_of("xX") != std::string::npos) out = p.resolution(ascii).replace_all(out, " ");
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

Hints hints_for(std::string_view s, bool ascii) {
    if (!ascii) return {};  // other scripts' digits and letters: let the patterns decide
    Hints h{false, false, false};
    int digits = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!digit(c)) {
            const char l = lower(c);
            if (!h.markers && (l == 's' || l == 't') &&
                (has_word_at(s, i, "season") || has_word_at(s, i, "saison") || has_word_at(s, i, "staffel") ||
                 has_word_at(s, i, "stagione") || has_word_at(s, i, "seizoen") || has_word_at(s, i, "temporada")))
                h.markers = true;
            continue;
        }
        ++digits;
        if (i == 0 || digit(s[i - 1])) continue;
        // The start of a run of digits: what stands before it, past separators and one dot.
        if (lower(s[i - 1]) == 's') h.markers = true;
        std::size_t j = i;
        bool dash = false;
        while (j > 0 && separator(s[j - 1])) {
            --j;
            if (s[j] == '-') dash = true;
        }
        if (dash) h.absolute = true;
        if (j > 0) {
            const char before = lower(s[j - 1]);
            // "E12", "Ep 12", "Episode 12", "Episodio 12", "Folge 12", "Aflevering 12", "S01.E02".
            if (before == 'e' || before == 'p' || before == 'o' || before == 'g') h.absolute = true;
        }
    }
    h.air_date = digits >= 6;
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
