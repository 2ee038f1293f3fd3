#include "kelvora/matching/search_retry.h"

#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

namespace kelvora {

namespace {

// A year at the very end, bare or in brackets, with the separators before it.
const Regex TRAILING_YEAR{R"([\s._-]*[\(\[\{]?(?<![\p{L}\p{N}])((?:19|20)\d{2})[\)\]\}]?\s*\z)"};
// Two capital letters in brackets at the very end, "(US)", "[UK]", or a bare country code of the
// countries whose remakes share a title ("The.Office.US.S02E01").
const Regex TRAILING_COUNTRY{R"((?:\s*[\(\[][A-Z]{2}[\)\]]|\s+(?:US|UK|AU|NZ|CA))\s*\z)"};
// Bracketed text of any kind, innermost first.
const Regex BRACKETED{R"([\(\[\{]([^\(\)\[\]\{\}]*)[\)\]\}])"};
// Release words the tag patterns do not cover, and resolutions; whole words, any case.
const Regex EXTRA_TAGS{
    R"((?<![\p{L}\p{N}])(?:REPACK|PROPER|EXTENDED|UNRATED|REMASTERED|LIMITED|INTERNAL|DUBBED|SUBBED|MULTI|)"
    R"(HDR10\+?|HDR|DV|10bit|8bit|DDP?\d\.?\d|DD\+\d\.?\d|\d{3,4}[pi]|\d{3,4}x\d{3,4})(?![\p{L}\p{N}]))",
    Regex::icase};

std::string collapse(std::string_view s) {
    return std::string(text::strip(detail::MULTI_SPACE_RE.replace_all(s, " "), U" -\u2013\u2014"));
}

}  // namespace

std::optional<SearchQuery> retry_query(std::string_view query, std::optional<int> year) {
    std::string text = text::is_valid_utf8(query) ? std::string(query) : text::from_bytes_lossy(query);
    std::optional<int> removed_year;
    bool changed = false;
    auto strip_year = [&] {
        auto m = TRAILING_YEAR.search(text);
        if (!m || m->begin() == 0) return;
        const int y = static_cast<int>(text::parse_decimal(m->str(1)).value_or(0));
        if (!is_plausible_year(y)) return;
        removed_year = y;
        text.erase(m->begin());
        changed = true;
    };
    // One year and one country code, in either order: "Show (US) (2005)", "Show 2005 (US)".
    strip_year();
    if (auto m = TRAILING_COUNTRY.search(text); m && m->begin() > 0) {
        text.erase(m->begin());
        changed = true;
    }
    if (!removed_year) strip_year();
    std::string cleaned = collapse(text);
    if (!changed || cleaned.empty()) return std::nullopt;
    return SearchQuery{std::move(cleaned), year ? year : removed_year};
}

SearchQuery unknown_movie_query(std::string_view name, std::optional<int> year) {
    std::string text = text::is_valid_utf8(name) ? std::string(name) : text::from_bytes_lossy(name);
    std::optional<int> bracket_year;
    // Nested brackets come away from the inside out.
    for (auto m = BRACKETED.search(text); m; m = BRACKETED.search(text)) {
        const std::string_view inside = text::strip_space(m->str(1));
        if (!bracket_year && inside.size() == 4) {
            if (auto y = text::parse_decimal(inside); y && is_plausible_year(*y)) bracket_year = static_cast<int>(*y);
        }
        text.replace(m->begin(), m->end() - m->begin(), 1, ' ');
    }
    text = EXTRA_TAGS.replace_all(text, " ");
    std::string cleaned = collapse(text);
    if (cleaned.empty()) return SearchQuery{std::string(text::strip_space(name)), year};
    return SearchQuery{std::move(cleaned), bracket_year ? bracket_year : year};
}

}  // namespace kelvora
