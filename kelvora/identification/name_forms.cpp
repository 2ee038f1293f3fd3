#include "kelvora/identification/name_forms.h"

#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kelvora {

namespace {

// A number that is no episode number: one followed by a decimal point and one or two digits
// ("5.1" of a sound format, "2.4GB" of a size). Three digits after the point are a resolution
// ("05.720p"), not a fraction.
#define NAME_FORM_NOT_DECIMAL R"((?![.,]\d{1,2}(?!\d)))"
// A version suffix of a fixed release: "07v2".
#define NAME_FORM_VERSION R"((?:[vV]\d{1,2})?)"
#define NAME_FORM_SEASON_WORDS R"((?i:season|saison|staffel|temporada|stagione|seizoen))"
#define NAME_FORM_EPISODE_WORDS R"((?i:episode|épisode|episodio|episódio|capitulo|capítulo|folge|aflevering))"
#define NAME_FORM_MONTHS                                                                                       \
    R"((?i:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|)" \
    R"(oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)(?![\p{L}\p{N}]))"

struct FormPatterns {
    // Season and episode markers the classic codes miss: "S01.E02", "S01-E02", "S01xE02",
    // "S6.Ep5", with an optional second number ("-02", "+E02"). Groups: 1 season, 2 episode,
    // 3 joiner, 4 second episode.
    Pattern markers{R"((?<![\p{L}\p{N}])[Ss](\d{1,2})(?:[\s._-]*|[xX])[Ee](?:[Pp]\.?\s?)?(\d{1,5})(?!\d))"
                    R"((?:\s*([-+&~])\s*(?:[Ee](?:[Pp]\.?\s?)?)?(\d{1,5})(?![\p{L}\p{N}]))?)"};
    // The season and episode words of the common download languages ("Season.2.Episode.5",
    // "Staffel 2 Folge 5"), with other text allowed between them ("Season.2.720p.Episode.5").
    // Searched on their own, so that a name with only an S before a number pays only for the
    // codes. Groups: 1 season, 2 episode.
    Pattern season_words{R"((?<![\p{L}\p{N}]))" NAME_FORM_SEASON_WORDS
                         R"([\s._-]*(\d{1,2})(?!\d)(?:[\s._,-]*|.*?(?<![\p{L}\p{N}])))"
                         R"((?:)" NAME_FORM_EPISODE_WORDS R"(|(?i:ep|e))\.?[\s._-]*(\d{1,4})(?!\d))"};
    // An air date: year-month-day or day-month-year, one separator throughout; six digits
    // year-month-day ("140722"); below, a day and a month's name ("5th Mar 2025", "March 5, 2025").
    // Groups: 1 year, 2 separator, 3 month, 4 day | 5 day, 6 separator, 7 month, 8 year |
    // 9 year, 10 month, 11 day.
    Pattern air_date{R"((?<![\p{L}\p{N}])(?:((?:19|20)\d{2})([.\-_ ])(\d{1,2})\2(\d{1,2})(?!\p{N}))"
                     R"(|(\d{1,2})([.\-_ ])(\d{1,2})\6((?:19|20)\d{2})(?![\p{L}\p{N}]))"
                     R"(|(\d{2})(\d{2})(\d{2})(?![\p{L}\p{N}])))"};
    // Groups: 1 day, 2 month, 3 year | 4 month, 5 day, 6 year.
    Pattern air_date_named{R"((?<![\p{L}\p{N}])(?:(\d{1,2})(?i:st|nd|rd|th)?[\s._-]+()" NAME_FORM_MONTHS
                           R"()\.?[\s._-]+((?:19|20)\d{2})(?![\p{L}\p{N}]))"
                           R"(|()" NAME_FORM_MONTHS
                           R"()\.?[\s._-]+(\d{1,2})(?i:st|nd|rd|th)?,?[\s._-]+((?:19|20)\d{2})(?![\p{L}\p{N}])))"};
    // An absolute episode number, or a range of them: "Show - 12", "Show - 12v2", "Show - 01 ~ 10",
    // "Show.E576", "Show.Ep01-12", "Show Episode 366".
    // Groups: 1 after a dash, 2 range end | 3 after E/Ep, 4 range end | 5 after an episode word,
    // 6 range end.
    Pattern absolute{R"((?<=[\s._])-[\s._]*(\d{1,4})(?!\d))" NAME_FORM_VERSION NAME_FORM_NOT_DECIMAL
                     R"((?:\s*[-~]\s*(\d{1,4})(?!\d))" NAME_FORM_VERSION NAME_FORM_NOT_DECIMAL R"()?(?=[\s._\[\(]|\z))"
                     R"(|(?<![\p{L}\p{N}])[Ee](?:[Pp]\.?\s?)?(\d{1,4}))" NAME_FORM_VERSION
                     R"((?![\p{L}\p{N}]))" NAME_FORM_NOT_DECIMAL
                     R"((?:\s*[-~]\s*(?:[Ee](?:[Pp]\.?\s?)?)?(\d{1,4}))" NAME_FORM_VERSION
                     R"((?![\p{L}\p{N}]))" NAME_FORM_NOT_DECIMAL R"()?)"
                     R"(|(?<![\p{L}\p{N}]))" NAME_FORM_EPISODE_WORDS R"([\s._-]*(\d{1,4}))" NAME_FORM_VERSION
                     R"((?![\p{L}\p{N}]))" NAME_FORM_NOT_DECIMAL R"((?:\s*[-~]\s*(\d{1,4}))" NAME_FORM_VERSION
                     R"((?![\p{L}\p{N}]))" NAME_FORM_NOT_DECIMAL R"()?)"};
    // A fansub release's number without a dash, right before its bracketed tags:
    // "[Group]_Show_07_(1280x720)", "[Group]One_Piece_679_[VOSTFR]". Group 1.
    Pattern fansub{R"((?<=[\s._])(\d{1,4}))" NAME_FORM_VERSION R"((?!\d))" NAME_FORM_NOT_DECIMAL
                   R"([\s._]*(?=[\[\(]))"};
    // A season marker that ends the show part of an absolute number: "Show Title! S2 - 07",
    // "Show Season 2 - 07". Group 1.
    Pattern season_suffix{R"((?<![\p{L}\p{N}])(?:[Ss]|)" NAME_FORM_SEASON_WORDS R"([\s._-]*)(\d{1,2})[\s._\-\(\[]*\z)"};
    // Bracketed text that never names a show (square brackets are handled by hand): in
    // parentheses a CRC, or text holding a resolution ("(BD 1920x1080)", "(720p)"); a bare
    // resolution.
    Pattern round_noise{
        R"(\((?:[0-9A-Fa-f]{8}|[^()]*?(?<!\p{N})\d{3,4}(?:[pPiI]|[xX]\d{3,4})(?![\p{L}\p{N}])[^()]*)\))"};
    Pattern resolution{R"((?<![\p{L}\p{N}])\d{3,4}[xX]\d{3,4}(?![\p{L}\p{N}]))"};
};

#undef NAME_FORM_NOT_DECIMAL
#undef NAME_FORM_VERSION
#undef NAME_FORM_SEASON_WORDS
#undef NAME_FORM_EPISODE_WORDS
#undef NAME_FORM_MONTHS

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
    std::size_t begin = 0;                      // where the form starts: the show name is the text before it
    std::size_t rest = std::string_view::npos;  // where the text after it starts, when a year may be read there
    bool may_start = false;                     // the form may begin the name ("E13 - Title" in a season folder)
    bool season_suffix = false;                 // a season marker may end the show part ("Show S2 - 07")
    NameFormParse parse;
};

