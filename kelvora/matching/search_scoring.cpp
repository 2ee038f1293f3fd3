/*
 * Scores each TMDb search result against a query and an optional year, then orders the results by
 * falling score. TV and movie results use the same formula with their own field names and weights.
 * A score adds a name bonus, a share of shared words, a year bonus or penalty, and a capped
 * popularity term.
 */
#include "kelvora/matching/search_scoring.h"

#include "kelvora/matching/match_result.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace kelvora {
namespace detail {

namespace {

// Lower-cased then trimmed, so the comparisons ignore case and surrounding white space.
std::string normalise(std::string_view s) { return std::string(text::strip_space(text::to_lower(s))); }

std::set<std::string> words(const std::string& s) {
    static const Regex non_space{R"(\S+)"};
    std::set<std::string> out;
    for (const auto& m : non_space.find_all(s)) out.emplace(m.str());
    return out;
}

}  // namespace

double score_result(std::string_view query, const json& result, std::optional<int> year, const ScoringRules& rules) {
    double score = 0.0;
    std::string q = normalise(query);
    std::string n = normalise(jget::string(result, rules.name_field).value_or(""));
    // Only the best of the three name relations counts: an exact name 100, a name containing the
    // query 50, or a query containing the name 30.
    if (n == q)
        score += 100;
    else if (n.find(q) != std::string::npos)
        score += 50;
    else if (q.find(n) != std::string::npos)
        score += 30;

    std::set<std::string> qw = words(q), nw = words(n);
    std::size_t shared = 0;
    for (const auto& w : qw) shared += nw.count(w);
    std::size_t all = qw.size() + nw.size() - shared;
    // Shared words over all distinct words, scaled to 40. For "the office" against "the office
    // us", 2 shared words over 3 gives about 26.7.
    score += 40.0 * static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(all, 1));

    // A year of 0 counts as no year. For TV with year 2005, a result from 2005 adds 200, one from
    // 2006 adds 50, and one from 2010 or with no date adds -80.
    if (year && *year != 0) {
        std::optional<int> y = year_of_date_member(result, rules.date_field);
        if (y && *y == *year)
            score += rules.year_equal;
        else if (y && *y != 0 && std::abs(*y - *year) <= 1)
            score += rules.year_near;
        else
            score += rules.year_other;
    }

    double popularity = jget::number(result, "popularity").value_or(0.0);
    // A popularity of 350 adds 3.5; the term is capped at 5 for TV and 10 for movies.
    score += std::min(popularity / 100.0, rules.popularity_cap);
    return score;
}

json rank_results(std::string_view query, const json& results, std::optional<int> year, const ScoringRules& rules) {
    // A response that is not an array ranks as an empty array.
    if (!results.is_array()) return json::array();
    std::vector<std::pair<double, const json*>> scored;
    scored.reserve(results.size());
    for (const auto& r : results) scored.emplace_back(score_result(query, r, year, rules), &r);
    // The sort is stable, so results with equal scores keep the service's order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json out = json::array();
    for (const auto& [score, r] : scored) out.push_back(*r);
    return out;
}

}  // namespace detail

json _score_search_results(std::string_view query, const json& results, std::optional<int> year) {
    return detail::rank_results(query, results, year, detail::TV_SCORING);
}

json _score_movie_results(std::string_view query, const json& results, std::optional<int> year) {
    return detail::rank_results(query, results, year, detail::MOVIE_SCORING);
}

}  // namespace kelvora
