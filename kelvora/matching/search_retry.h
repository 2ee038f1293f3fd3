#pragma once
// Second chances for a TMDb search that found nothing: the query without what services rarely
// index (a trailing year, a bracketed country code), and a clean query for a movie name that the
// parser could not read.

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

struct SearchQuery {
    std::string query;
    std::optional<int> year;
    bool operator==(const SearchQuery&) const = default;
};

// The query once more without a trailing year and a trailing country code, in brackets or a bare
// "US", "UK", "AU", "NZ", "CA" ("Doctor Who 2005" → "Doctor Who", "The Office (US)" → "The
// Office", "The Office UK 2001" → "The Office", 2001). A removed year becomes the year
// when none was given, so it still counts in scoring. Nothing when there is nothing to remove or
// nothing would be left.
std::optional<SearchQuery> retry_query(std::string_view query, std::optional<int> year);

// A movie query from a name the parser left "unknown": bracketed text and release tags removed.
// A plausible year in brackets that is removed becomes the year ("1917 (2019)" → "1917", 2019).
SearchQuery unknown_movie_query(std::string_view name, std::optional<int> year);

}  // namespace kelvora
