#pragma once
// Ranking of TMDb search results against the name and year a file was parsed to.

#include "kelvora/support/json_text.h"

#include <optional>
#include <string_view>

namespace kelvora {

// TV results ranked best first (stable: equal scores keep the service's order).
json _score_search_results(std::string_view query, const json& results, std::optional<int> year);
// Movie results ranked best first.
json _score_movie_results(std::string_view query, const json& results, std::optional<int> year);

namespace detail {

struct ScoringRules {
    const char* name_field;
    const char* date_field;
    double year_equal;
    double year_near;
    double year_other;  // also for a missing date
    double popularity_cap;
};

inline constexpr ScoringRules TV_SCORING{"name", "first_air_date", 200, 50, -80, 5};
inline constexpr ScoringRules MOVIE_SCORING{"title", "release_date", 20, 10, 0, 10};

double score_result(std::string_view query, const json& result, std::optional<int> year, const ScoringRules& rules);
json rank_results(std::string_view query, const json& results, std::optional<int> year, const ScoringRules& rules);

}  // namespace detail
}  // namespace kelvora
