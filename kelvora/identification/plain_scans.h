#pragma once
// Byte scans that find exactly what some of the parser's simplest patterns find, without a
// regular-expression search: the leftmost match, its start and end and its groups. Each one says
// which texts it is exact for; the parser keeps the patterns for all other text. The tests compare
// every scan with its pattern on generated names.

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
// (the characters before it still count for the look-behind and the opening bracket).
std::optional<ScanMatch> find_year(std::string_view ascii_text, std::size_t from = 0);

// "(?<!\d)(\d{1,2})[xX](\d{1,3})(?!\d)" on ASCII text: season and episode as in "3x07".
std::optional<ScanMatch> find_cross_code(std::string_view ascii_text);

// "-([A-Za-z0-9]+)(?:\.[a-z]{2,4})?\z" on any UTF-8 text: a hyphenated release group that ends
// the text. `first` is the group.
std::optional<ScanMatch> find_trailing_group(std::string_view text);

// "\[([A-Za-z0-9_-]+)\]" on any UTF-8 text: a bracketed token. `first` is the token.
std::optional<ScanMatch> find_bracket_token(std::string_view text);

// Quick tests on ASCII text that rule a pattern out: false means it cannot match.
// "[Ss](\d{1,2})\s*[Ee]...": an S right before a digit.
bool may_hold_season_code(std::string_view ascii_text);
// "[Ss]eason\s*(\d{1,2}).*?[Ee]pisode..." (caseless): the word "season" and, after it, "episode".
bool may_hold_season_episode_words(std::string_view ascii_text);

}  // namespace kelvora::detail