// Whether `show_part` may end in a season marker: a digit before the trailing separators and
// opening brackets (only an ASCII text is judged by its bytes).
bool may_end_in_season(std::string_view show_part, bool ascii) {
    if (!ascii) return !show_part.empty();
    std::size_t end = show_part.size();
    const auto trailing = [](char c) {
        return c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' || c == '[' || (c >= '\t' && c <= '\r');
    };
    while (end > 0 && trailing(show_part[end - 1])) --end;
    return end > 0 && show_part[end - 1] >= '0' && show_part[end - 1] <= '9';
}

// Show name and year from the text before the form. Season and episode markers may start a name,
// as the classic codes may (the folders can supply the show), and so may an episode marked "E",
// "Ep" or with the word; a date or a bare number needs a show name before it to mean an episode.
std::optional<NameFormParse> finish(std::string_view name, Found found, bool ascii) {
    std::string show_part = without_noise(name.substr(0, found.begin), ascii);
    if (found.season_suffix && may_end_in_season(show_part, ascii)) {
        if (auto m = patterns().season_suffix(ascii).search(show_part)) {
            found.parse.season = number(m->str(1));
            found.parse.absolute = false;
            show_part.resize(m->begin());
        }
    }
    found.parse.show_name = _clean_name(show_part);
    if (found.parse.show_name.empty() && !found.parse.season && !found.may_start) return std::nullopt;
    const std::string_view rest = found.rest < name.size() ? name.substr(found.rest) : std::string_view{};
    found.parse.year = detail::episode_year(show_part, name.substr(found.begin), rest);
    return std::move(found.parse);
}

// What one byte scan of an ASCII name tells about which forms can be present at all, so that the
// patterns only run where they might match (most names that reach this point are movies).
struct Hints {
    bool season_code = true;   // an S right before a number
    bool season_words = true;  // a season word before a number
    bool air_date = true;
    bool absolute = true;
    bool named_date = true;
    bool fansub = true;
};

// The episodes `first` to `last` when they make a range within the span limit, else `first`.
std::vector<int> range_of(int first, int last) {
    std::vector<int> episodes{first};
    if (last > first && last - first <= detail::MAX_MULTI_EP_SPAN)
        for (int e = first + 1; e <= last; ++e) episodes.push_back(e);
    return episodes;
}

std::optional<Found> find_markers(std::string_view name, bool ascii, const Hints& hints) {
    const FormPatterns& p = patterns();
    // The two patterns never match at the same place (a season word has a letter after its S), so
    // the earlier match is the one a single pattern with both would find.
    std::optional<RegexMatch> code = hints.season_code ? p.markers(ascii).search(name) : std::nullopt;
    std::optional<RegexMatch> words = hints.season_words ? p.season_words(ascii).search(name) : std::nullopt;
    if (code && (!words || code->begin() < words->begin())) {
        Found f{code->begin(), code->end(), false, false, {}};
        f.parse.season = number(code->str(1));
        const int first = number(code->str(2));
        f.parse.episodes = {first};
        if (code->has(4)) {
            const int second = number(code->str(4));
            if (code->str(3) == "-" || code->str(3) == "~")
                f.parse.episodes = range_of(first, second);
            else if (second > first && second - first <= detail::MAX_MULTI_EP_SPAN)
                f.parse.episodes.push_back(second);
        }
        return f;
    }
    if (!words) return std::nullopt;
    Found f{words->begin(), words->end(), false, false, {}};
    f.parse.season = number(words->str(1));
    f.parse.episodes = {number(words->str(2))};
    f.rest = words->end(1);  // text between the words counts as after the form: "Stagione 6 (2016) Episodio 13"
    return f;
}

// The month of a month's name or its abbreviation (1 to 12), 0 when none.
int month_number(std::string_view name) {
    // The first three letters, lower-cased, packed into one number and compared as such.
    constexpr auto key = [](char a, char b, char c) {
        return static_cast<unsigned>(static_cast<unsigned char>(a)) |
               static_cast<unsigned>(static_cast<unsigned char>(b)) << 8 |
               static_cast<unsigned>(static_cast<unsigned char>(c)) << 16;
    };
    static constexpr unsigned months[] = {key('j', 'a', 'n'), key('f', 'e', 'b'), key('m', 'a', 'r'),
                                          key('a', 'p', 'r'), key('m', 'a', 'y'), key('j', 'u', 'n'),
                                          key('j', 'u', 'l'), key('a', 'u', 'g'), key('s', 'e', 'p'),
                                          key('o', 'c', 't'), key('n', 'o', 'v'), key('d', 'e', 'c')};
    if (name.size() < 3) return 0;
    const auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    const unsigned first = key(low(name[0]), low(name[1]), low(name[2]));
    for (int i = 0; i < 12; ++i)
        if (first == months[i]) return i + 1;
    return 0;
}

// The first match of `re` that makes a real date, as `read` reads it.
template <class Read>
std::optional<std::pair<std::size_t, std::string>> first_date(const Regex& re, std::string_view name, Read read) {
    for (auto m = re.search(name); m; m = re.search(name, m->end()))
        if (auto date = read(*m)) return std::pair{m->begin(), std::move(*date)};
    return std::nullopt;
}

std::optional<Found> dated(std::optional<std::pair<std::size_t, std::string>> date) {
    if (!date) return std::nullopt;
    // The date's year is the episode's, not the show's; a title follows the date.
    Found f{date->first, std::string_view::npos, false, false, {}};
    f.parse.air_date = std::move(date->second);
    return f;
}

std::optional<Found> find_air_date(std::string_view name, bool ascii, const Hints&) {
    auto numeric = first_date(patterns().air_date(ascii), name, [](const RegexMatch& m) -> std::optional<std::string> {
        if (m.has(1)) return detail::calendar_date(number(m.str(1)), number(m.str(3)), number(m.str(4)));
        if (m.has(5)) {
            // Day first, as most of the world writes it; month first when that is the only
            // reading that makes a date ("07.22.2015").
            const int a = number(m.str(5)), b = number(m.str(7)), year = number(m.str(8));
            auto date = detail::calendar_date(year, b, a);
            return date ? date : detail::calendar_date(year, a, b);
        }
        // Six digits, year first ("140722"): this century when that year is plausible.
        const int yy = number(m.str(9)), month = number(m.str(10)), day = number(m.str(11));
        if (is_plausible_year(2000 + yy)) return detail::calendar_date(2000 + yy, month, day);
        return detail::calendar_date(1900 + yy, month, day);
    });
    return dated(std::move(numeric));
}

std::optional<Found> find_named_date(std::string_view name, bool ascii, const Hints&) {
    return dated(first_date(patterns().air_date_named(ascii), name, [](const RegexMatch& m) {
        if (m.has(1)) return detail::calendar_date(number(m.str(3)), month_number(m.str(2)), number(m.str(1)));
        return detail::calendar_date(number(m.str(6)), month_number(m.str(4)), number(m.str(5)));
    }));
}

std::optional<Found> find_absolute(std::string_view name, bool ascii, const Hints&) {
    const Regex& re = patterns().absolute(ascii);
    for (auto m = re.search(name); m; m = re.search(name, m->end())) {
        const std::size_t group = m->has(1) ? 1 : m->has(3) ? 3 : 5;
        const int n = number(m->str(group));
        // A year is no episode number, and a year after the number marks a title with a part
        // number ("Saga - Episode 4 - Hope (1977)"), not an episode.
        if (n < 0 || is_plausible_year(n)) continue;
        if (_extract_year_from_name(name.substr(m->end()))) return std::nullopt;
        Found f{m->begin(), std::string_view::npos, group != 1, true, {}};
        f.parse.episodes = m->has(group + 1) ? range_of(n, number(m->str(group + 1))) : std::vector<int>{n};
        f.parse.absolute = true;
        return f;
    }
    return std::nullopt;
}

// Fansub releases ("[Group] ...") also number episodes without a dash, right before their tags.
std::optional<Found> find_fansub(std::string_view name, bool ascii, const Hints&) {
    if (name.empty() || name.front() != '[') return std::nullopt;
    const Regex& re = patterns().fansub(ascii);
    for (auto m = re.search(name); m; m = re.search(name, m->end())) {
        const int n = number(m->str(1));
        if (n < 0 || is_plausible_year(n)) continue;
        if (_extract_year_from_name(name.substr(m->end()))) return std::nullopt;
        Found f{m->begin(), std::string_view::npos, false, true, {}};
        f.parse.episodes = {n};
        f.parse.absolute = true;
        return f;
    }
    return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool separator(char c) { return c == ' ' || c == '.' || c == '_' || c == '-' || (c >= '\t' && c <= '\r'); }

bool has_word_at(std::string_view s, std::size_t i, std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}

constexpr std::array<bool, 256> LETTERS = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c)
        table[static_cast<std::size_t>(c)] = table[static_cast<std::size_t>(c - 'a' + 'A')] = true;
    return table;
}();

