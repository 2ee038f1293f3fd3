#pragma once
// Byte scans that find exactly what some of the parser's simplest patterns find, without a
// regular-expression search: the leftmost match, its start and end and its groups. Each one says
// which texts it is exact for; the parser keeps the patterns for all other text. The tests compare
// every scan with the parser's own pattern on generated names.
//
// Each scan stays only while it pays: with the pattern's ASCII twin in its place, the parser
// benchmark (filename_parser_bench, ParseCorpus and ParseFileNames) ran about 2 to 7 % slower for
// each of the four below. The scans of this kind that did not pay (the bracketed group, the season
// and episode words) were dropped for their patterns.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvora::detail {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view of(std::string_view s) const { return s.substr(begin, end - begin); }
};

// A match with up to two groups.
struct ScanMatch {
    Span whole;
    Span first;
    Span second;
};

// RE_YEAR_PATTERN on ASCII text: "[\(\[\{]?(?<![A-Za-z0-9])((?:19|20)\d{2})(?![A-Za-z0-9])[\)\]\}]?".
// `first` is the year's digits. `from` starts the search later, as a search from an offset does
// (the characters before it still count for the look-behind and the opening bracket). A name is
// searched for a year several times over, so this one weighs most.
std::optional<ScanMatch> find_year(std::string_view ascii_text, std::size_t from = 0);

// RE_NXNN_PATTERN on ASCII text: season and episode as in "3x07". Every name without a season
// code is searched for it.
std::optional<ScanMatch> find_cross_code(std::string_view ascii_text);

// RE_RELEASE_GROUP_PATTERN on any UTF-8 text: a hyphenated release group that ends the text.
// `first` is the group. Searched for in every name and again in every cleaned name part.
std::optional<ScanMatch> find_trailing_group(std::string_view text);

// A quick test on ASCII text that rules RE_SXXEXX_PATTERN out: false means it cannot match (it
// needs an S right before a digit). Most names are no episodes of that form.
bool may_hold_season_code(std::string_view ascii_text);

}  // namespace kelvora::detail
