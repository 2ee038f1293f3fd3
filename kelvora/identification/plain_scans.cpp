#include "kelvora/identification/plain_scans.h"

namespace kelvora::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `word` (lower case) occurs in `s` at or after `from`, compared caselessly; npos if nowhere.
std::size_t find_caseless(std::string_view s, std::string_view word, std::size_t from = 0) {
    for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && lower(s[i + k]) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

// A year at j: "19" or "20" and two digits, with no letter or digit on either side. The match
// takes an opening bracket right before it and a closing one right after. Starts grow with j (the
// character before a later year is a digit of this one, never a bracket), so the first year found
// is the leftmost match.
std::optional<ScanMatch> find_year(std::string_view s, std::size_t from) {
    for (std::size_t j = from; j + 4 <= s.size(); ++j) {
        if (!((s[j] == '1' && s[j + 1] == '9') || (s[j] == '2' && s[j + 1] == '0'))) continue;
        if (!is_digit(s[j + 2]) || !is_digit(s[j + 3])) continue;
        if (j > 0 && is_alnum(s[j - 1])) continue;
        const std::size_t after = j + 4;
        if (after < s.size() && is_alnum(s[after])) continue;
        ScanMatch m;
        m.first = {j, after};
        const bool opens = j > from && (s[j - 1] == '(' || s[j - 1] == '[' || s[j - 1] == '{');
        const bool closes = after < s.size() && (s[after] == ')' || s[after] == ']' || s[after] == '}');
        m.whole = {opens ? j - 1 : j, closes ? after + 1 : after};
        return m;
    }
    return std::nullopt;
}

// The digits before an x are a whole run of one or two, those after it a whole run of one to
// three: a longer run on either side cannot match at any start (the look-arounds forbid cutting
// a run). Starts grow with the x's position.
std::optional<ScanMatch> find_cross_code(std::string_view s) {
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] != 'x' && s[i] != 'X') continue;
        std::size_t a = i;
        while (a > 0 && is_digit(s[a - 1])) --a;
        std::size_t b = i + 1;
        while (b < s.size() && is_digit(s[b])) ++b;
        const std::size_t before = i - a, after = b - i - 1;
        if (before < 1 || before > 2 || after < 1 || after > 3) continue;
        return ScanMatch{{a, b}, {a, i}, {i + 1, b}};
    }
    return std::nullopt;
}

// Nothing after the group's hyphen can be another hyphen, so only the last one can start the
// match; after it come letters and digits, then at most a dot and two to four lower-case letters.
std::optional<ScanMatch> find_trailing_group(std::string_view s) {
    const std::size_t hyphen = s.rfind('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    std::size_t p = hyphen + 1;
    while (p < s.size() && is_alnum(s[p])) ++p;
    const Span group{hyphen + 1, p};
    if (p == group.begin) return std::nullopt;
    if (p < s.size()) {
        if (s[p] != '.') return std::nullopt;
        const std::size_t letters = s.size() - p - 1;
        if (letters < 2 || letters > 4) return std::nullopt;
        for (std::size_t k = p + 1; k < s.size(); ++k)
            if (!is_lower(s[k])) return std::nullopt;
    }
    return ScanMatch{{hyphen, s.size()}, group, {}};
}

std::optional<ScanMatch> find_bracket_token(std::string_view s) {
    for (std::size_t open = s.find('['); open != std::string_view::npos; open = s.find('[', open + 1)) {
        std::size_t p = open + 1;
        while (p < s.size() && (is_alnum(s[p]) || s[p] == '_' || s[p] == '-')) ++p;
        if (p > open + 1 && p < s.size() && s[p] == ']') return ScanMatch{{open, p + 1}, {open + 1, p}, {}};
    }
    return std::nullopt;
}

bool may_hold_season_code(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if ((s[i] == 's' || s[i] == 'S') && is_digit(s[i + 1])) return true;
    return false;
}

bool may_hold_season_episode_words(std::string_view s) {
    const std::size_t season = find_caseless(s, "season");
    return season != std::string_view::npos && find_caseless(s, "episode", season + 6) != std::string_view::npos;
}

}  // namespace kelvora::detail