constexpr std::array<std::string_view, 7> EPISODE_WORDS = {"e",        "ep",    "episode",   "episodio",
                                                           "capitulo", "folge", "aflevering"};
constexpr std::array<std::string_view, 6> SEASON_WORDS = {"season",    "saison",   "staffel",
                                                          "temporada", "stagione", "seizoen"};

// One bit per length that a word of `words` has.
template <std::size_t N>
constexpr std::uint32_t lengths_of(const std::array<std::string_view, N>& words) {
    std::uint32_t bits = 0;
    for (std::string_view w : words) bits |= 1u << w.size();
    return bits;
}

constexpr std::uint32_t EPISODE_WORD_LENGTHS = lengths_of(EPISODE_WORDS);
constexpr std::uint32_t SEASON_WORD_LENGTHS = lengths_of(SEASON_WORDS);

// Whether the letters `word` (a whole run of them) are one of `words`, caselessly. `lengths`,
// the lengths the words have, rules out most runs without a comparison.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words, std::uint32_t lengths) {
    if (word.size() >= 32 || !((lengths >> word.size()) & 1u)) return false;
    for (std::string_view w : words)
        if (w.size() == word.size() && has_word_at(word, 0, w)) return true;
    return false;
}

bool alnum(char c) { return digit(c) || (lower(c) >= 'a' && lower(c) <= 'z'); }

// The run of letters and digits that ends before `end`, skipping the separators and punctuation
// between ("Mar" before " 2025", "5th" before " Mar").
std::string_view token_before(std::string_view s, std::size_t end) {
    while (end > 0 && !alnum(s[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && alnum(s[start - 1])) --start;
    return s.substr(start, end - start);
}

// Whether `token` is a month's name or its abbreviation as the date patterns read them ("Mar",
// "March", "Sept"), not a word that merely starts like one ("Marvel", "Decoy").
bool is_month_name(std::string_view token) {
    static constexpr std::string_view names[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
    const int month = month_number(token);
    if (month == 0) return false;
    if (token.size() == 3) return true;
    const std::string_view name = names[month - 1];
    if (month == 9 && token.size() == 4) return has_word_at(token, 0, "sept");
    return token.size() == name.size() && has_word_at(token, 0, name);
}

// Whether a month's name may stand before the year that starts at `start`, right before it or
// before the day ("5th Mar 2025", "March 5, 2025").
bool month_before(std::string_view s, std::size_t start) {
    const std::string_view token = token_before(s, start);
    if (token.empty()) return false;
    if (!digit(token.front())) return is_month_name(token);
    // A day: one or two digits, with or without "st", "nd", "rd", "th".
    std::size_t digits = 0;
    while (digits < token.size() && digit(token[digits])) ++digits;
    if (digits > 2 || (token.size() != digits && token.size() != digits + 2)) return false;
    return is_month_name(token_before(s, static_cast<std::size_t>(token.data() - s.data())));
}

Hints hints_for(std::string_view s, bool ascii) {
    if (!ascii) {
        // Other scripts' digits and letters: let the patterns decide, but a named date needs a
        // year that starts "19" or "20" as written.
        Hints h;
        h.named_date = s.find("19") != std::string_view::npos || s.find("20") != std::string_view::npos;
        return h;
    }
    Hints h{false, false, false, false, false, !s.empty() && s.front() == '['};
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
        // Six digits, year first; a year after a month's name.
        if (len == 6) h.air_date = true;
        if (len == 4 && !h.named_date && (s[i] == '1' || s[i] == '2') && month_before(s, i)) h.named_date = true;
        run_len[0] = run_len[1], run_end[0] = run_end[1];
        run_len[1] = len, run_end[1] = end;
        const std::size_t start = i;
        i = end;  // the loop steps over s[end], which is no digit
        if (start == 0) continue;
        // Season markers: an S right before the number ("S01.E02", "s6.ep5").
        if (lower(s[start - 1]) == 's') h.season_code = true;
        // Absolute numbers: after " - ", or after E, Ep or an episode word; season words: a
        // season number follows them.
        std::size_t j = start;
        bool dash = false;
        while (j > 0 && separator(s[j - 1])) {
            --j;
            if (s[j] == '-' && j > 0 && separator(s[j - 1])) dash = true;
        }
        // The whole run of letters there, not one that follows a digit.
        std::size_t letters = j;
        while (letters > 0 && LETTERS[static_cast<unsigned char>(s[letters - 1])]) --letters;
        const std::string_view word = s.substr(letters, j - letters);
        const bool word_ok = !word.empty() && !(letters > 0 && digit(s[letters - 1]));
        if (dash || (word_ok && one_of(word, EPISODE_WORDS, EPISODE_WORD_LENGTHS))) h.absolute = true;
        if (!h.season_words && word_ok && one_of(word, SEASON_WORDS, SEASON_WORD_LENGTHS)) h.season_words = true;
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
    const bool wanted[] = {hints.season_code || hints.season_words, hints.air_date, hints.named_date, hints.absolute,
                           hints.fansub};
    const auto finders = {find_markers, find_air_date, find_named_date, find_absolute, find_fansub};
    std::size_t i = 0;
    for (auto find : finders) {
        if (!wanted[i++]) continue;
        if (auto found = find(name, ascii, hints)) {
            if (auto parse = finish(name, std::move(*found), ascii)) return parse;
        }
    }
    return std::nullopt;
}

}  // namespace kelvora
